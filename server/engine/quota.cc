// Print quotas: resolution of a user's settings, the usage window, the quota check with its actions and notices, the over-quota list.
#include "server/engine/quota.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "server/engine/job_accounting.h"
#include "server/store/event_codes.h"
#include "server/store/message_template.h"
#include "shared/automation_date.h"
#include "shared/date_time_text.h"
#include "shared/text.h"

namespace vpas::engine {
namespace {

// The unit word that a page quota's notice gets where a money quota's notice gets the locale's
// currency symbol.
constexpr const char* kPagesUnit = "page(s)";

// Pause is tested before delete, so settings with both bits give kPause; a let-print bit alone,
// like no bit at all, gives kNothing.
QuotaAction ActionOf(const QuotaSettings& settings) {
  if (settings.PauseJob()) return QuotaAction::kPause;
  if (settings.DeleteJob()) return QuotaAction::kDelete;
  return QuotaAction::kNothing;
}

// True when the settings carry any of the three action bits; ResolveQuota then takes the action
// and also the options, budget, reset moment and printer list from these settings rather than the
// group's, even when the action itself is kNothing (let-print).
bool OwnAction(const QuotaSettings& settings) {
  return settings.PauseJob() || settings.DeleteJob() || settings.LetPrint();
}

// Percent of a limit, rounded to the nearest integer with ties to even.
std::int64_t RoundedPercent(double used, double limit) {
  // nearbyint rounds in the current rounding mode, to nearest by default: 319 of 400 is 79.75 and
  // gives 80, 317 of 400 is 79.25 and gives 79. The caller keeps limit above zero.
  return static_cast<std::int64_t>(std::nearbyint(used / limit * 100.0));
}

}  // namespace

// Four choices are made apart, each trying the user first: the notice target, the action source,
// the period with its page limit, and the priority; the rules flag combines both rows. One user
// can so take its action from its own row and its period from its group's.
ResolvedQuota ResolveQuota(const store::OwnerRecord& user, const store::GroupRecord& group,
                           const std::vector<int>& userPrinters, const std::vector<int>& groupPrinters) {
  const QuotaSettings uq = QuotaSettings::FromDouble(user.Properties);
  const QuotaSettings gq = QuotaSettings::FromDouble(group.Properties);
  ResolvedQuota quota;

  bool noticesDropped = false;
  // Notice target, first match wins: the user's pop-up bit gives the user's computer; else the
  // user's mail bit gives mail with no computer; else the group's pop-up bit gives the group's
  // computer; else the group's mail bit gives mail only; with none of the four the address is
  // dropped too.
  if (uq.PopupNotice()) {
    quota.notifyComputer = uq.NotifyComputer();
  } else if (uq.MailNotice()) {
    quota.notifyComputer = -1;
  } else if (gq.PopupNotice()) {
    quota.notifyComputer = gq.NotifyComputer();
  } else if (!gq.MailNotice()) {
    noticesDropped = true;
  }
  // The address follows the inherit bit, not the row whose bit enabled notices: a non-inheriting
  // user under a group pop-up gets its own address.
  if (!noticesDropped) quota.email = uq.InheritQuota() ? group.EMail : user.EMail;

  quota.ownSource = OwnAction(uq);
  quota.action = ActionOf(quota.ownSource ? uq : gq);
  // Options, budget, reset moment and printers go with the action source, so a user without own
  // action bits has the group's money, calendar and printer-restriction flags.
  if (quota.ownSource) {
    quota.options = QuotaOptions::FromDouble(user.AdvProperties);
    quota.budget = user.Credit;
    quota.resetMoment = user.ResetLimit;
    quota.printers = userPrinters;
  } else {
    quota.options = QuotaOptions::FromDouble(group.AdvProperties);
    quota.budget = group.Credit;
    quota.resetMoment = group.ResetLimit;
    quota.printers = groupPrinters;
  }

  // Without a period on either row the period stays kNone and the limit 0, which HasQuota reads as
  // no quota.
  if (uq.Period() != QuotaPeriod::kNone) {
    quota.period = uq.Period();
    quota.pageLimit = uq.PageLimit();
  } else if (gq.Period() != QuotaPeriod::kNone) {
    quota.period = gq.Period();
    quota.pageLimit = gq.PageLimit();
  }

  // A level below 1 counts as unset, so the group's level fills in.
  if (uq.PriorityLevel() >= 1) {
    quota.priorityLevel = uq.PriorityLevel();
  } else if (gq.PriorityLevel() >= 1) {
    quota.priorityLevel = gq.PriorityLevel();
  }

  // The user's apply bit wins; otherwise the user's do-not-apply bit blocks the group's apply bit.
  quota.applyRules = uq.ApplyRules() || (!uq.DoNotApplyRules() && gq.ApplyRules());
  return quota;
}

// Same precedence as the period step of ResolveQuota; a money quota with a period returns its page
// limit, often 0, not -1.
int ResolvedPageLimitOf(const store::OwnerRecord& user, const store::GroupRecord& group) {
  const QuotaSettings uq = QuotaSettings::FromDouble(user.Properties);
  if (uq.Period() != QuotaPeriod::kNone) return uq.PageLimit();
  const QuotaSettings gq = QuotaSettings::FromDouble(group.Properties);
  if (gq.Period() != QuotaPeriod::kNone) return gq.PageLimit();
  return -1;
}

UsageWindow QuotaWindow(double now, QuotaPeriod period, bool calendarPeriods, double resetMoment) {
  const CivilDateTime civil = CivilFromAutomationDate(now);
  // Midnight of now's civil day; calendar starts and the end are derived from it.
  const double today = AutomationDateFromCivil(civil.year, civil.month, civil.day);
  UsageWindow window;
  window.start = today;
  switch (period) {
    // Wednesday 13 March 10:00 has weekday 3, so the calendar week starts Sunday 10 March 00:00
    // and the rolling week 6 March 10:00.
    case QuotaPeriod::kWeekly:
      // weekday 0 is Sunday, so a Sunday starts its own week
      window.start = calendarPeriods ? today - static_cast<double>(civil.weekday) : now - 7.0;
      break;
    // The rolling month is 30 days back whatever the month's length: 13 March 10:00 gives 12
    // February 10:00 in a leap year.
    case QuotaPeriod::kMonthly:
      window.start = calendarPeriods ? AutomationDateFromCivil(civil.year, civil.month, 1) : now - 30.0;
      break;
    // Daily has no rolling form: both kinds start today at midnight, as does kNone.
    case QuotaPeriod::kDaily:
    case QuotaPeriod::kNone:
      break;
  }
  // A reset moment only moves the start later; one before the period start, or 0, changes nothing.
  if (resetMoment > window.start) window.start = resetMoment;
  // now plus its time of day: 10:00 gives 20:00 that day, Saturday 23:00 gives Sunday 22:00, so
  // the end never lies before now.
  window.end = now + (now - today);
  return window;
}

// Trailing zeros of the fraction are dropped, then the point itself when nothing follows it (end
// steps back past it); 22500 units give "2.25", 50000 give "5", and a zero printed with a minus
// sign becomes "0". A text without a point is returned as is.
std::string CurrencyText(Money amount) {
  std::string text = amount.ToString();
  const size_t point = text.find('.');
  if (point == std::string::npos) return text;
  size_t end = text.find_last_not_of('0');
  if (end == point) --end;
  text.erase(end + 1);
  return text == "-0" ? "0" : text;
}

std::string LocaleCurrencySymbol() {
  // An empty name takes LC_MONETARY from the environment; a locale that cannot be built gives an
  // empty symbol.
  locale_t locale = ::newlocale(LC_MONETARY_MASK, "", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return {};
  const char* raw = ::nl_langinfo_l(CRNCYSTR, locale);
  // The text is copied before freelocale, since nl_langinfo_l's result belongs to the locale
  // object.
  std::string symbol = raw ? raw : "";
  ::freelocale(locale);
  // the first character tells where the symbol goes, not part of it
  if (!symbol.empty() && (symbol[0] == '-' || symbol[0] == '+' || symbol[0] == '.')) symbol.erase(0, 1);
  return symbol;
}

// The currency symbol is read once here and kept for the engine's lifetime.
QuotaEngine::QuotaEngine(store::TdLocal& dLocal, store::SettingsStore& settings, Notifications& notices,
                         platform::Clock& clock, std::function<bool()> reinitialising,
                         ApplyPrintRulesFn applyPrintRules, std::function<void(const std::string&)> appendLog)
    : dLocal_(dLocal),
      settings_(settings),
      notices_(notices),
      clock_(clock),
      reinitialising_(std::move(reinitialising)),
      applyPrintRules_(std::move(applyPrintRules)),
      appendLog_(std::move(appendLog)),
      currencySymbol_(LocaleCurrencySymbol()) {}

std::string QuotaEngine::DateTimeNow() { return DateTimeText(clock_.Now()); }

// The pages-over result and the overdraft are dropped; what matters here is the action, the
// notices and the over-quota list.
void QuotaEngine::CheckNewJob(monitor::PrinterSession& session, const monitor::QuotaCheckRequest& request) {
  Money overdraft;
  CheckJobQuota(&session, request.owner, false, request.printerId, overdraft, request.totalPages, request.slot);
}

// groupById chooses the group lookup: by the owner row's ID_Group, or by its GroupName, where an
// empty name finds no group without a read.
QuotaEngine::UserRows QuotaEngine::ReadUserRows(const std::string& userName, bool groupById) {
  UserRows rows;
  int groupId = -1;
  rows.ownerId = dLocal_.FindOwner(userName, groupId);
  // A name that FindOwner misses or ReadOwner cannot read is treated alike.
  if (rows.ownerId == -1 || !dLocal_.ReadOwner(userName, rows.user)) {
    // a user without a row has no quota, no priority and no rules
    rows.ownerId = -1;
    rows.user = store::OwnerRecord{};
    return rows;
  }
  const bool found = groupById ? dLocal_.ReadGroup(rows.user.ID_Group, rows.group)
                               : !rows.user.GroupName.empty() && dLocal_.ReadGroup(rows.user.GroupName, rows.group);
  if (!found) rows.group = store::GroupRecord{};
  return rows;
}

int QuotaEngine::CheckJobQuota(monitor::PrinterSession* session, const std::string& userName, bool dontAct,
                               int printerId, Money& overdraft, std::int64_t jobPages, int jobSlot) {
  // Held across the reads, the evaluation, the job action, the notices and the print rules, so two
  // job checks never overlap.
  std::lock_guard quotaLock(dLocal_.QuotaLock);
  // Set before the try, so a throw from the row reads still leaves kNoOverdraft.
  overdraft = kNoOverdraft;
  try {
    CheckRun run;
    run.session = session;
    run.userName = userName;
    run.dontAct = dontAct;
    run.jobCheck = true;
    run.printerId = printerId;
    run.jobPages = jobPages;
    run.slot = jobSlot;
    return Evaluate(run, ReadUserRows(userName, false), overdraft);
  } catch (const std::exception&) {
    return -1;
  }
}

// With no session and jobCheck false, Evaluate's act is false, so priority and rules are skipped
// along with the printer restriction, the event and the log line.
int QuotaEngine::CheckUserQuota(const std::string& userName, bool dontAct, Money& overdraft,
                                std::int64_t jobPages) {
  overdraft = kNoOverdraft;
  try {
    CheckRun run;
    run.userName = userName;
    run.dontAct = dontAct;
    run.jobPages = jobPages;
    return Evaluate(run, ReadUserRows(userName, true), overdraft);
  } catch (const std::exception&) {
    return -1;
  }
}

// dontAct keeps CheckRun's default true and jobPages its 0; warn false drops only the pop-up, and
// an exceeded user is still marked.
int QuotaEngine::QueryUserQuota(const std::string& userName, Money& overdraft) {
  overdraft = kNoOverdraft;
  try {
    CheckRun run;
    run.userName = userName;
    run.warn = false;
    return Evaluate(run, ReadUserRows(userName, true), overdraft);
  } catch (const std::exception&) {
    return -1;
  }
}

// Order: printer lists when needed, resolution, priority, whether the quota is tested, usage in
// the window, action or warning, then the print rules.
int QuotaEngine::Evaluate(const CheckRun& run, const UserRows& rows, Money& overdraft) {
  // the printer lists are read only when a printer restriction can apply
  std::vector<int> userPrinters;
  std::vector<int> groupPrinters;
  const bool restrictable = run.jobCheck && run.printerId != -1;
  // Both rows are asked because the source of the options is decided only inside ResolveQuota; a
  // failed list read returns -1 before the job is touched.
  if (restrictable && (QuotaOptions::FromDouble(rows.user.AdvProperties).SelectedPrinters() ||
                       QuotaOptions::FromDouble(rows.group.AdvProperties).SelectedPrinters())) {
    auto own = dLocal_.OwnerPrinterList(rows.ownerId);
    auto inherited = dLocal_.GroupPrinterList(rows.group.ID_Group);
    if (!own || !inherited) return -1;
    userPrinters = std::move(*own);
    groupPrinters = std::move(*inherited);
  }
  const ResolvedQuota quota = ResolveQuota(rows.user, rows.group, userPrinters, groupPrinters);
  const bool act = !run.dontAct && run.session != nullptr;

  // Priority is set for every acting check with a level, before and regardless of the quota test.
  if (quota.priorityLevel >= 1 && act) run.session->SetJobPriorityForQuota(run.slot, quota.priorityLevel);

  int result = 0;
  bool tested = quota.HasQuota();
  // An unlisted printer, or an empty list, skips the test: the result stays 0 and nothing is
  // marked, though priority and rules still apply.
  if (tested && restrictable && quota.options.SelectedPrinters()) {
    tested = std::find(quota.printers.begin(), quota.printers.end(), run.printerId) != quota.printers.end();
  }

  if (tested) {
    const UsageWindow window = QuotaWindow(ToAutomationDate(clock_.Now()), quota.period,
                                           quota.options.CalendarPeriods(), quota.resetMoment);
    const bool money = quota.options.MoneyQuota();
    std::int64_t counted = 0;
    Money spent;
    bool exceeded = false;
    std::string amount;
    if (money) {
      Money jobCost;
      // The job is priced only with a session, a live job in the slot and its device mode;
      // otherwise it costs 0.
      if (run.jobCheck && run.session != nullptr) {
        const auto live = run.session->LiveJob(run.slot);
        if (live && live->devMode) {
          const platform::DevMode& mode = *live->devMode;
          jobCost = JobAccounting::JobPrice(run.session->GetPaperCosts(), mode.paperSize, run.jobPages, mode.copies,
                                            mode.color, mode.duplex);
        }
      }
      const auto sum = dLocal_.CountResCurr(rows.ownerId, window.start, window.end);
      // A failed sum stands for kFailedUsageMoney alone, without the job cost: with a budget of 10
      // the overdraft is 990.
      spent = sum ? jobCost + *sum : kFailedUsageMoney;
      // Strictly greater: spending exactly the budget is not exceeded.
      exceeded = spent > quota.budget;
      if (exceeded) {
        overdraft = spent - quota.budget;
        amount = CurrencyText(overdraft);
      }
    } else {
      const auto sum = dLocal_.CountRes(rows.ownerId, window.start, window.end);
      // A failed count stands for kFailedUsagePages without the job pages: a limit of 100 gives
      // 900 over.
      counted = sum ? run.jobPages + *sum : kFailedUsagePages;
      exceeded = counted > quota.pageLimit;
      if (exceeded) {
        const std::int64_t over = counted - quota.pageLimit;
        // The int result is capped at INT32_MAX; the notice amount keeps the full count.
        result = static_cast<int>(std::min<std::int64_t>(over, INT32_MAX));
        amount = std::to_string(over);
      }
    }

    // The list is marked even with dontAct, the notices and the job action are not. The printer
    // name comes from the session, else from the database when an id was given, else stays empty.
    if (exceeded) {
      if (!run.dontAct) {
        std::string printerName;
        if (run.session != nullptr) {
          printerName = run.session->GetPrinterName();
        } else if (run.printerId != -1) {
          printerName = dLocal_.PrinterNameById(run.printerId);
        }
        ActOnExceeded(run, quota, printerName, amount);
      }
      MarkOverQuota(run.userName);
    } else if (quota.options.WarnEnabled() && run.warn) {
      WarnUser(run, quota, counted, spent);
    }
  }

  // Rules run for any acting job check with applyRules, whether or not the quota was tested or
  // exceeded; a reinitialising host or a stopped session skips them.
  if (act && run.jobCheck && quota.applyRules && applyPrintRules_ && !(reinitialising_ && reinitialising_()) &&
      run.session->IsRunning()) {
    applyPrintRules_(*run.session, run.slot);
  }
  return result;
}

void QuotaEngine::ActOnExceeded(const CheckRun& run, const ResolvedQuota& quota, const std::string& printerName,
                                const std::string& amount) {
  // Only a live job with a nonzero JobId is paused or cancelled; without a session only the
  // notices go out.
  if (run.session != nullptr) {
    const auto live = run.session->LiveJob(run.slot);
    if (live && live->JobId != 0) {
      if (quota.action == QuotaAction::kPause) run.session->PauseJob(live->JobId);
      if (quota.action == QuotaAction::kDelete) run.session->CancelJob(live->JobId);
    }
  }

  const bool money = quota.options.MoneyQuota();
  // The template file is read on each exceeded check.
  const std::string templatePath = settings_.DataDir() + "/" + std::string(store::kMessageTemplateFileName);
  const std::string notice = store::ExpandMessageTemplateFile(templatePath, run.userName, amount,
                                                              money ? currencySymbol_ : kPagesUnit, printerName);
  // The machine pop-up goes out only when the id names a machine.
  if (quota.notifyComputer != -1) {
    const std::string machine = dLocal_.MachineNameById(quota.notifyComputer);
    if (!machine.empty()) notices_.SendPopup(notice, machine);
  }
  if (!quota.email.empty()) notices_.SendMail(quota.email, notice, kNoticeSubject);
  if (quota.options.NotifyPrintingUser()) notices_.SendPopup(notice, run.userName);
  // The event and log line belong to job checks; CheckUserQuota sends its notices without them.
  if (run.jobCheck) {
    dLocal_.WriteEvent(store::kEventQuotaExceeded, run.printerId, store::kSeverityInformation);
    if (appendLog_) {
      appendLog_(" User \"" + run.userName + "\" with exceeded ptint quota printing to " + printerName + " - " +
                 DateTimeNow());
    }
  }
}

void QuotaEngine::WarnUser(const CheckRun& run, const ResolvedQuota& quota, std::int64_t counted, Money spent) {
  const bool money = quota.options.MoneyQuota();
  // A budget or limit of 0 never warns, which also keeps RoundedPercent from dividing by zero.
  if (money ? quota.budget == Money() : quota.pageLimit == 0) return;
  const std::int64_t percent = money ? RoundedPercent(spent.ToDouble(), quota.budget.ToDouble())
                                     : RoundedPercent(static_cast<double>(counted), quota.pageLimit);
  // 80 recorded plus a 5-page job of 100 is 85%, at least 80, so the pop-up shows 15 pages left;
  // budget 10 with 8.5 spent shows 1.5.
  if (percent < quota.options.WarnPercent()) return;
  std::string text = settings_.NotifySubject() + " (User: " + run.userName;
  if (money) {
    text += " - Available budget: " + CurrencyText(quota.budget - spent) + " .";
  } else {
    text += " - Available pages conut: " + std::to_string(quota.pageLimit - counted) + " page(s)).";
  }
  notices_.SendPopup(text, run.userName);
}

int QuotaEngine::ResolvedPageLimit(const std::string& userName) {
  const UserRows rows = ReadUserRows(userName, true);
  return ResolvedPageLimitOf(rows.user, rows.group);
}

void QuotaEngine::RecountQuotas(bool usersOnly) {
  // Held for the whole recount and taken before overQuotaMutex_, so two recounts never interleave
  // their clearing and filling.
  std::lock_guard recount(recountMutex_);
  const auto names = dLocal_.OwnerNames();
  {
    // Cleared and published at once, so during the loop readers see only users marked so far and a
    // limited count of 0.
    std::lock_guard lock(overQuotaMutex_);
    overQuotaUsers_.clear();
    limitedUserCount_ = 0;
    userCount_ = names ? static_cast<int>(names->size()) : 0;
    PublishCounts();
  }
  // usersOnly, or a failed name read, ends with the user count alone.
  if (usersOnly || !names) return;

  int limited = 0;
  for (const std::string& name : *names) {
    const UserRows rows = ReadUserRows(name, true);
    // A page limit of 0 with a period, as a money quota has, still counts as limited.
    if (ResolvedPageLimitOf(rows.user, rows.group) != -1) ++limited;
    // CheckRun's defaults: no session, dontAct, no job pages, no printer.
    CheckRun run;
    run.userName = name;
    Money overdraft = kNoOverdraft;
    int over = -1;
    try {
      over = Evaluate(run, rows, overdraft);
    } catch (const std::exception&) {
      over = -1;
    }
    // A failed evaluation gives -1 and marks nothing; MarkOverQuota skips duplicates, so marking
    // here after Evaluate's own mark leaves one entry.
    if (over > 0 || overdraft > Money()) MarkOverQuota(name);
  }
  std::lock_guard lock(overQuotaMutex_);
  limitedUserCount_ = limited;
  PublishCounts();
}

void QuotaEngine::MarkOverQuota(const std::string& userName) {
  // user names compare in lower case, so "Ann" and "ann" are one entry
  const std::string name = ToLowerAscii(userName);
  std::lock_guard lock(overQuotaMutex_);
  if (std::find(overQuotaUsers_.begin(), overQuotaUsers_.end(), name) == overQuotaUsers_.end()) {
    overQuotaUsers_.push_back(name);
  }
  // Republished under the same lock, so OverQuotaCount follows the list size.
  PublishCounts();
}

std::vector<std::string> QuotaEngine::OverQuotaUsers() const {
  std::lock_guard lock(overQuotaMutex_);
  // A copy taken under the lock, never the list a recount is clearing.
  return overQuotaUsers_;
}

void QuotaEngine::PublishCounts() {
  dLocal_.Status().SetQuotaCounts(userCount_, limitedUserCount_, static_cast<int>(overQuotaUsers_.size()));
}

}  // namespace vpas::engine
