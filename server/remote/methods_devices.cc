// The SNMP and PJL queries of printing devices.
//
// Design note. These methods wait on a device (an SNMP request costs up to
// timeout x (1 + retries), a PJL exchange several seconds), so their rows run
// them on the connection's own thread and never on the host loop. The SNMP
// queries go to the host in the port name of the printer at PrnPos; the PJL
// ones to the host the caller names. A caller's own PJL text is sent only when
// it holds nothing beyond the PJL framing (IsSafePjlText): a console may set
// PJL variables, not feed the device a job or another language's escapes.
#include <string>

#include "server/monitor/pjl_request.h"
#include "server/remote/method_handlers.h"
#include "server/remote/session_guards.h"
#include "shared/contract/value_codec.h"

namespace vpas::remote::handlers {
namespace {

using nlohmann::json;
using Result = std::optional<json>;

// The PJL exchange whose reply is the device's variables.
constexpr int kPjlInfoVariables = 9;

// The session whose device may be asked now: not while the server reconnects
// its sessions, and only a started one.
SessionPtr QueryableSession(CallContext& call) {
  if (call.services.server.ReconnectFlag() || call.services.devices == nullptr) return nullptr;
  return Started(call, call.Int(0));
}

Result GetSNMPIntRequest(CallContext& call) {
  SessionPtr session = QueryableSession(call);
  if (!session) return json(-1);
  return json(call.services.devices->GetSnmpIntRequest(session->GetPortName(), call.Int(1)));
}

Result GetSnmpStrRequest(CallContext& call) {
  SessionPtr session = QueryableSession(call);
  if (!session) return contract::BstrToJson("");
  return contract::BstrToJson(
      call.services.devices->GetSnmpStrRequest(session->GetPortName(), call.Int(1), call.Int(2)));
}

Result SetSNMPIntRequestEx(CallContext& call) {
  SessionPtr session = Started(call, call.Int(0));
  if (!session || call.services.devices == nullptr) return json(false);
  return json(call.services.devices->SetSnmpIntRequestEx(session->GetPortName(), call.Int(1), call.Int(2)));
}

std::string Pjl(CallContext& call, int command, const std::string& text, const std::string& address) {
  return monitor::PjlRequest(command, text, address, call.services.settings.PjlPort());
}

Result GetPJLRequest(CallContext& call) { return contract::BstrToJson(Pjl(call, call.Int(1), "", call.Text(2))); }

Result GetPJLEnvEx(CallContext& call) { return contract::BstrToJson(Pjl(call, kPjlInfoVariables, "", call.Text(1))); }

Result SetPJLEnv(CallContext& call) {
  const std::string text = call.Text(1);
  if (!monitor::IsSafePjlText(text)) return json(false);
  return json(!Pjl(call, kPjlInfoVariables, text, call.Text(2)).empty());
}

constexpr MethodEntry kMethods[] = {
    {"GetSNMPIntRequest", GetSNMPIntRequest},
    {"GetSnmpStrRequest", GetSnmpStrRequest},
    {"SetSNMPIntRequestEx", SetSNMPIntRequestEx},
    {"GetPJLRequest", GetPJLRequest},
    {"GetPJLEnvEx", GetPJLEnvEx},
    {"SetPJLEnv", SetPJLEnv},
};

}  // namespace

std::span<const MethodEntry> DeviceMethods() { return kMethods; }

}  // namespace vpas::remote::handlers
