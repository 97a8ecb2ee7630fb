// Tests of print quotas: the resolution table, the usage window, the quota check with its notices and actions, the recount.
#include "server/engine/quota.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/recording_launcher.h"
#include "server/engine/engine_test_support.h"
#include "server/store/event_codes.h"
#include "server/store/schema.h"
#include "server/store/sqlite.h"
#include "shared/automation_date.h"
#include "shared/date_time_text.h"
#include "tests/support/temp_dir.h"

namespace vpas::engine {
namespace {

using namespace std::chrono_literals;

// An automation date from civil parts, for job times, window bounds and the fixed now.
double D(int year, unsigned month, unsigned day, int hour = 0, int minute = 0) {
  return AutomationDateFromCivil(year, month, day, hour, minute);
}

// Settings from raw parts; each case spells out its bit values, and inherit defaults to off.
QuotaSettings Q(int notify, int flags, int limit, int periodFlags, int priority = 0, bool inherit = false) {
  QuotaSettings q;
  q.SetNotifyComputer(notify);
  q.SetQuotaFlags(flags);
  q.SetPageLimit(limit);
  q.SetPeriodFlags(periodFlags);
  q.SetPriorityLevel(priority);
  q.SetInheritQuota(inherit);
  return q;
}

// Designated initializers name only the options a case turns on; all others stay off or 0.
struct Opt {
  bool calendar = false;
  bool notifyUser = false;
  int warnPercent = 0;
  bool warn = false;
  bool money = false;
  bool selected = false;
};

QuotaOptions O(const Opt& o) {
  QuotaOptions options;
  options.SetCalendarPeriods(o.calendar);
  options.SetNotifyPrintingUser(o.notifyUser);
  options.SetWarnPercent(o.warnPercent);
  options.SetWarnEnabled(o.warn);
  options.SetMoneyQuota(o.money);
  options.SetSelectedPrinters(o.selected);
  return options;
}

Money M(double amount) { return Money::FromDouble(amount); }

// ---- the resolution table ------------------------------------------------------

TEST(ResolveQuota, FollowsTheResolutionTable) {
  // Each row gives the user's and group's settings and the fields expected; the two rows'
  // addresses differ, so the expected e-mail shows which row supplied it, and "" that it was
  // dropped.
  const struct {
    const char* name;
    QuotaSettings uq;
    QuotaSettings gq;
    int notifyComputer;
    const char* email;
    QuotaAction action;
    bool ownSource;
    QuotaPeriod period;
    int pageLimit;
    int priority;
    bool rules;
  } cases[] = {
      {"a new user takes everything from its group", QuotaSettings::FromInt64(kNewUserQuotaSettings),
       Q(7, 1 | 4, 100, 1, 5), 7, "staff@example.com", QuotaAction::kPause, false, QuotaPeriod::kMonthly, 100, 5,
       false},
      {"a group of 0 gives nothing and drops the e-mail", QuotaSettings::FromInt64(kNewUserQuotaSettings),
       QuotaSettings(), -1, "", QuotaAction::kNothing, false, QuotaPeriod::kNone, 0, 0, false},
      {"own delete, own weekly limit, the group's priority", Q(3, 1 | 8, 50, 2), Q(7, 1 | 4, 100, 1, 5), 3,
       "ann@example.com", QuotaAction::kDelete, true, QuotaPeriod::kWeekly, 50, 5, false},
      {"own let-print with e-mail only: no computer", Q(3, 2 | 16, 20, 3 | 4, 2), Q(7, 1, 100, 1, 5), -1,
       "ann@example.com", QuotaAction::kNothing, true, QuotaPeriod::kDaily, 20, 2, true},
      {"the group's e-mail flag keeps the group's address", Q(0, 0, 0, 0, 0, true), Q(9, 2 | 8, 10, 2), -1,
       "staff@example.com", QuotaAction::kDelete, false, QuotaPeriod::kWeekly, 10, 0, false},
      {"a user who refuses rules gets none from its group", Q(0, 0, 0, 8, 0, true), Q(0, 0, 0, 4 | 1), -1, "",
       QuotaAction::kNothing, false, QuotaPeriod::kMonthly, 0, 0, false},
      {"the user's rule bit wins over the group", Q(0, 0, 0, 4), Q(0, 0, 0, 8), -1, "", QuotaAction::kNothing,
       false, QuotaPeriod::kNone, 0, 0, true},
      {"the group's pop-up with a user that does not inherit: the user's address", Q(0, 0, 0, 0), Q(4, 1, 0, 0),
       4, "ann@example.com", QuotaAction::kNothing, false, QuotaPeriod::kNone, 0, 0, false},
      {"pause wins over delete, own source", Q(0, 4 | 8 | 16, 0, 0), Q(0, 8, 0, 0), -1, "", QuotaAction::kPause,
       true, QuotaPeriod::kNone, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::OwnerRecord user;
    user.Properties = c.uq.ToDouble();
    user.EMail = "ann@example.com";
    store::GroupRecord group;
    group.Properties = c.gq.ToDouble();
    group.EMail = "staff@example.com";
    // Empty printer lists: this table does not cover the printer source.
    const ResolvedQuota quota = ResolveQuota(user, group, {}, {});
    EXPECT_EQ(quota.notifyComputer, c.notifyComputer);
    EXPECT_EQ(quota.email, c.email);
    EXPECT_EQ(quota.action, c.action);
    EXPECT_EQ(quota.ownSource, c.ownSource);
    EXPECT_EQ(quota.period, c.period);
    EXPECT_EQ(quota.pageLimit, c.pageLimit);
    EXPECT_EQ(quota.priorityLevel, c.priority);
    EXPECT_EQ(quota.applyRules, c.rules);
    // ResolvedPageLimitOf must agree: the page limit when a period resolved, else -1.
    EXPECT_EQ(ResolvedPageLimitOf(user, group), c.period == QuotaPeriod::kNone ? -1 : c.pageLimit);
  }
}

// own switches the user's flags between a value that ResolveQuota treats as an own action and 0;
// every field from AdvProperties, Credit, ResetLimit and the lists must then follow that source.
TEST(ResolveQuota, OptionsBudgetResetAndPrintersComeFromTheActionsSource) {
  store::OwnerRecord user;
  user.AdvProperties = O({.calendar = true}).ToDouble();
  user.Credit = M(5);
  user.ResetLimit = 100;
  store::GroupRecord group;
  group.AdvProperties = O({.money = true}).ToDouble();
  group.Credit = M(9);
  group.ResetLimit = 200;
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own);
    user.Properties = Q(0, own ? 16 : 0, 0, 1).ToDouble();
    const ResolvedQuota quota = ResolveQuota(user, group, {1, 2}, {3});
    EXPECT_EQ(quota.options.CalendarPeriods(), own);
    EXPECT_EQ(quota.options.MoneyQuota(), !own);
    EXPECT_EQ(quota.budget, own ? M(5) : M(9));
    EXPECT_EQ(quota.resetMoment, own ? 100 : 200);
    EXPECT_EQ(quota.printers, own ? std::vector<int>({1, 2}) : std::vector<int>({3}));
  }
}

// ---- the usage window ------------------------------------------------------------

TEST(QuotaWindow, StartsAtTheDayWeekOrMonthOrRollsBack) {
  // Wednesday 13 March 2024 at 10:00, weekday 3; its window end is 20:00 that day, now plus ten
  // hours.
  const double wednesday = D(2024, 3, 13, 10);
  // 30 days before 13 March 10:00 is 12 February 10:00, as February 2024 has 29 days. Tuesday 2
  // April has weekday 2, so its week reaches back to Sunday 31 March; Saturday 6 April 23:00 has
  // weekday 6, lands on the same Sunday and ends Sunday 22:00.
  const struct {
    const char* name;
    double now;
    QuotaPeriod period;
    bool calendar;
    double reset;
    double start;
    double end;
  } cases[] = {
      {"calendar day", wednesday, QuotaPeriod::kDaily, true, 0, D(2024, 3, 13), D(2024, 3, 13, 20)},
      {"calendar week: the last Sunday", wednesday, QuotaPeriod::kWeekly, true, 0, D(2024, 3, 10),
       D(2024, 3, 13, 20)},
      {"calendar month", wednesday, QuotaPeriod::kMonthly, true, 0, D(2024, 3, 1), D(2024, 3, 13, 20)},
      {"rolling day is today", wednesday, QuotaPeriod::kDaily, false, 0, D(2024, 3, 13), D(2024, 3, 13, 20)},
      {"rolling week", wednesday, QuotaPeriod::kWeekly, false, 0, D(2024, 3, 6, 10), D(2024, 3, 13, 20)},
      {"rolling month is 30 days", wednesday, QuotaPeriod::kMonthly, false, 0, D(2024, 2, 12, 10),
       D(2024, 3, 13, 20)},
      {"a Sunday starts its own week", D(2024, 3, 10, 15), QuotaPeriod::kWeekly, true, 0, D(2024, 3, 10),
       D(2024, 3, 11, 6)},
      {"a week begun on Sunday the 31st of the previous month", D(2024, 4, 2, 9), QuotaPeriod::kWeekly, true, 0,
       D(2024, 3, 31), D(2024, 4, 2, 18)},
      {"Saturday night still in that week", D(2024, 4, 6, 23), QuotaPeriod::kWeekly, true, 0, D(2024, 3, 31),
       D(2024, 4, 7, 22)},
      {"a later reset moment starts the window", wednesday, QuotaPeriod::kMonthly, true, D(2024, 3, 5, 12),
       D(2024, 3, 5, 12), D(2024, 3, 13, 20)},
      {"an earlier reset moment changes nothing", wednesday, QuotaPeriod::kMonthly, true, D(2024, 2, 1),
       D(2024, 3, 1), D(2024, 3, 13, 20)},
      {"a reset now leaves only what comes", wednesday, QuotaPeriod::kWeekly, false, wednesday, wednesday,
       D(2024, 3, 13, 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UsageWindow window = QuotaWindow(c.now, c.period, c.calendar, c.reset);
    EXPECT_DOUBLE_EQ(window.start, c.start);
    EXPECT_DOUBLE_EQ(window.end, c.end);
  }
}

TEST(CurrencyText, DropsTrailingZeros) {
  // 22500 units print as 2.25, so one whole is 10000 units and 10 units print as 0.001; a zero
  // amount prints "0".
  const struct {
    std::int64_t units;
    const char* text;
  } cases[] = {{22500, "2.25"}, {50000, "5"}, {-5000, "-0.5"}, {0, "0"}, {12345, "1.2345"}, {10, "0.001"}};
  for (const auto& c : cases) EXPECT_EQ(CurrencyText(Money::FromUnits(c.units)), c.text);
}

// ---- the check against a database ------------------------------------------------

// Pop-ups as (recipient, message) pairs from the launcher's calls.
std::vector<std::pair<std::string, std::string>> PopupsOf(platform::RecordingLauncher& launcher) {
  // Each recorded launch is a pop-up: its last argument is the recipient, its stdin the message.
  std::vector<std::pair<std::string, std::string>> popups;
  for (const auto& call : launcher.Calls()) popups.emplace_back(call.argv.back(), call.stdinText);
  return popups;
}

// Checks here run against a real SQLite file in the temporary directory, with the clock fixed at
// now_, one printer "Laser" and a group "Staff" that users join by default.
class QuotaCheckTest : public testing::NoticesTest {
 protected:
  QuotaCheckTest() : NoticesTest("quota") {
    // now_ is initialised before the constructor body runs, so the clock gets Wednesday 10:00.
    clock_.Set(FromAutomationDate(now_));
    std::string error;
    EXPECT_TRUE(dLocal_.Open(dir_ / "db.sqlite", error)) << error;
    laser_ = dLocal_.FindOrCreatePrinter("", "Laser");
    EXPECT_TRUE(dLocal_.CreateGroup("Staff"));
  }

  // CreateGroup's result is not checked, so tests call this again for Staff to replace its
  // settings between cases.
  void Group(const std::string& name, QuotaSettings settings, QuotaOptions options = {}, Money credit = {},
             double reset = 0, const std::string& email = "") {
    dLocal_.CreateGroup(name);
    ASSERT_TRUE(dLocal_.UpdateGroup(name, email, settings.ToDouble(), options.ToDouble(), reset, -1, credit));
  }
  std::int64_t jobsWritten_ = 0;  // spooler job ids of the rows written, each job once
  // A user in `group`; without settings it keeps the new user's inheriting value.
  int User(const std::string& name, const std::string& group = "Staff") {
    return dLocal_.CreateOwner(name, "", group, "", "");
  }
  void Own(const std::string& name, QuotaSettings settings, QuotaOptions options = {}, Money credit = {},
           double reset = 0, const std::string& email = "") {
    ASSERT_TRUE(dLocal_.UpdateOwner(name, "", "", settings.ToDouble(), email, options.ToDouble(), reset, 0, credit));
  }
  // Each row gets the next job id, so every insert is a new job and returns kInserted.
  void Job(int owner, int pages, double when, Money cost = {}) {
    store::JobRow row;
    row.Owner = owner;
    row.Printer = laser_;
    row.PrintPages = pages;
    row.PrintDateTime = when;
    row.Cost = cost;
    row.ID_PrnJob = ++jobsWritten_;
    ASSERT_EQ(dLocal_.InsertJob(row), store::InsertJobResult::kInserted);
  }
  // A second connection counts the PrintEvents rows with the code; -1 when the query yields no
  // row.
  int Events(int code) {
    std::string error;
    auto reader = store::OpenReaderConnection(dir_ / "db.sqlite", error);
    store::Statement query =
        reader->Prepare("select count(*) from PrintEvents where MessageID = " + std::to_string(code));
    return query.Step() == store::StepResult::kRow ? query.ColumnInt(0) : -1;
  }
  // printer -2 stands for laser_ so that -1, no printer, can still be passed; the session is null,
  // so job prices are 0 and the printer name comes from the database.
  int Check(const std::string& user, std::int64_t pages, bool dontAct = false, int printer = -2) {
    Money overdraft;
    return quota_.CheckJobQuota(nullptr, user, dontAct, printer == -2 ? laser_ : printer, overdraft, pages, 1);
  }

  const double now_ = D(2024, 3, 13, 10);
  std::atomic<bool> reinitialising_{false};
  std::atomic<int> rulesRuns_{0};
  // rulesRuns_ counts rule runs; with Check's null session none happen, so only the session test
  // sees them.
  QuotaEngine quota_{dLocal_,
                     settings_,
                     notices_,
                     clock_,
                     [this] { return reinitialising_.load(); },
                     [this](monitor::PrinterSession&, int) { ++rulesRuns_; },
                     log_};
  int laser_ = -1;
};

// 60 pages on 1 March 00:30 and 50 on 29 February noon: the calendar month counts 60, under 100,
// so 0; the rolling 30 days from 12 February 10:00 count 110, so 10 over. A page quota leaves
// overdraft at kNoOverdraft.
TEST_F(QuotaCheckTest, AnInheritingUserCountsFromTheFirstOfTheMonthOrOverThirtyDays) {
  const int ann = User("ann");
  Job(ann, 60, D(2024, 3, 1, 0, 30));
  Job(ann, 50, D(2024, 2, 29, 12));
  for (const bool calendar : {true, false}) {
    SCOPED_TRACE(calendar);
    Group("Staff", Q(0, 0, 100, 1), O({.calendar = calendar}));
    EXPECT_EQ(quota_.ResolvedPageLimit("ann"), 100);
    Money overdraft;
    EXPECT_EQ(quota_.CheckUserQuota("ann", true, overdraft, 0), calendar ? 0 : 10);
    EXPECT_EQ(Check("ann", 0), calendar ? 0 : 10);
    EXPECT_EQ(overdraft, QuotaEngine::kNoOverdraft);
  }
}

TEST_F(QuotaCheckTest, AJobOverTheLimitIsExceededByThePagesOverAndNoticed) {
  // The template's %U, %O, %T and %P take the user, amount, unit and printer name, as the expected
  // notice shows.
  vpas::testing::WriteFileText(dir_ / "MSGS.DAT", "%U has printed %O %T on %P\r\nAsk for more.\n");
  const int machine = dLocal_.FindOrCreateMachine("\\\\pc-desk");
  Group("Staff", Q(machine, 1 | 4, 100, 1), O({.notifyUser = true}), {}, 0, "staff@example.com");
  const int ann = User("ann");
  // 95 recorded plus the 10-page job is 105 against 100, so 5 over.
  Job(ann, 95, D(2024, 3, 12, 9));

  EXPECT_EQ(Check("ann", 10), 5);
  EXPECT_EQ(quota_.OverQuotaUsers(), std::vector<std::string>{"ann"});
  EXPECT_EQ(dLocal_.Status().Counters().OverQuotaCount, 1);
  EXPECT_EQ(Events(store::kEventQuotaExceeded), 1);
  const std::string notice = " ann has printed 5 page(s) on Laser Ask for more.";
  using Popup = std::pair<std::string, std::string>;
  // One pop-up to the group's computer, one to the printing user for NotifyPrintingUser, and one
  // mail to the group's address.
  EXPECT_EQ(PopupsOf(launcher_), (std::vector<Popup>{{"PC-DESK", notice}, {"ann", notice}}));
  const auto mails = mail_.Sent();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"staff@example.com"});
  EXPECT_EQ(mails[0].subject, "Printing notiication");
  EXPECT_EQ(mails[0].body, notice);
  EXPECT_EQ(Logs(), std::vector<std::string>{" User \"ann\" with exceeded ptint quota printing to Laser - " +
                                             DateTimeText(clock_.Now())});
}

TEST_F(QuotaCheckTest, DontActAndTheUserCheckKeepOnlyTheOverQuotaList) {
  vpas::testing::WriteFileText(dir_ / "MSGS.DAT", "%U over\n");
  Group("Staff", Q(0, 4 | 2, 100, 1), O({.notifyUser = true}), {}, 0, "staff@example.com");
  // Both users have 150 pages against 100: 50 over each.
  Job(User("ann"), 150, D(2024, 3, 12));
  Job(User("bob"), 150, D(2024, 3, 12));
  // dontAct: listed, but no notices.
  EXPECT_EQ(Check("ann", 0, true), 50);
  Money overdraft;
  EXPECT_EQ(quota_.CheckUserQuota("bob", false, overdraft, 0), 50);  // notices, but no event and no log line
  EXPECT_EQ(quota_.OverQuotaUsers(), (std::vector<std::string>{"ann", "bob"}));
  EXPECT_EQ(Events(store::kEventQuotaExceeded), 0);
  EXPECT_TRUE(Logs().empty());
  // Only bob's check sent notices: one pop-up to bob and one mail.
  EXPECT_EQ(PopupsOf(launcher_), (std::vector<std::pair<std::string, std::string>>{{"bob", " bob over"}}));
  EXPECT_EQ(mail_.Sent().size(), 1u);
}

TEST_F(QuotaCheckTest, TheWarningTellsWhatIsLeftOnceTheShareIsReached) {
  // Each case uses a new user, so no earlier case's jobs count. 79.75% rounds to 80 and warns with
  // 81 left; 79.25% rounds to 79 and does not; 95 plus 10 exceeds 100 and takes the notice path
  // instead.
  const struct {
    const char* name;
    int limit;
    int recorded;
    int job;
    Opt options;
    const char* text;  // nullptr: no pop-up
  } cases[] = {
      {"85 of 100 at 80%", 100, 80, 5, {.warnPercent = 80, .warn = true},
       "Your print limit will exceed soon! (User: ann - Available pages conut: 15 page(s))."},
      {"exactly the share", 100, 80, 0, {.warnPercent = 80, .warn = true},
       "Your print limit will exceed soon! (User: ann - Available pages conut: 20 page(s))."},
      {"79.75% rounds up to the share", 400, 319, 0, {.warnPercent = 80, .warn = true},
       "Your print limit will exceed soon! (User: ann - Available pages conut: 81 page(s))."},
      {"79.25% rounds down below it", 400, 317, 0, {.warnPercent = 80, .warn = true}, nullptr},
      {"below the share", 100, 70, 5, {.warnPercent = 80, .warn = true}, nullptr},
      {"warning off", 100, 85, 0, {.warnPercent = 80}, nullptr},
      {"a limit of 0 never warns", 0, 0, 0, {.warnPercent = 0, .warn = true}, nullptr},
      {"exceeded jobs get the notice, not the warning", 100, 95, 10, {.warnPercent = 80, .warn = true}, nullptr},
  };
  int user = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "u" + std::to_string(++user);
    Group("Staff", Q(0, 0, c.limit, 3), O(c.options));
    Job(User(name), c.recorded, D(2024, 3, 13, 8));
    // Pop-ups before this check, so only the new one is compared.
    const size_t before = launcher_.Calls().size();
    Check(name, c.job);
    const auto popups = PopupsOf(launcher_);
    if (c.text == nullptr) {
      EXPECT_EQ(popups.size(), before);
    } else {
      ASSERT_EQ(popups.size(), before + 1);
      std::string expected = c.text;
      // The expected text names ann; the case's user replaces it.
      expected.replace(expected.find("ann"), 3, name);
      EXPECT_EQ(popups.back(), std::make_pair(name, expected));
    }
  }
  // the opening text is the NotifySubject setting
  ASSERT_TRUE(settings_.WriteSettingString("Mind your pages", store::kProductKey, store::setting::kNotifySubject));
  // 60 of 100 is 60% against 50%, leaving 40 pages.
  Group("Staff", Q(0, 0, 100, 3), O({.warnPercent = 50, .warn = true}));
  Job(User("zed"), 60, D(2024, 3, 13, 8));
  Check("zed", 0);
  EXPECT_EQ(PopupsOf(launcher_).back().second, "Mind your pages (User: zed - Available pages conut: 40 page(s)).");
}

