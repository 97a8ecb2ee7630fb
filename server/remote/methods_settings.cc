// The settings methods: raw values under the product key, PJL/SNMP/duplex/mail settings, the save path and the INI options.
#include "server/remote/method_handlers.h"
#include "shared/text.h"
#include "server/store/event_codes.h"
#include "shared/contract/value_codec.h"

namespace vpas::remote::handlers {
namespace {

using nlohmann::json;
using Result = std::optional<json>;
namespace setting = store::setting;

// A value the remote registry methods may reach: one plain name under the
// product key. The logon secrets are never read or written this way (only
// their hashes exist, and ChangePassword verifies before it writes), and the
// pop-up command, which the server runs, is set on the server machine only.
bool Reachable(std::string_view parent, std::string_view name, bool writing) {
  // Only direct values under the product key pass; the key comparison ignores case, and an empty
  // name is refused.
  if (!EqualsIgnoreCase(parent, store::kProductKey) || name.empty()) return false;
  // Separators and control characters are refused, so a name cannot step into a subkey; for
  // example "Sub\\Value" fails on its backslash.
  for (char c : name) {
    if (c == '\\' || c == '/' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  // These two names are refused for reading and writing alike, whatever the caller's level.
  if (EqualsIgnoreCase(name, setting::kAdmin) || EqualsIgnoreCase(name, setting::kUser)) return false;
  // The pop-up command stays readable; only a write to it is refused.
  return !(writing && EqualsIgnoreCase(name, setting::kPopupCommand));
}

// The permission mask is a secret's companion: only the administrative level changes it.
bool MaySetValue(CallContext& call, std::string_view name) {
  // Every other name passes at any level; kPerm passes only for an administrative connection.
  return !EqualsIgnoreCase(name, setting::kPerm) || call.connection.Level() == contract::kAdministrativeLevel;
}

Result LoadRegKeyStr(CallContext& call) {
  // A refused read gives the same answer as an empty stored value.
  if (!Reachable(call.Text(0), call.Text(1), false)) return json("");
  return contract::BstrToJson(call.services.settings.ReadSettingString(call.Text(0), call.Text(1)));
}

Result SaveRegKeyStr(CallContext& call) {
  // In the save methods argument 0 is the value, so the key and name sit at 1 and 2, one place
  // later than in the load methods.
  if (!Reachable(call.Text(1), call.Text(2), true) || !MaySetValue(call, call.Text(2))) return json(false);
  return json(call.services.settings.WriteSettingString(call.Text(0), call.Text(1), call.Text(2)));
}

Result LoadRegKeyInt(CallContext& call) {
  // A refused read answers -1.
  if (!Reachable(call.Text(0), call.Text(1), false)) return json(-1);
  return json(call.services.settings.ReadSettingInt(call.Text(0), call.Text(1)));
}

Result SaveRegKeyInt(CallContext& call) {
  if (!Reachable(call.Text(1), call.Text(2), true) || !MaySetValue(call, call.Text(2))) return json(false);
  // Here argument 0 is read as an integer, the value to store.
  return json(call.services.settings.WriteSettingInt(call.Int(0), call.Text(1), call.Text(2)));
}

Result LoadRegKeyStrPW(CallContext& call) {
  if (!Reachable(call.Text(0), call.Text(1), false)) return json("");
  // Scrambled values pass the same checks as plain strings.
  return contract::BstrToJson(call.services.settings.ReadScrambledString(call.Text(0), call.Text(1)));
}

Result SaveRegKeyStrPW(CallContext& call) {
  if (!Reachable(call.Text(1), call.Text(2), true) || !MaySetValue(call, call.Text(2))) return json(false);
  return json(call.services.settings.WriteScrambledString(call.Text(0), call.Text(1), call.Text(2)));
}

Result LoadRegIntKey(CallContext& call) {
  // Only the name comes from the caller; the key is always the product key.
  if (!Reachable(store::kProductKey, call.Text(0), false)) return json(-1);
  return json(call.services.settings.ReadSettingInt(store::kProductKey, call.Text(0)));
}

Result SaveRegIntKey(CallContext& call) {
  // kPerm is refused here at every level, unlike SaveRegKeyInt, which lets an administrative
  // connection through.
  if (!Reachable(store::kProductKey, call.Text(0), true) || EqualsIgnoreCase(call.Text(0), setting::kPerm)) return json(false);
  return json(call.services.settings.WriteSettingInt(call.Int(1), store::kProductKey, call.Text(0)));
}

Result GetPJLPort(CallContext& call) {
  const std::int32_t port = call.services.settings.PjlPort();
  // -1 stands for no stored port; for example a stored -1 answers kDefaultPjlPort, a stored 9101
  // answers 9101.
  return json(port == -1 ? store::kDefaultPjlPort : port);
}

Result SetPJLPort(CallContext& call) {
  // The setters below write a name fixed here, so they skip the Reachable check and write no
  // event.
  call.services.settings.WriteSettingInt(call.Int(0), store::kProductKey, setting::kPjlPort);
  return std::nullopt;
}

Result GetSNMPcomm(CallContext& call) { return contract::BstrToJson(call.services.settings.SnmpGetCommunity()); }

Result SetSNMPcomm(CallContext& call) {
  call.services.settings.WriteSettingString(call.Text(0), store::kProductKey, setting::kSnmpGetCommunity);
  return std::nullopt;
}

Result GetSNMPWriteComm(CallContext& call) { return contract::BstrToJson(call.services.settings.SnmpSetCommunity()); }

Result SetSNMPWriteComm(CallContext& call) {
  call.services.settings.WriteSettingString(call.Text(0), store::kProductKey, setting::kSnmpSetCommunity);
  return std::nullopt;
}

Result GetDulexPrintPercent(CallContext& call) { return json(call.services.settings.Duplex()); }

Result SetDuplexPrintPercent(CallContext& call) {
  call.services.settings.WriteSettingInt(call.Int(0), store::kProductKey, setting::kDuplex);
  return std::nullopt;
}

Result GetMailSettings(CallContext& call) {
  const store::MailSettings mail = call.services.settings.ReadMailSettings();
  // The array order is the out argument order: texts at positions 0 to 5, then the port at 6.
  const std::string* texts[] = {&mail.Host, &mail.UserID, &mail.FromAddr, &mail.FromName, &mail.Subject, &mail.Body};
  for (std::size_t i = 0; i < 6; ++i) call.Set(i, contract::BstrToJson(*texts[i]));
  call.Set(6, mail.Port);
  // the result is left as the caller passed it: no caller reads it
  return json(false);
}

Result SetMailSettings(CallContext& call) {
  // The stored settings are read first, so any field of MailSettings that this call does not set
  // keeps its stored value.
  store::MailSettings mail = call.services.settings.ReadMailSettings();
  mail.Host = call.Text(0);
  mail.UserID = call.Text(1);
  mail.FromAddr = call.Text(2);
  mail.FromName = call.Text(3);
  mail.Subject = call.Text(4);
  mail.Body = call.Text(5);
  mail.Port = call.Int(6);
  // The running server takes the new settings even when the write failed; the answer reports only
  // the write.
  const bool written = call.services.settings.WriteMailSettings(mail);
  call.services.server.ApplyMailSettings(mail);
  // The event and log line follow every call, whether or not the write succeeded.
  call.services.dLocal.WriteEvent(store::kEventMailOptionsChanged, store::kServerPrinterId,
                                  store::kSeverityInformation);
  call.services.server.LogStamped("VPAServer options changed");
  return json(written);
}

Result GetDefaultSaveRulePath(CallContext& call) { return contract::BstrToJson(call.services.settings.SaveRulePath()); }

Result SetDefaultSaveRulePath(CallContext& call) {
  call.services.settings.WriteSaveRulePath(call.Text(0));
  return std::nullopt;
}

Result LoadSrvIniFile(CallContext& call) {
  const store::ServerOptions options = call.services.server.StoredOptions();
  const bool flags[] = {options.SendMsgChk, options.ReconnectChk, options.ShowChk,
                        options.BeepChk,    options.TempChk,      options.PauseChk};
  // Flags go to positions 0 to 5 in the order listed above, then the computers text at 6 and the
  // period at 7.
  for (std::size_t i = 0; i < 6; ++i) call.Set(i, flags[i]);
  call.Set(6, contract::BstrToJson(options.Computers));
  call.Set(7, options.TimeValue);
  return std::nullopt;
}

// The longest reconnection period a console may set: one year.
constexpr std::int32_t kMaxReconnectMinutes = 525600;

Result SaveSrvIniFile(CallContext& call) {
  // Built from nothing: every field comes from the call except PrinterCount, which the running
  // server supplies.
  store::ServerOptions options;
  options.SendMsgChk = call.Bool(0);
  options.ReconnectChk = call.Bool(1);
  options.ShowChk = call.Bool(2);
  options.BeepChk = call.Bool(3);
  options.TempChk = call.Bool(4);
  options.PauseChk = call.Bool(5);
  options.Computers = call.Text(6);
  options.TimeValue = call.Int(7);
  // what the file cannot hold, or a period the timer cannot keep, is refused before anything is written
  for (char c : options.Computers) {
    // A control character such as a line break in the computers list throws before anything is
    // applied.
    if (static_cast<unsigned char>(c) < 0x20) throw MethodFailure("eComputers may not hold control characters");
  }
  // For example 0 and 525601 throw, while 1 and 525600 pass.
  if (options.TimeValue < 1 || options.TimeValue > kMaxReconnectMinutes)
    throw MethodFailure("sReconnect must be between 1 and " + std::to_string(kMaxReconnectMinutes) + " minutes");
  options.PrinterCount = call.services.server.PrinterCount();
  // Both checks above run first, so a refused call never reaches ApplyOptions; its failure throws
  // too.
  if (!call.services.server.ApplyOptions(options)) throw MethodFailure("the options file could not be written");
  return std::nullopt;
}

// Each wire method name paired with its handler; SettingsMethods hands out this table.
constexpr MethodEntry kMethods[] = {
    {"LoadRegKeyStr", LoadRegKeyStr},
    {"SaveRegKeyStr", SaveRegKeyStr},
    {"LoadRegKeyInt", LoadRegKeyInt},
    {"SaveRegKeyInt", SaveRegKeyInt},
    {"LoadRegKeyStrPW", LoadRegKeyStrPW},
    {"SaveRegKeyStrPW", SaveRegKeyStrPW},
    {"LoadRegIntKey", LoadRegIntKey},
    {"SaveRegIntKey", SaveRegIntKey},
    {"GetPJLPort", GetPJLPort},
    {"SetPJLPort", SetPJLPort},
    {"GetSNMPcomm", GetSNMPcomm},
    {"SetSNMPcomm", SetSNMPcomm},
    {"GetSNMPWriteComm", GetSNMPWriteComm},
    {"SetSNMPWriteComm", SetSNMPWriteComm},
    {"GetDulexPrintPercent", GetDulexPrintPercent},
    {"SetDuplexPrintPercent", SetDuplexPrintPercent},
    {"GetMailSettings", GetMailSettings},
    {"SetMailSettings", SetMailSettings},
    {"GetDefaultSaveRulePath", GetDefaultSaveRulePath},
    {"SetDefaultSaveRulePath", SetDefaultSaveRulePath},
    {"LoadSrvIniFile", LoadSrvIniFile},
    {"SaveSrvIniFile", SaveSrvIniFile},
};

}  // namespace

// kMethods has static storage, so the span stays valid for the life of the program.
std::span<const MethodEntry> SettingsMethods() { return kMethods; }

}  // namespace vpas::remote::handlers
