// The checks every call passes before its method runs, and the run itself.
#include "server/remote/vpacs.h"

#include <string_view>
#include <unordered_map>
#include <utility>

#include "server/remote/method_handlers.h"
#include "shared/contract/value_codec.h"

namespace vpas::remote {
namespace {

using HandlerMap = std::unordered_map<std::string_view, MethodHandler>;

HandlerMap BuildHandlers() {
  HandlerMap map;
  for (auto group : {handlers::PrinterMethods(), handlers::PrinterAdministrationMethods(), handlers::DeviceMethods(),
                     handlers::JobFileMethods(), handlers::UserMethods(), handlers::DatasetFilterMethods(),
                     handlers::ConnectionMethods(), handlers::SettingsMethods(),
                     handlers::RuleAndPaperMethods(), handlers::EventAndMaintenanceMethods()}) {
    for (const MethodEntry& entry : group) map.emplace(entry.name, entry.handler);
  }
  return map;
}

CallResult Error(int code, std::string message) {
  CallResult result;
  result.errorCode = code;
  result.errorMessage = std::move(message);
  return result;
}

}  // namespace

MethodHandler FindHandler(std::string_view name) {
  static const HandlerMap handlers = BuildHandlers();
  auto it = handlers.find(name);
  return it == handlers.end() ? nullptr : it->second;
}

TVPACS::TVPACS(RemoteServices& services, PeerInfo peer)
    : services_(services), peer_(std::move(peer)), eventPosition_(services.dLocal.Feed().FeedEnd()) {}

CallResult TVPACS::Call(const std::string& name, const nlohmann::json& params, DatasetWriter& dataset) {
  const contract::Method* method = contract::FindMethod(name);
  if (method == nullptr) return Error(wire::kMethodNotFound, "Unknown method \"" + name + "\"");
  if (!method->beforeLogon) {
    if (level_ < 0) return Error(wire::kLogonRequired, name + ": log on with TranslatePW first");
    if (!contract::PermissionAllows(method->permission, level_))
      return Error(wire::kPermissionDenied, name + ": this logon's permissions do not include it");
  }
  std::string error;
  if (!contract::CheckArguments(*method, params, error)) return Error(wire::kInvalidParams, error);
  MethodHandler handler = FindHandler(method->name);
  if (handler == nullptr) return Error(wire::kNotImplemented, name + " is not implemented by this server yet");

  CallContext call(*this, services_, *method, params, dataset);
  std::optional<nlohmann::json> ret;
  std::string failure;
  auto run = [&] {
    try {
      ret = handler(call);
    } catch (const std::exception& e) {
      failure = e.what()[0] != '\0' ? e.what() : "the method failed";
    }
  };
  if (method->onHostLoop) {
    if (!services_.runOnHostLoop(run)) return Error(wire::kServerBusy, name + ": the server is stopping");
  } else {
    run();
  }
  if (!failure.empty()) return Error(wire::kInternalError, name + ": " + failure);
  CallResult result;
  result.result = contract::MakeResult(*method, std::move(ret), contract::InOutValues(*method, call.Arguments()));
  return result;
}

}  // namespace vpas::remote