TEST_F(QuotaCheckTest, AMoneyQuotaWarnsWithTheBudgetLeftAndReportsTheOverdraft) {
  vpas::testing::WriteFileText(dir_ / "MSGS.DAT", "%O %T\n");
  // Budget 10 and a 3-page job priced at 0 without a session: 8.5 spent is 85%, over the 80%
  // share, so the warning shows 1.5 left.
  Group("Staff", Q(0, 4, 0, 2), O({.notifyUser = true, .warnPercent = 80, .warn = true, .money = true}), M(10));
  const int ann = User("ann");
  Job(ann, 1, D(2024, 3, 12), M(8.5));
  Money overdraft;
  EXPECT_EQ(quota_.CheckJobQuota(nullptr, "ann", false, laser_, overdraft, 3, 1), 0);
  EXPECT_EQ(overdraft, QuotaEngine::kNoOverdraft);
  EXPECT_EQ(PopupsOf(launcher_).back().second, "Your print limit will exceed soon! (User: ann - Available budget: 1.5 .");

  // A further 3.75 makes 12.25 spent, 2.25 over: the result stays 0 for a money quota, the
  // overdraft carries the excess, and the notice's %T is the currency symbol.
  Job(ann, 1, D(2024, 3, 12), M(3.75));
  EXPECT_EQ(quota_.CheckJobQuota(nullptr, "ann", false, laser_, overdraft, 3, 1), 0);
  EXPECT_EQ(overdraft, M(2.25));
  EXPECT_EQ(PopupsOf(launcher_).back().second, " 2.25 " + LocaleCurrencySymbol());
  EXPECT_EQ(quota_.OverQuotaUsers(), std::vector<std::string>{"ann"});
  EXPECT_EQ(quota_.ResolvedPageLimit("ann"), 0);  // a money quota still has a period
}

