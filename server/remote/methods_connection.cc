// The connection methods: the server's flags, the console count, logon and password changes.
#include <charconv>
#include <semaphore>
#include <thread>

#include <sodium.h>

#include "server/remote/method_handlers.h"
#include "server/store/logon_secrets.h"

namespace vpas::remote::handlers {
namespace {

using nlohmann::json;
using Result = std::optional<json>;

// Password checks cost a tenth of a second and 64 MiB each; a burst of logons
// from many consoles takes turns instead of all at once.
std::counting_semaphore<2> passwordChecks(2);

// Waits out the peer's back-off, then checks `password` as `which`.
bool CheckPassword(CallContext& call, std::string_view which, const std::string& password) {
  LogonThrottle& throttle = call.services.logonThrottle;
  const std::string& peer = call.connection.Peer().address;
  std::this_thread::sleep_for(throttle.WaitBefore(peer, LogonThrottle::Clock::now()));
  passwordChecks.acquire();
  const bool right = store::VerifyLogonSecret(call.services.settings, which, password);
  passwordChecks.release();
  return right;
}

// The stored permission mask of the restricted logon; -1 when unset or not a number.
std::int32_t StoredPermissionMask(store::SettingsStore& settings) {
  const std::string text = settings.ReadScrambledString(store::kProductKey, "Perm");
  std::int32_t mask = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mask);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return -1;
  return mask;
}

void LogWrongPassword(CallContext& call, int failures) {
  call.services.server.LogStamped("Wrong console password from " + call.connection.Peer().address + " (" +
                                  std::to_string(failures) + (failures == 1 ? " time" : " times") + ")");
}

Result GetDisconnectFlag(CallContext& call) { return json(call.services.server.DisconnectFlag()); }
Result GetReconnectFlag(CallContext& call) { return json(call.services.server.ReconnectFlag()); }
Result GetUpdateClientFlag(CallContext& call) { return json(call.services.server.ClientUpdateFlag()); }

Result DownUpdateClientFlag(CallContext& call) {
  call.services.server.SetClientUpdateFlag(false);
  return std::nullopt;
}

Result UpdateClients(CallContext& call) {
  call.services.server.ConsoleChanged(call.Int(0), call.Text(1));
  return std::nullopt;
}

Result TranslatePW(CallContext& call) {
  std::string password = call.Text(0);
  std::int32_t level = contract::kNoLevel;
  if (store::HasLogonSecret(call.services.settings, "Admin") && CheckPassword(call, "Admin", password)) {
    level = contract::kAdministrativeLevel;
  } else if (store::HasLogonSecret(call.services.settings, "User") && CheckPassword(call, "User", password)) {
    level = StoredPermissionMask(call.services.settings);
  }
  sodium_memzero(password.data(), password.size());
  const std::string& peer = call.connection.Peer().address;
  if (level == contract::kNoLevel) {
    LogWrongPassword(call, call.services.logonThrottle.Failed(peer, LogonThrottle::Clock::now()));
  } else {
    call.services.logonThrottle.Succeeded(peer);
  }
  // a wrong password also ends an earlier logon of this connection
  call.connection.SetLevel(level);
  return json(level);
}

Result ChangePassword(CallContext& call) {
  std::string current = call.Text(0);
  const std::string which = call.Text(1);
  std::string password = call.Text(2);
  const std::int32_t permission = call.Int(3);
  const bool verified = CheckPassword(call, "Admin", current);
  sodium_memzero(current.data(), current.size());
  bool stored = false;
  if (!verified) {
    LogWrongPassword(call, call.services.logonThrottle.Failed(call.connection.Peer().address,
                                                              LogonThrottle::Clock::now()));
  } else if (which == "Admin") {
    stored = store::SetLogonSecret(call.services.settings, which, password);
  } else if (which == "User" && permission >= -1 && permission <= contract::kAllPermissionBits) {
    // -1 changes the password alone: the restricted logon still needs its mask stored
    stored = store::SetLogonSecret(call.services.settings, which, password) &&
             (permission < 0 ||
              call.services.settings.WriteScrambledString(std::to_string(permission), store::kProductKey, "Perm"));
  }
  sodium_memzero(password.data(), password.size());
  if (stored) call.services.server.LogStamped("The " + which + " password was changed");
  return json(!verified ? -1 : stored ? 1 : 0);
}

constexpr MethodEntry kMethods[] = {
    {"GetDisconnectFlag", GetDisconnectFlag},
    {"GetReconnectFlag", GetReconnectFlag},
    {"GetUpdateClientFlag", GetUpdateClientFlag},
    {"DownUpdateClientFlag", DownUpdateClientFlag},
    {"UpdateClients", UpdateClients},
    {"TranslatePW", TranslatePW},
    {"ChangePassword", ChangePassword},
};

}  // namespace

std::span<const MethodEntry> ConnectionMethods() { return kMethods; }

}  // namespace vpas::remote::handlers
