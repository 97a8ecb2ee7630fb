// The position and session guards every method that names a printer by its PrnPos passes.
#pragma once

#include <cstdint>
#include <memory>

#include "server/remote/vpacs.h"

namespace vpas::remote::handlers {

using SessionPtr = std::shared_ptr<monitor::PrinterSession>;

// The position guard: the session at PrnPos when the position is inside the
// list and the session there reports that same position; else null.
inline SessionPtr AtPosition(CallContext& call, std::int32_t position) {
  if (call.services.sessions == nullptr || position < 0) return nullptr;
  SessionPtr session = call.services.sessions->At(position);
  if (!session || session->GetSessionIndex() != position) return nullptr;
  return session;
}

// The session guard: the position guard, and the session started and not stopping.
inline SessionPtr Started(CallContext& call, std::int32_t position) {
  SessionPtr session = AtPosition(call, position);
  if (!session || !session->IsRunning() || session->IsStopRequested()) return nullptr;
  return session;
}

// The spooler job id in the slot, when the slot holds a job and, if the caller
// named the job it saw there (the optional argument at `expectedArg`), still
// that job; 0 otherwise.
inline std::uint32_t JobInSlot(CallContext& call, monitor::PrinterSession& session, std::int32_t slot,
                               std::size_t expectedArg) {
  const std::uint32_t id = session.LiveJobId(slot);
  if (id == 0) return 0;
  if (call.Arguments().size() > expectedArg && static_cast<std::uint32_t>(call.Int(expectedArg)) != id) return 0;
  return id;
}

// False when the caller named the job it saw in the slot (the optional
// argument at `expectedArg`) and the slot now holds another or none.
inline bool ExpectedJobStillThere(CallContext& call, monitor::PrinterSession& session, std::int32_t slot,
                                  std::size_t expectedArg) {
  return call.Arguments().size() <= expectedArg || JobInSlot(call, session, slot, expectedArg) != 0;
}

}  // namespace vpas::remote::handlers