TEST_F(QuotaCheckTest, AResetMomentOfNowCountsOnlyTheJob) {
  const int ann = User("ann");
  // Own quota of 100 pages: 95 recorded plus 10 is 5 over.
  Own("ann", Q(0, 16, 100, 3));
  Job(ann, 95, D(2024, 3, 13, 8));
  EXPECT_EQ(Check("ann", 10), 5);
  // A reset moment of now moves the start past the 08:00 job, so only the job counts: 10 is under,
  // 101 is 1 over.
  Own("ann", Q(0, 16, 100, 3), {}, {}, now_);
  EXPECT_EQ(Check("ann", 10), 0);
  EXPECT_EQ(Check("ann", 101), 1);
}

TEST_F(QuotaCheckTest, SelectedPrintersWithAnEmptyListNeverTests) {
  // Selected printers with no list rows: the job check never tests, so 500 recorded pages neither
  // count nor mark.
  Group("Staff", Q(0, 4, 100, 1), O({.selected = true}));
  Job(User("ann"), 500, D(2024, 3, 12));
  EXPECT_EQ(Check("ann", 1), 0);
  EXPECT_TRUE(quota_.OverQuotaUsers().empty());
  // the user check and a job without a printer know no restriction
  Money overdraft;
  // 500 recorded against 100 is 400 over; with printer -1 the 1-page job makes 401.
  EXPECT_EQ(quota_.CheckUserQuota("ann", true, overdraft, 0), 400);
  EXPECT_EQ(Check("ann", 1, false, -1), 401);
  // once the printer is listed its jobs are tested
  ASSERT_EQ(dLocal_.AddGroupPrinter(laser_, "Staff"), 1);
  // Once the group lists Laser its jobs are tested; an id outside the list still is not.
  EXPECT_EQ(Check("ann", 1), 401);
  EXPECT_EQ(Check("ann", 1, false, laser_ + 1), 0);
}

