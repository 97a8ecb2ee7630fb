// Print rules: rule selection by printer and group masks, the four conditions, repeat suppression, actions and notices.
#include "server/engine/print_rules.h"

#include <cstdio>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "server/monitor/job_records.h"
#include "server/store/event_codes.h"
#include "shared/date_time_text.h"
#include "shared/text.h"

namespace vpas::engine {
namespace {

// The grave accent the notices use as apostrophe and quotation mark.
constexpr char kAccent = '`';

// Maps the rule's size-unit code to the suffix ReasonText appends. Any other code gives an empty
// suffix, so the reason ends with the bare number, as in "over 7".
std::string UnitText(int unit) {
  switch (unit) {
    case RuleDefinition::kBytesUnit:
      return "Bytes";
    case RuleDefinition::kKilobytesUnit:
      return "KB";
    case RuleDefinition::kMegabytesUnit:
      return "MB";
    default:
      return "";
  }
}

// Removes only spaces, not tabs, and each end is chosen separately. That lets TitleMatches keep
// the blanks at the list's outer ends. Example: "  a  " with front only gives "a  ".
std::string TrimBlanks(const std::string& text, bool front, bool back) {
  size_t begin = 0;
  size_t end = text.size();
  if (front) {
    while (begin < end && text[begin] == ' ') ++begin;
  }
  if (back) {
    while (end > begin && text[end - 1] == ' ') --end;
  }
  return text.substr(begin, end - begin);
}

// Removes at most one separator, and either slash counts. "C:\\Saved\\" becomes "C:\\Saved", while
// "dir//" keeps one slash and yields "dir//" once SaveFilePath adds its own.
std::string WithoutOneTrailingSeparator(const std::string& path) {
  if (!path.empty() && (path.back() == '/' || path.back() == '\\')) return path.substr(0, path.size() - 1);
  return path;
}

}  // namespace

// An empty pause function is replaced by one that sleeps the calling thread, so AwaitSpoolName
// always has something to call. The references are stored, not copied.
PrintRules::PrintRules(store::TdLocal& dLocal, store::SettingsStore& settings, Notifications& notices,
                       platform::Clock& clock, std::function<void(const std::string&)> appendLog,
                       JobCopyActions copies, Pause pause)
    : dLocal_(dLocal),
      settings_(settings),
      notices_(notices),
      clock_(clock),
      appendLog_(std::move(appendLog)),
      copies_(std::move(copies)),
      pause_(pause ? std::move(pause) : Pause([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); })) {}

