// Print quotas: a user's resolved quota settings, the usage window, the quota check of a new job and the over-quota list.
//
// Design note. The rules of a quota are kept apart from the steps that act on
// them so that both can be tested as tables: ResolveQuota turns a user's and
// its group's rows and printer lists into one ResolvedQuota, and QuotaWindow
// gives the usage window for a moment; both are pure. QuotaEngine runs the
// check with the data module, the session's job controls and the notices.
//
// Locks. CheckJobQuota holds QuotaLock for the whole check, the print rules
// included, so checks of different queues never overlap; under it the data
// module's OwnerLock, UserReadLock and GroupReadLock are each taken alone by
// the reads, which keeps the data module's lock order. CheckUserQuota takes no
// QuotaLock. The over-quota list has a lock of its own, overQuotaMutex_: a
// leaf, under which only the data module's counters are written. Recounts run
// one at a time (recountMutex_, taken before any other lock of this class and
// never under QuotaLock) so that two settings changes cannot interleave their
// clearing and filling of the list.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "server/engine/notifications.h"
#include "server/monitor/analyse_prn.h"
#include "server/monitor/session_environment.h"
#include "server/store/data_module.h"
#include "server/store/settings_store.h"
#include "shared/money.h"
#include "shared/packed_values.h"

namespace vpas::engine {

// What happens to a job over its quota.
enum class QuotaAction { kNothing, kPause, kDelete };

// One user's quota settings after inheritance from its group.
struct ResolvedQuota {
  int notifyComputer = -1;  // ID_Machine that gets the pop-up; -1 = none
  std::string email;        // notice address; empty = none
  QuotaAction action = QuotaAction::kNothing;
  bool ownSource = false;   // options, budget, reset moment and printer list are the user's own
  QuotaOptions options;
  Money budget;
  double resetMoment = 0;   // automation date; usage is never counted from before it
  QuotaPeriod period = QuotaPeriod::kNone;
  int pageLimit = 0;
  int priorityLevel = 0;    // 1..9; 0 = none
  bool applyRules = false;
  std::vector<int> printers;  // ID_Printer values of the source's PrnRejectList rows

  bool HasQuota() const { return period != QuotaPeriod::kNone; }
};

// The resolution table: `user` and `group` are the rows (all zeros for a
// missing row), the lists their PrnRejectList entries. Pure.
ResolvedQuota ResolveQuota(const store::OwnerRecord& user, const store::GroupRecord& group,
                           const std::vector<int>& userPrinters, const std::vector<int>& groupPrinters);

// The user's PageLimit when its period bits are set, else the group's when
// its are, else -1. Pure.
int ResolvedPageLimitOf(const store::OwnerRecord& user, const store::GroupRecord& group);

// The automation dates between which recorded jobs count, both included.
struct UsageWindow {
  double start = 0;
  double end = 0;
};

// The usage window at `now` (a local automation date). Calendar periods start
// today 00:00, on the most recent Sunday 00:00 (today when it is a Sunday) or
// on the first of the month 00:00; rolling ones today 00:00, now - 7 days or
// now - 30 days. A later reset moment moves the start to it. The end is now
// plus the current time of day, past every job recorded so far. Pure.
UsageWindow QuotaWindow(double now, QuotaPeriod period, bool calendarPeriods, double resetMoment);

// An amount as a currency text: the decimal number without trailing zeros
// ("12.34", "5", "-0.5").
std::string CurrencyText(Money amount);

// The currency symbol of the system's default locale (LC_MONETARY from the
// environment); empty when that locale has none or cannot be loaded.
std::string LocaleCurrencySymbol();

// Threads: CheckJobQuota runs on printer session threads, CheckUserQuota,
// ResolvedPageLimit and RecountQuotas on the host loop or console threads;
// all may run at once. Nothing raises.
class QuotaEngine {
 public:
  using ApplyPrintRulesFn = std::function<void(monitor::PrinterSession& session, int slot)>;

  // The e-mail subject of a quota notice.
  static constexpr const char* kNoticeSubject = "Printing notiication";
  // The usage that a failed count query stands for.
  static constexpr std::int64_t kFailedUsagePages = 1000;
  static constexpr Money kFailedUsageMoney = Money::FromUnits(1000 * Money::kUnitsPerWhole);
  // The overdraft of a check that computed none.
  static constexpr Money kNoOverdraft = Money::FromUnits(-Money::kUnitsPerWhole);