TEST_F(QuotaCheckTest, AUserNeverSeenBeforeIsNotTested) {
  // The group has a quota, a priority and notices, but ghost has no owner row, so resolution sees
  // zeroed rows.
  Group("Staff", Q(0, 4 | 1, 0, 1 | 4, 3), O({.notifyUser = true}));
  EXPECT_EQ(Check("ghost", 1000), 0);
  Money overdraft;
  EXPECT_EQ(quota_.CheckUserQuota("ghost", true, overdraft, 1000), 0);
  EXPECT_EQ(quota_.ResolvedPageLimit("ghost"), -1);
  EXPECT_TRUE(quota_.OverQuotaUsers().empty());
  EXPECT_TRUE(launcher_.Calls().empty());
  EXPECT_EQ(Events(store::kEventQuotaExceeded), 0);
  EXPECT_EQ(dLocal_.OwnerCount(), 0);  // the check creates no row
}

TEST_F(QuotaCheckTest, AFailingUsageQueryCountsAThousand) {
  Group("Staff", Q(0, 0, 100, 1));
  Job(User("ann"), 1, D(2024, 3, 12));
  User("bob");
  Own("bob", Q(0, 16, 0, 1), O({.money = true}), M(10));
  std::string error;
  // Renaming Jobs from a second connection makes both usage queries fail.
  auto other = store::Connection::Open(dir_ / "db.sqlite", store::OpenMode::kReadWrite, error);
  ASSERT_TRUE(other && other->Exec("ALTER TABLE Jobs RENAME TO JobsAway"));
  // 1000 pages stand in for the failed count, without the 5 job pages: 900 over the 100 limit.
  EXPECT_EQ(Check("ann", 5), 900);
  Money overdraft;
  EXPECT_EQ(quota_.CheckJobQuota(nullptr, "bob", false, laser_, overdraft, 5, 1), 0);
  // A failed money sum stands for 1000 against bob's budget of 10: result 0, overdraft 990.
  EXPECT_EQ(overdraft, M(990));
}