// Splits on every comma and keeps empty pieces, so ",," yields three empty items that the loop
// below skips. A list with no comma is a single item.
bool PrintRules::TitleMatches(const std::string& list, const std::string& document, bool dropFirstCharacter) {
  std::vector<std::string> items;
  std::string current;
  for (char c : list) {
    if (c == ',') {
      items.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  items.push_back(current);

  const std::string title = ToUpperAscii(document);
  for (size_t i = 0; i < items.size(); ++i) {
    // only the blanks that touch a comma go; the list's outer ends stay as stored
    std::string item = TrimBlanks(items[i], i > 0, i + 1 < items.size());
    if (item.empty()) continue;
    // Applies only in extension mode and happens after trimming. "*.pdf" therefore searches
    // ".pdf", and "*" alone leaves nothing and is skipped. A blank before the first item survives:
    // " *.pdf" loses the blank instead of the star, so "*.pdf" itself is searched for.
    if (dropFirstCharacter) item.erase(0, 1);
    if (item.empty()) continue;
    // The search is a plain substring test, so ".doc" matches "report.DOCX" and the keyword "sex"
    // matches "Essex".
    if (title.find(ToUpperAscii(item)) != std::string::npos) return true;
  }
  return false;
}

std::string PrintRules::SaveFilePath(const std::string& folder, const CivilDateTime& moment) {
  char stamp[32];
  // Builds day, month, two-digit year, then time. 9 March 2024 07:05:01 gives "090324_070501". The
  // double modulo keeps the year digits non-negative even for a negative year.
  std::snprintf(stamp, sizeof stamp, "%02u%02u%02u_%02u%02u%02u", moment.day, moment.month,
                static_cast<unsigned>(((moment.year % 100) + 100) % 100), moment.hour, moment.minute, moment.second);
  return WithoutOneTrailingSeparator(folder) + "/" + stamp + ".spl";
}

// Every reason starts with a blank so it can follow NotifyMsg directly in the notice. The page and
// size figures come from the effective thresholds; the tests show a stored page threshold of 1
// printing as 0.
std::string PrintRules::ReasonText(const RuleDefinition& definition, const store::RuleRecord& rule) {
  switch (definition.Condition()) {
    case RuleCondition::kPages:
      return " The print document has number of pages over " + std::to_string(definition.EffectivePageThreshold());
    case RuleCondition::kSize:
      return std::string(" The print document") + kAccent + "s size is over " +
             std::to_string(definition.EffectiveSizeThreshold()) + UnitText(definition.SizeUnit());
    case RuleCondition::kExtension:
      return std::string(" The print document") + kAccent + "s title has one of these extentions " + kAccent +
             rule.Extentions + kAccent;
    // Breaking to the shared return below also covers condition values outside the four cases,
    // which all read as keywords.
    case RuleCondition::kKeyword:
      break;
  }
  return std::string(" The print document") + kAccent + "s title contain one of these keywords " + kAccent +
         rule.Keywords + kAccent;
}

// Returns a copy taken under the lock, so a reader on another thread gets a whole activation.
RuleActivation PrintRules::LastRuleActivation() const {
  std::lock_guard lock(activationMutex_);
  return lastActivation_;
}

// The comparison and the store happen under one lock, so two threads cannot both accept the same
// activation. Only an exact repeat of session, condition, rule name and job is refused; any other
// activation in between replaces the stored one and lets the rule fire again.
bool PrintRules::RecordActivation(const RuleActivation& activation) {
  std::lock_guard lock(activationMutex_);
  if (activation == lastActivation_) return false;
  lastActivation_ = activation;
  return true;
}

// At most kSpoolNameReads (41) checks with one pause after each failed check, including the last.
// That is up to 41 pauses of 100 ms. It returns without a name if none arrives, and callers then
// go on with whatever the slot holds, possibly empty.
void PrintRules::AwaitSpoolName(monitor::PrinterSession& session, int slot) {
  for (int read = 0; read < kSpoolNameReads; ++read) {
    if (!session.SpoolNameOfJob(slot).empty() || session.IsStopRequested()) return;
    pause_(kSpoolNamePause);
  }
}

void PrintRules::ApplyPrintRules(monitor::PrinterSession& session, int slot) {
  try {
    // A missing job or job id 0 means there is nothing to evaluate.
    const auto live = session.LiveJob(slot);
    if (!live || live->JobId == 0) return;

    // Printer flags of -1, 0 or 1 make the printer follow its group's mask. Any other value
    // selects rules itself, and the group is then ignored.
    const int printerMask = dLocal_.PrinterFlagsOf(session.GetPrinterName());
    const bool groupNumbering = printerMask == -1 || printerMask == 0 || printerMask == 1;
    const int mask = groupNumbering ? dLocal_.PrinterGroupMaskOf(session.GetPrinterGroupName()) : printerMask;
    // Per the tests, a group mask of -1 fires nothing. A group mask of 0 selects every rule (see
    // RuleApplies).
    if (mask == PrinterGroupRuleMask::kNoRule) return;

    // Positions run from 1 to RuleCount. Each selected rule is tried independently, so one firing
    // never stops later ones.
    const int ruleCount = dLocal_.Status().Counters().RuleCount;
    for (int position = 1; position <= ruleCount; ++position) {
      // The tests show bit 0 of a group mask naming position 1, while in printer flags bit n names
      // position n. Flags 5 therefore select position 2.
      const bool selected = groupNumbering ? PrinterGroupRuleMask(mask).RuleApplies(position)
                                           : PrinterFlags(mask).RuleBitSet(position);
      if (selected) ApplyRule(session, slot, *live, position);
    }
  } catch (const std::exception&) {
    // the evaluation ends for this job; what fired keeps its effects
  }
}

// An unreadable rule and any rule whose state is not enabled are skipped without effect.
bool PrintRules::ApplyRule(monitor::PrinterSession& session, int slot, const platform::JobInfo2& live, int position) {
  store::RuleRecord rule;
  if (!dLocal_.ReadRule(position, rule)) return false;

  const RuleDefinition definition = RuleDefinition::FromDouble(rule.Properties);
  if (definition.RuleState() != RuleDefinition::kEnabledState) return false;

  bool matched = false;
  switch (definition.Condition()) {
    case RuleCondition::kPages: {
      const int threshold = definition.EffectivePageThreshold();
      // A threshold of 0 matches every job, including one with no pages. Otherwise the page count
      // must be strictly greater: with threshold 2, two pages do not fire and three do.
      matched = threshold == 0 || live.TotalPages > static_cast<std::uint32_t>(threshold);
      break;
    }
    case RuleCondition::kSize: {
      const std::int64_t bytes = definition.EffectiveSizeThresholdBytes();
      // The zero test reads the threshold in its own unit, while the comparison uses bytes and is
      // strict. With 2 KB, 2048 bytes do not fire and 2049 do.
      matched = definition.EffectiveSizeThreshold() == 0 || static_cast<std::int64_t>(live.Size) > bytes;
      break;
    }
    case RuleCondition::kExtension:
      matched = TitleMatches(rule.Extentions, live.Document, true);
      break;
    case RuleCondition::kKeyword:
      matched = TitleMatches(rule.Keywords, live.Document, false);
      break;
  }
  if (!matched) return false;

  RuleActivation activation;
  activation.sessionIndex = session.GetSessionIndex();
  activation.condition = static_cast<int>(definition.Condition());
  activation.ruleName = rule.RuleName;
  activation.jobId = live.JobId;
  // The repeat check comes before the action, so a suppressed repeat also sends no notice, writes
  // no event and logs nothing.
  if (!RecordActivation(activation)) return false;

  // The action runs before the notices, so a save's wait for the spool name delays them.
  RunAction(session, slot, live, definition, rule);

  const std::string when = DateTimeText(clock_.Now());
  const std::string activated =
      "Print Rule \"" + rule.RuleName + "\" was activated for printer " + session.GetPrinterName() + " - " + when;
  const std::string notice = activated + ". " + rule.NotifyMsg + ReasonText(definition, rule);
  if (definition.PopupToSender()) {
    std::string machine = live.MachineName;
    // A starts-with test: "\\\\PC7" is sent to "PC7".
    if (machine.rfind("\\\\", 0) == 0) machine.erase(0, 2);
    notices_.SendPopup(notice, machine);
  }
  if (definition.PopupToComputers()) notices_.SendPopup(notice, rule.Computer);
  // a rule without a recipient has nobody to mail; sending would only log a failure
  if (definition.MailNotice() && !rule.Mail.empty()) notices_.SendMail(rule.Mail, notice, rule.NotifyMsg);
  // One event is written per firing, which the tests count.
  dLocal_.WriteEvent(store::kEventRuleFired, session.GetPrinterID(), store::kSeverityInformation);
  // Only the activation line is logged, not the whole notice. The tests read the rule name from
  // between its quotes.
  if (appendLog_) appendLog_(activated);
  return true;
}

void PrintRules::RunAction(monitor::PrinterSession& session, int slot, const platform::JobInfo2& live,
                           const RuleDefinition& definition, const store::RuleRecord& rule) {
  switch (definition.RuleAction()) {
    case RuleActionKind::kPause:
      session.PauseJob(live.JobId);
      break;
    case RuleActionKind::kDelete:
      session.CancelJob(live.JobId);
      break;
    case RuleActionKind::kSave: {
      // The spool name is read from the slot after the wait, so a name set during the wait is
      // used.
      AwaitSpoolName(session, slot);
      // an empty folder would put the copy at the file system's root
      const std::string folder = rule.SavePath.empty() ? settings_.SaveRulePath() : rule.SavePath;
      // The file name comes from the clock at firing time. The fixture's clock of 13 March 2024
      // 10:05:09 gives "130324_100509.spl".
      const std::string target = SaveFilePath(folder, CivilFromAutomationDate(ToAutomationDate(clock_.Now())));
      // A copy, because the save action takes a non-const job.
      platform::JobInfo2 job = live;
      if (copies_.save) copies_.save(session, job, session.SpoolNameOfJob(slot), target);
      break;
    }
    case RuleActionKind::kPrintCopy: {
      platform::JobInfo2 copy = live;
      // Only a job carrying the session's mark has its real data type fetched through the
      // session's printer. The spool name is awaited only in that case too. If GetJob fails, the
      // mark is sent as the data type.
      if (copy.Datatype == monitor::kCheckedMark) {
        session.WithPrinter([&copy](platform::PrinterHandle& printer) {
          platform::JobInfo2 current;
          if (printer.GetJob(copy.JobId, current)) copy.Datatype = current.Datatype;
        });
        AwaitSpoolName(session, slot);
      }
      // The copy goes to the queue named by the rule; the original job is left in place.
      if (copies_.send) copies_.send(session, copy, rule.Printer, session.SpoolNameOfJob(slot));
      break;
    }
    case RuleActionKind::kNothing:
      break;
  }
}

}  // namespace vpas::engine
