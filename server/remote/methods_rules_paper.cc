// The print rule and paper cost methods.
#include "server/remote/method_handlers.h"
#include "server/store/event_codes.h"
#include "shared/contract/value_codec.h"

namespace vpas::remote::handlers {
namespace {

using nlohmann::json;
using Result = std::optional<json>;

// A group name of "" or this text both mean every printer: SetPaperCost maps either one to group
// -1 without asking the store.
constexpr const char* kAllPrinters = "All Printers";

// The eleven rule fields in call order, after RulePos.
std::string store::RuleRecord::* const kRuleTexts[] = {
    &store::RuleRecord::RuleName, &store::RuleRecord::RuleDescr, &store::RuleRecord::NotifyMsg,
    &store::RuleRecord::Keywords, &store::RuleRecord::Extentions, &store::RuleRecord::Mail,
    &store::RuleRecord::Printer,  &store::RuleRecord::Computer};
// Argument positions after the eight text fields, which take positions 1 to 8 through kRuleTexts;
// position 0 is the rule position.
constexpr std::size_t kPropertiesArg = 9;
constexpr std::size_t kSavePathArg = 10;
constexpr std::size_t kRuleCommentArg = 11;

// Writes an information event against the server printer, then a stamped log line; name and what
// are joined as they are, so each caller's what starts with its own space.
void RuleEvent(CallContext& call, int code, const std::string& name, const char* what) {
  call.services.dLocal.WriteEvent(code, store::kServerPrinterId, store::kSeverityInformation);
  call.services.server.LogStamped("Print rule: " + name + what);
}

Result GetRuleCount(CallContext& call) { return json(call.services.dLocal.Status().Counters().RuleCount); }

Result GetRuleDetails(CallContext& call) {
  store::RuleRecord rule;
  // An unreadable position answers false and leaves every out argument as the caller passed it.
  if (!call.services.dLocal.ReadRule(call.Int(0), rule)) return json(false);
  // Each pointer to member picks one text field; i + 1 skips argument 0, so the eight fields fill
  // positions 1 to 8 in table order.
  for (std::size_t i = 0; i < std::size(kRuleTexts); ++i) call.Set(i + 1, contract::BstrToJson(rule.*kRuleTexts[i]));
  call.Set(kPropertiesArg, contract::R8ToJson(rule.Properties));
  call.Set(kSavePathArg, contract::BstrToJson(rule.SavePath));
  call.Set(kRuleCommentArg, contract::BstrToJson(rule.Comment));
  return json(true);
}

Result SetRuleDetails(CallContext& call) {
  const std::int32_t position = call.Int(0);
  store::RuleRecord rule;
  // Uses the same table as GetRuleDetails, so reordering kRuleTexts changes the read and write
  // order of the arguments together.
  for (std::size_t i = 0; i < std::size(kRuleTexts); ++i) rule.*kRuleTexts[i] = call.Text(i + 1);
  rule.Properties = call.Real(kPropertiesArg);
  rule.SavePath = call.Text(kSavePathArg);
  rule.Comment = call.Text(kRuleCommentArg);
  // A failed write answers false before any event or log line, so only changes that happened are
  // recorded.
  if (!call.services.dLocal.WriteRule(position, rule)) return json(false);
  // Position -1 selects the created event; any other position is logged as a change to an existing
  // rule.
  if (position == -1) {
    RuleEvent(call, store::kEventRuleCreated, rule.RuleName, " was created");
  } else {
    RuleEvent(call, store::kEventRuleChanged, rule.RuleName, " has been changed");
  }
  return json(true);
}

// Both pass the position and argument 1 to the store and return its boolean unchanged; neither
// writes an event.
Result MoveUpRule(CallContext& call) { return json(call.services.dLocal.MoveRuleUp(call.Int(0), call.Text(1))); }
Result MoveDownRule(CallContext& call) { return json(call.services.dLocal.MoveRuleDown(call.Int(0), call.Text(1))); }

Result DeleteRule(CallContext& call) {
  const std::string name = call.Text(0);
  // The name is copied before deletion so the event text can still use it afterwards.
  if (!call.services.dLocal.DeleteRule(name)) return json(false);
  RuleEvent(call, store::kEventRuleDeleted, name, " has been deleted");
  return json(true);
}

Result GetPaperFormat(CallContext& call) {
  return contract::BstrToJson(call.services.dLocal.PaperFormatName(call.Int(0)));
}

// Does nothing: the costs reach consoles through their dataset.
Result GetPaperCost(CallContext&) { return contract::ToJson(Money()); }

Result SetPaperCost(CallContext& call) {
  store::TdLocal& dLocal = call.services.dLocal;
  const std::string groupName = call.Text(0);
  // For example "" or "All Printers" give -1; any other name gives what PrinterGroupIdByName
  // returns for it, with true as its second argument.
  const int group = groupName.empty() || groupName == kAllPrinters ? -1 : dLocal.PrinterGroupIdByName(groupName, true);
  const int printer = dLocal.PrinterIdByName(call.Text(1));
  // The wire order differs from SetPrice's: argument 5 is the flag, 3 and 4 the two amounts, 2 the
  // last integer.
  dLocal.SetPrice(group, printer, call.Bool(5), call.Cy(3), call.Cy(4), call.Int(2));
  // SetPrice returns nothing here, so the event and log line are written on every call.
  dLocal.WriteEvent(store::kEventPaperCostsChanged, store::kServerPrinterId, store::kSeverityInformation);
  call.services.server.LogStamped("Paper cost changed");
  return std::nullopt;
}

Result DeleteCustomPaperCostEx(CallContext& call) {
  // Arguments 0 and 1 go straight to DeletePrices, with no event or log line.
  call.services.dLocal.DeletePrices(call.Int(0), call.Int(1));
  return std::nullopt;
}

// Each wire method name paired with its handler; RuleAndPaperMethods hands out this table.
constexpr MethodEntry kMethods[] = {
    {"GetRuleCount", GetRuleCount},
    {"GetRuleDetails", GetRuleDetails},
    {"SetRuleDetails", SetRuleDetails},
    {"MoveUpRule", MoveUpRule},
    {"MoveDownRule", MoveDownRule},
    {"DeleteRule", DeleteRule},
    {"GetPaperFormat", GetPaperFormat},
    {"GetPaperCost", GetPaperCost},
    {"SetPaperCost", SetPaperCost},
    {"DeleteCustomPaperCostEx", DeleteCustomPaperCostEx},
};

}  // namespace

// kMethods has static storage, so the returned span stays valid for the life of the program.
std::span<const MethodEntry> RuleAndPaperMethods() { return kMethods; }

}  // namespace vpas::remote::handlers