TEST_F(QuotaCheckTest, TheRulesRunOnlyForAnActingCheckOnARunningSession) {
  // A real AnalysePrn session, so Evaluate acts and asks IsRunning.
  monitor::SessionEnvironment env{spooler_, clock_, dLocal_};
  monitor::SessionShared shared;
  monitor::AnalysePrn session(env, shared, "Laser");
  User("ann");
  // Each case breaks one condition the rules need; the exceeded case shows they still run after an
  // exceeded quota.
  const struct {
    const char* name;
    QuotaSettings group;
    bool dontAct;
    bool reinitialising;
    bool running;
    bool runs;
  } cases[] = {
      {"rules apply, no quota", Q(0, 0, 0, 4), false, false, true, true},
      {"rules apply, quota exceeded", Q(0, 8, 0, 4 | 1), false, false, true, true},
      {"dontAct", Q(0, 0, 0, 4), true, false, true, false},
      {"re-initialising", Q(0, 0, 0, 4), false, true, true, false},
      {"session not running", Q(0, 0, 0, 4), false, false, false, false},
      {"rules do not apply", Q(0, 0, 0, 1), false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Group("Staff", c.group);
    // This is the flag the engine's reinitialising callback reads.
    reinitialising_ = c.reinitialising;
    session.Running = c.running;
    rulesRuns_ = 0;
    Money overdraft;
    quota_.CheckJobQuota(&session, "ann", c.dontAct, laser_, overdraft, 1, 1);
    EXPECT_EQ(rulesRuns_, c.runs ? 1 : 0);
  }
  session.Running = false;
}

TEST_F(QuotaCheckTest, TheRecountCountsUsersLimitsAndThoseOverTheirQuota) {
  // ann has 150 against 100; bob owns 500, limited but under; cid's group has no quota; dan spent
  // 2 against a budget of 1. Three count as limited, as dan's money quota has a period.
  Group("Staff", Q(0, 4, 100, 1));
  Group("Free", QuotaSettings());
  Job(User("ann"), 150, D(2024, 3, 12));  // over the group's 100 pages
  Job(User("bob"), 10, D(2024, 3, 12));
  Own("bob", Q(0, 16, 500, 1));  // limited, not over
  User("cid", "Free");            // no quota
  Job(User("dan"), 1, D(2024, 3, 12), M(2));
  Own("dan", Q(0, 16, 0, 1), O({.money = true}), M(1));  // over a money budget
  // dLocal's recount calls the engine's RecountQuotas.
  dLocal_.SetQuotaRecount([this](bool usersOnly) { quota_.RecountQuotas(usersOnly); });

  dLocal_.RecountQuotas(false);
  store::StatusCounters counters = dLocal_.Status().Counters();
  EXPECT_EQ(counters.UserCount, 4);
  EXPECT_EQ(counters.LimitedUserCount, 3);
  EXPECT_EQ(counters.OverQuotaCount, 2);
  EXPECT_EQ(quota_.OverQuotaUsers(), (std::vector<std::string>{"ann", "dan"}));

  // usersOnly clears the list and the limited count and keeps the user count.
  dLocal_.RecountQuotas(true);
  counters = dLocal_.Status().Counters();
  EXPECT_EQ(counters.UserCount, 4);
  EXPECT_EQ(counters.LimitedUserCount, 0);
  EXPECT_EQ(counters.OverQuotaCount, 0);

  // Both spellings make one entry, and the user count is left alone.
  quota_.MarkOverQuota("Ann");
  quota_.MarkOverQuota("ann");
  EXPECT_EQ(quota_.OverQuotaUsers(), std::vector<std::string>{"ann"});
  EXPECT_EQ(dLocal_.Status().Counters().OverQuotaCount, 1);
  EXPECT_EQ(dLocal_.Status().Counters().UserCount, 4);
}

TEST_F(QuotaCheckTest, ChecksFromManyThreadsKeepTheListWhole) {
  // Limit 1 with 5 recorded pages: every user is over in both check kinds.
  Group("Staff", Q(0, 0, 1, 1));
  for (int i = 0; i < 8; ++i) Job(User("user" + std::to_string(i)), 5, D(2024, 3, 12));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Even threads run acting job checks, odd ones CheckUserQuota with dontAct; both mark the list
    // while recounts clear it.
    threads.emplace_back([this, t] {
      for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 8; ++i) {
          Money overdraft;
          if (t % 2 == 0) {
            Check("user" + std::to_string(i), 1);
          } else {
            quota_.CheckUserQuota("user" + std::to_string(i), true, overdraft, 0);
          }
        }
      }
    });
  }
  for (int round = 0; round < 3; ++round) quota_.RecountQuotas(false);
  for (auto& thread : threads) thread.join();
  // A last recount after the join must find all eight over.
  quota_.RecountQuotas(false);
  EXPECT_EQ(quota_.OverQuotaUsers().size(), 8u);
  EXPECT_EQ(dLocal_.Status().Counters().OverQuotaCount, 8);
}

