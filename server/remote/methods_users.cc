// Users, user groups, quota settings, restriction lists, monitors and the domain name.
#include <algorithm>

#include "server/remote/method_handlers.h"
#include "server/store/event_codes.h"
#include "shared/contract/value_codec.h"
#include "shared/packed_values.h"

namespace vpas::remote::handlers {
namespace {

using nlohmann::json;
using Result = std::optional<json>;

// The in/out fields of GetUserInfo and SetUserInfo, after UsrName.
enum UserArg : std::size_t {
  kUsrFullName = 1,
  kUsrDescr,
  kUsrProp,
  kUsrMail,
  kUsrAdvProp,
  kUsrResetDate,
  kUsrPrnListID,
  kUsrCredit,
};
// The fields of GetUserGroupInfo and SetUserGroupInfo, after GroupName.
enum GroupArg : std::size_t {
  kGroupProperties = 1,
  kGroupMail,
  kGroupAdvProp,
  kGroupResetDate,
  kGroupPrnListID,
  kGrpCredit,
};

// The packed values are stored as doubles but cross the wire as 64-bit
// integers, so every digit survives; what the store holds is always a valid
// packed value.
json SettingsToJson(double stored) { return json(QuotaSettings::FromDouble(stored).ToInt64()); }
json OptionsToJson(double stored) { return json(QuotaOptions::FromDouble(stored).ToInt64()); }
double SettingsFromCall(const CallContext& call, std::size_t i) {
  return QuotaSettings::FromInt64(call.Int64(i)).ToDouble();
}
double OptionsFromCall(const CallContext& call, std::size_t i) {
  return QuotaOptions::FromInt64(call.Int64(i)).ToDouble();
}

// A change of users or groups that happened: the event and the server log line.
void Changed(CallContext& call, int event, const std::string& subject) {
  call.services.dLocal.WriteEvent(event, store::kServerPrinterId, store::kSeverityInformation);
  call.services.server.LogStamped(subject);
}

// ---- counts and look-ups -------------------------------------------------------

Result GetUsrCount(CallContext& call) { return json(call.services.dLocal.OwnerCount()); }

Result GetUsrGroupsCount(CallContext& call) { return json(call.services.dLocal.GroupCount()); }

Result GetUsrGroupName(CallContext& call) {
  store::TdLocal& dLocal = call.services.dLocal;
  const int count = dLocal.GroupCount();
  if (count < 1) return json("");
  // positions before the first name the first group, past the end the last
  return contract::BstrToJson(dLocal.GroupNameAt(std::clamp(call.Int(0), 1, count)));
}

Result GetUserID(CallContext& call) {
  int groupId = -1;
  const int id = call.services.dLocal.FindOwner(call.Text(0), groupId);
  if (id != -1) call.Set(1, groupId);
  return json(id);
}

Result GetUserGroupID(CallContext& call) { return json(call.services.dLocal.GroupIdByName(call.Text(0))); }

// ---- a user's settings ---------------------------------------------------------

Result GetUserInfo(CallContext& call) {
  store::OwnerRecord user;
  const bool found = call.services.dLocal.ReadOwner(call.Text(0), user);
  // whatever the console passed in, an unknown user reads as all zeros
  if (!found) user = store::OwnerRecord{};
  call.Set(kUsrFullName, contract::BstrToJson(user.FullName));
  call.Set(kUsrDescr, contract::BstrToJson(user.Description));
  call.Set(kUsrProp, SettingsToJson(user.Properties));
  call.Set(kUsrMail, contract::BstrToJson(user.EMail));
  call.Set(kUsrAdvProp, OptionsToJson(user.AdvProperties));
  call.Set(kUsrResetDate, contract::DateToJson(user.ResetLimit));
  call.Set(kUsrPrnListID, user.PrnListID);
  call.Set(kUsrCredit, contract::ToJson(user.Credit));
  return json(found);
}

Result SetUserInfo(CallContext& call) {
  const std::string name = call.Text(0);
  const bool written = call.services.dLocal.UpdateOwner(
      name, call.Text(kUsrFullName), call.Text(kUsrDescr), SettingsFromCall(call, kUsrProp), call.Text(kUsrMail),
      OptionsFromCall(call, kUsrAdvProp), call.Real(kUsrResetDate), call.Int(kUsrPrnListID), call.Cy(kUsrCredit));
  if (!written) return json(false);
  Changed(call, store::kEventUserChanged, name + " - settings has been changed");
  return json(true);
}

Result SetUsrProperties(CallContext& call) {
  return json(call.services.dLocal.SetOwnerProperties(call.Text(0), SettingsFromCall(call, 1)));
}

// ---- a group's settings --------------------------------------------------------

Result GetUserGroupInfo(CallContext& call) {
  store::GroupRecord group;
  const bool found = call.services.dLocal.ReadGroup(call.Text(0), group);
  if (!found) group = store::GroupRecord{};
  call.Set(kGroupProperties, SettingsToJson(group.Properties));
  call.Set(kGroupMail, contract::BstrToJson(group.EMail));
  call.Set(kGroupAdvProp, OptionsToJson(group.AdvProperties));
  call.Set(kGroupResetDate, contract::DateToJson(group.ResetLimit));
  call.Set(kGroupPrnListID, found ? group.PrnListID : 0);
  call.Set(kGrpCredit, contract::ToJson(group.Credit));
  return json(found);
}

Result SetUserGroupInfo(CallContext& call) {
  const std::string name = call.Text(0);
  const bool written = call.services.dLocal.UpdateGroup(
      name, call.Text(kGroupMail), SettingsFromCall(call, kGroupProperties), OptionsFromCall(call, kGroupAdvProp),
      call.Real(kGroupResetDate), call.Int(kGroupPrnListID), call.Cy(kGrpCredit));
  if (!written) return json(false);
  Changed(call, store::kEventGroupChanged, name + " - settings has been changed");
  return json(true);
}

// ---- the groups themselves and the users in them ----------------------------------

// Consoles reload their user trees only after a change that happened.
Result TreeChanged(CallContext& call, bool done, int event, const std::string& subject) {
  if (!done) return json(false);
  call.services.server.SetClientUpdateFlag(true);
  Changed(call, event, subject);
  return json(true);
}

Result AddUsrGroup(CallContext& call) {
  const std::string name = call.Text(0);
  return TreeChanged(call, call.services.dLocal.CreateGroup(name), store::kEventUserGroupAdded,
                     name + " - user group append");
}

Result DelUsrGroup(CallContext& call) {
  const std::string name = call.Text(0);
  return TreeChanged(call, call.services.dLocal.DeleteGroup(name), store::kEventUserGroupRemoved,
                     name + " - user group removed");
}

Result RenameUsrGroup(CallContext& call) {
  const std::string newName = call.Text(0);
  const std::string oldName = call.Text(1);
  // the store refuses a new name that another group has, so names stay unique
  return TreeChanged(call, call.services.dLocal.RenameGroup(newName, oldName), store::kEventUserGroupRenamed,
                     oldName + " - user group renamed to " + newName);
}

Result ChangeUsrGroup(CallContext& call) {
  const std::string user = call.Text(0);
  const std::string group = call.Text(1);
  return TreeChanged(call, call.services.dLocal.SetOwnerGroup(user, group), store::kEventUserMoved,
                     user + " - moved to the group: " + group);
}

Result OverLoadLimit(CallContext& call) {
  Money overdraft = engine::QuotaEngine::kNoOverdraft;
  call.Set(1, contract::ToJson(overdraft));
  if (call.services.quotas == nullptr) return json(-1);
  // the console only shows the state: no job is touched and no warning goes out
  const int result = call.services.quotas->QueryUserQuota(call.Text(0), overdraft);
  if (result != -1) call.Set(1, contract::ToJson(overdraft));
  return json(result);
}

// ---- the printers a quota is restricted to --------------------------------------

Result AddPrnRejListUsr(CallContext& call) {
  return json(call.services.dLocal.AddOwnerPrinter(call.Int(0), call.Text(1)));
}
Result AddPrnRejListGrp(CallContext& call) {
  return json(call.services.dLocal.AddGroupPrinter(call.Int(0), call.Text(1)));
}
// An unknown name fails: its identifier -1 would name the other kind's rows.
Result DelPrnRejListUsr(CallContext& call) {
  return json(call.services.dLocal.RemoveOwnerPrinter(call.Int(0), call.Text(1)));
}
Result DelPrnRejListGrp(CallContext& call) {
  return json(call.services.dLocal.RemoveGroupPrinter(call.Int(0), call.Text(1)));
}

// ---- monitors and the domain ----------------------------------------------------

Result VPASUsrMonitor(CallContext& call) {
  const StatusCounters counters = call.services.dLocal.Status().Counters();
  call.Set(0, counters.UserCount);
  call.Set(1, counters.OverQuotaCount);
  call.Set(2, counters.LimitedUserCount);
  return std::nullopt;
}

Result VPASSrvMonitor(CallContext& call) {
  const monitor::SpoolWatchers* watchers = call.services.watchers;
  call.Set(0, watchers ? watchers->AllWatchers() : 0);
  call.Set(1, watchers ? watchers->WatchingWatchers() : 0);
  call.Set(2, watchers ? watchers->NotWatchingWatchers() : 0);
  return std::nullopt;
}

Result GetDomainName(CallContext& call) { return contract::BstrToJson(call.services.dLocal.AccountDomain()); }

constexpr MethodEntry kMethods[] = {
    {"GetUsrCount", GetUsrCount},
    {"GetUsrGroupsCount", GetUsrGroupsCount},
    {"GetUsrGroupName", GetUsrGroupName},
    {"GetUserID", GetUserID},
    {"GetUserGroupID", GetUserGroupID},
    {"GetUserInfo", GetUserInfo},
    {"SetUserInfo", SetUserInfo},
    {"SetUsrProperties", SetUsrProperties},
    {"GetUserGroupInfo", GetUserGroupInfo},
    {"SetUserGroupInfo", SetUserGroupInfo},
    {"AddUsrGroup", AddUsrGroup},
    {"DelUsrGroup", DelUsrGroup},
    {"RenameUsrGroup", RenameUsrGroup},
    {"ChangeUsrGroup", ChangeUsrGroup},
    {"OverLoadLimit", OverLoadLimit},
    {"AddPrnRejListUsr", AddPrnRejListUsr},
    {"AddPrnRejListGrp", AddPrnRejListGrp},
    {"DelPrnRejListUsr", DelPrnRejListUsr},
    {"DelPrnRejListGrp", DelPrnRejListGrp},
    {"VPASUsrMonitor", VPASUsrMonitor},
    {"VPASSrvMonitor", VPASSrvMonitor},
    {"GetDomainName", GetDomainName},
};

}  // namespace

std::span<const MethodEntry> UserMethods() { return kMethods; }

}  // namespace vpas::remote::handlers