  // Built once by the host. Every reference must outlive the engine;
  // reinitialising gives the host's Reinitialising flag (empty: never),
  // applyPrintRules the rules engine (empty: no rules), appendLog the server
  // log (empty: no log lines).
  QuotaEngine(store::TdLocal& dLocal, store::SettingsStore& settings, Notifications& notices,
              platform::Clock& clock, std::function<bool()> reinitialising, ApplyPrintRulesFn applyPrintRules,
              std::function<void(const std::string&)> appendLog);

  // The session's seam (SessionEnvironment::checkJobQuota): CheckJobQuota
  // with dontAct false for the request's job.
  void CheckNewJob(monitor::PrinterSession& session, const monitor::QuotaCheckRequest& request);

  // The quota check of the job in `jobSlot` of `session`, under QuotaLock.
  // Pages over the page quota; 0 when not exceeded, for a money quota, without
  // a quota or on an unlisted printer; -1 on failure. overdraft gets the money
  // over the budget, kNoOverdraft unless a money quota was exceeded. With
  // dontAct the job, its priority and the rules are left alone and only the
  // warning pop-up and MarkOverQuota remain. session may be null: then nothing
  // is done to a job, a money quota prices the job at 0 and the printer name
  // comes from the database.
  int CheckJobQuota(monitor::PrinterSession* session, const std::string& userName, bool dontAct, int printerId,
                    Money& overdraft, std::int64_t jobPages, int jobSlot);

  // The same check for a user without a printer: no QuotaLock, the group found
  // by ID_Group, no printer restriction, a job cost of 0, neither event 48 nor
  // the log line, no job and no rules.
  int CheckUserQuota(const std::string& userName, bool dontAct, Money& overdraft, std::int64_t jobPages);

  // CheckUserQuota with dontAct and no job pages, but without the warning
  // pop-up: consoles ask this for every user while they build their trees,
  // and a user must not get a warning for each console that looks.
  int QueryUserQuota(const std::string& userName, Money& overdraft);

  // The resolved page limit; -1 when the user has no page quota.
  int ResolvedPageLimit(const std::string& userName);

  // Clears the over-quota list, counts the users and, unless usersOnly, the
  // users with a page limit and those over their quota; stores the three
  // counts in the data module.
  void RecountQuotas(bool usersOnly);

  // Adds the user (lower-cased) to the over-quota list unless present and
  // updates OverQuotaCount.
  void MarkOverQuota(const std::string& userName);
  std::vector<std::string> OverQuotaUsers() const;

 private:
  // The rows the check works on; all zeros for a missing user or group.
  struct UserRows {
    int ownerId = -1;
    store::OwnerRecord user;
    store::GroupRecord group;
  };
  // One check's arguments.
  struct CheckRun {
    monitor::PrinterSession* session = nullptr;
    std::string userName;
    bool dontAct = true;
    bool jobCheck = false;  // CheckJobQuota rather than CheckUserQuota
    int printerId = -1;
    std::int64_t jobPages = 0;
    int slot = 0;
    bool warn = true;  // the warning pop-up of a quota near its limit
  };

  UserRows ReadUserRows(const std::string& userName, bool groupById);
  int Evaluate(const CheckRun& run, const UserRows& rows, Money& overdraft);
  // Steps 7 (the notices and the action) of an exceeded quota.
  void ActOnExceeded(const CheckRun& run, const ResolvedQuota& quota, const std::string& printerName,
                     const std::string& amount);
  void WarnUser(const CheckRun& run, const ResolvedQuota& quota, std::int64_t counted, Money spent);
  void PublishCounts();  // with overQuotaMutex_ held
  std::string DateTimeNow();

  store::TdLocal& dLocal_;
  store::SettingsStore& settings_;
  Notifications& notices_;
  platform::Clock& clock_;
  std::function<bool()> reinitialising_;
  ApplyPrintRulesFn applyPrintRules_;
  std::function<void(const std::string&)> appendLog_;
  const std::string currencySymbol_;

  std::mutex recountMutex_;
  mutable std::mutex overQuotaMutex_;
  std::vector<std::string> overQuotaUsers_;  // guarded by overQuotaMutex_
  int userCount_ = 0;                        // guarded by overQuotaMutex_
  int limitedUserCount_ = 0;                 // guarded by overQuotaMutex_
};

}  // namespace vpas::engine