// ---- a real session over the simulated spooler -------------------------------------

class QuotaSessionTest : public testing::NoticesSessionTest {
 protected:
  // The same Wednesday 10:00 as the database tests.
  QuotaSessionTest() : NoticesSessionTest("quota-session", FromAutomationDate(D(2024, 3, 13, 10))) {}

  void SetUp() override {
    NoticesSessionTest::SetUp();
    // No print rules; log lines go to the bed's log so the test can find the quota line.
    quota_ = std::make_unique<QuotaEngine>(
        bed_->DLocal(), *settings_, *notices_, clock_, [] { return false; }, QuotaEngine::ApplyPrintRulesFn{},
        [this](const std::string& line) { bed_->Seen().Log(line); });
    // Each quota request the session raises goes through CheckNewJob and is counted.
    OnQuotaCheck([this](monitor::AnalysePrn& session, const monitor::QuotaCheckRequest& request) {
      quota_->CheckNewJob(session, request);
      ++checks_;
    });
  }

  monitor::AnalysePrn& Start() {
    session_ = bed_->NewSession("Laser");
    session_->SessionIndex = 0;
    EXPECT_TRUE(session_->StartLookup(true));
    return *session_;
  }

  std::unique_ptr<QuotaEngine> quota_;
  std::atomic<int> checks_{0};
};

