// Starting, stopping, adding and removing printer sessions; group moves and renames; spool directories; the handle and the refresh.
#include "server/remote/method_handlers.h"
#include "server/remote/session_guards.h"

namespace vpas::remote::handlers {
namespace {

using nlohmann::json;
using Result = std::optional<json>;

// What a position names for a console that asks for the queue handle: a
// number that stands for the session's open queue (its printer id), 0 while
// it has none, and 1.0 for a position the guard refuses. The handle itself is
// the server's and never leaves it.
Result GetPrinterHandle(CallContext& call) {
  SessionPtr session = AtPosition(call, call.Int(0));
  if (!session) return json(1.0);
  const bool open = session->WithPrinter([](platform::PrinterHandle&) {});
  return json(open ? static_cast<double>(static_cast<std::uint32_t>(session->GetPrinterID())) : 0.0);
}

Result RefreshPrinterStatus(CallContext& call) {
  if (SessionPtr session = Started(call, call.Int(0))) session->RefreshIfIdle();
  return std::nullopt;
}

Result StartPrnLookup(CallContext& call) {
  return json(call.services.printerManagement != nullptr && call.services.printerManagement->StartLookup(call.Int(0)));
}

Result StopPrnLookup(CallContext& call) {
  if (call.services.printerManagement != nullptr) call.services.printerManagement->StopLookup(call.Int(0));
  return std::nullopt;
}

Result AddPrnExt(CallContext& call) {
  if (call.services.printerManagement == nullptr) return json(-1);
  return json(call.services.printerManagement->AddPrinter(call.Text(0), call.Text(1)));
}

Result DelPrnEx(CallContext& call) {
  return json(call.services.printerManagement != nullptr &&
              call.services.printerManagement->RemovePrinter(call.Int(0), call.Bool(1)));
}

Result ReInitializePrinters(CallContext& call) {
  if (call.services.registration == nullptr) return std::nullopt;
  bool clientUpdate = false;
  std::string error;
  const bool registered = call.services.registration->RegisterNewLocalPrinters(clientUpdate, error);
  if (clientUpdate) call.services.server.SetClientUpdateFlag(true);
  if (!registered) {
    // the sessions that were running stay; the console learns of the failure
    call.services.server.LogStamped("New local printers could not be registered: " + error);
    throw MethodFailure(error);
  }
  return std::nullopt;
}

Result SetSpoolDir(CallContext& call) {
  return json(call.services.printerManagement != nullptr &&
              call.services.printerManagement->SetSpoolDir(call.Int(0), call.Text(1)));
}

Result ChangePrnGroup(CallContext& call) {
  return json(call.services.printerManagement != nullptr &&
              call.services.printerManagement->ChangeGroup(call.Int(0), call.Text(1)));
}

Result RenamePrnGroup(CallContext& call) {
  return json(call.services.printerManagement != nullptr &&
              call.services.printerManagement->RenameGroup(call.Text(0), call.Text(1)));
}

constexpr MethodEntry kMethods[] = {
    {"GetPrinterHandle", GetPrinterHandle},
    {"RefreshPrinterStatus", RefreshPrinterStatus},
    {"StartPrnLookup", StartPrnLookup},
    {"StopPrnLookup", StopPrnLookup},
    {"AddPrnExt", AddPrnExt},
    {"DelPrnEx", DelPrnEx},
    {"ReInitializePrinters", ReInitializePrinters},
    {"SetSpoolDir", SetSpoolDir},
    {"ChangePrnGroup", ChangePrnGroup},
    {"RenamePrnGroup", RenamePrnGroup},
};

}  // namespace

std::span<const MethodEntry> PrinterAdministrationMethods() { return kMethods; }

}  // namespace vpas::remote::handlers