TEST_F(QuotaSessionTest, AnExceededJobIsPausedOrDeletedAndGetsItsPriority) {
  const struct {
    const char* name;
    int flag;
  } cases[] = {{"pause", QuotaSettings::kPauseFlag}, {"delete", QuotaSettings::kDeleteFlag}};
  store::TdLocal& dLocal = bed_->DLocal();
  ASSERT_TRUE(dLocal.CreateGroup("Staff"));
  monitor::AnalysePrn& session = Start();
  uint32_t jobId = 0;
  int user = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "user" + std::to_string(++user);
    // Priority level 3 and the case's action flag with a limit of 100.
    ASSERT_TRUE(dLocal.UpdateGroup("Staff", "", Q(0, c.flag, 100, 1, 3).ToDouble(), 0, 0, -1, {}));
    store::JobRow row;
    row.Owner = dLocal.CreateOwner(name, "", "Staff", "", "");
    row.Printer = session.PrinterID;
    // 95 recorded pages plus the submitted 10 make 105, over 100.
    row.PrintPages = 95;
    row.PrintDateTime = D(2024, 3, 13, 8);
    row.ID_PrnJob = 100000 + user;
    ASSERT_EQ(dLocal.InsertJob(row), store::InsertJobResult::kInserted);

    Submit(c.name, "User=" + name + "\nTotalPages=10\n");
    // The list grows by one user per case once the check has run.
    ASSERT_TRUE(PumpUntil([&] { return quota_->OverQuotaUsers().size() == static_cast<size_t>(user); }));
    // Spooler job ids start at 1 and rise with each submission.
    ++jobId;
    if (c.flag == QuotaSettings::kPauseFlag) {
      ASSERT_TRUE(PumpUntil([&] {
        auto job = SpoolerJob(jobId);
        return job && (job->Status & platform::kJobPaused) != 0;
      }));
      EXPECT_EQ(SpoolerJob(jobId)->Priority, 40u);  // level 3 x 10 + 10
      EXPECT_EQ(SpoolerJob(jobId)->PagesPrinted, 0u);
      // the paused job stays; let it go so the next case starts from an empty queue
      ASSERT_TRUE(session.ResumeJob(jobId));
    }
    // Wait until the job's record is written, then it must have left the spooler.
    ASSERT_TRUE(PumpUntil([&] { return bed_->Recorder().CountOf(jobId) == 1; }));
    EXPECT_FALSE(SpoolerJob(jobId));
    // a deleted job left before it printed a page
    if (c.flag == QuotaSettings::kDeleteFlag) {
      EXPECT_EQ(bed_->Recorder().Records().back().PagesPrinted(), 0u);
    }
  }
  // One check per submitted job and one event per exceeded job.
  EXPECT_EQ(checks_, 2);
  EXPECT_EQ(bed_->Events(store::kEventQuotaExceeded, session.PrinterID), 2);
  EXPECT_TRUE(bed_->Seen().Logged(" User \"user1\" with exceeded ptint quota printing to Laser - "));
}

}  // namespace
}  // namespace vpas::engine
