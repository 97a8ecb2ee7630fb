// The user, user group, quota list and monitor methods over a real store, with the quota engine behind them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/sim/recording_launcher.h"
#include "platform/sim/recording_mail_sender.h"
#include "server/engine/notifications.h"
#include "server/engine/quota.h"
#include "server/remote/session_methods_test_support.h"
#include "server/store/event_codes.h"
#include "shared/automation_date.h"
#include "shared/packed_values.h"

namespace vpas::remote {
namespace {

using nlohmann::json;

// Queue configuration for the fixture: one queue, Laser, on a loopback IP port.
constexpr const char* kQueues = "[Laser]\nPort=IP_127.0.0.1\n";
// Beyond 32 bits, as the packed quota values usually are.
constexpr std::int64_t kWideSettings = 150400000000;
// Also past 32 bits, so any narrowing on the wire would fail the round trip below.
constexpr std::int64_t kWideOptions = 1000000000080;
// OverCost when there is no overdraft; OverLoadLimit writes kNoOverdraft there before asking the
// engine.
constexpr std::int64_t kNoOverCost = -10000;  // -1.0000 in ten-thousandths

// A session over a real store whose quota recounts run through a real QuotaEngine, with the
// launcher and mail sender recording instead of acting.
class UserMethodsTest : public testing::SessionMethodsTest {
 protected:
  UserMethodsTest() : SessionMethodsTest("remote-users", kQueues) {}

  // The base SetUp runs first because it creates the store, settings and services that everything
  // below uses.
  void SetUp() override {
    SessionMethodsTest::SetUp();
    // The notifications need the recording launcher and mail sender, so pop-ups can be counted
    // through launcher_.
    notices_ = std::make_unique<engine::Notifications>(settings_, bed_->DLocal(), launcher_, mail_, clock_,
                                                       [](const std::string&) {});
    quotas_ = std::make_unique<engine::QuotaEngine>(bed_->DLocal(), settings_, *notices_, clock_,
                                                    [] { return false; }, engine::QuotaEngine::ApplyPrintRulesFn{},
                                                    [](const std::string&) {});
    // Store changes that call for a recount now reach the quota engine, as the server wires it.
    bed_->DLocal().SetQuotaRecount([this](bool usersOnly) { quotas_->RecountQuotas(usersOnly); });
    // Gives OverLoadLimit an engine; the last test clears it to take the failure path.
    services_->quotas = quotas_.get();
  }
  void TearDown() override {
    // The recount hook captures this, so it is removed before the base tears the store down.
    bed_->DLocal().SetQuotaRecount({});
    connection_.reset();
    SessionMethodsTest::TearDown();
  }

  store::TdLocal& Store() { return bed_->DLocal(); }
  // Creates an owner in Staff unless told otherwise and returns its id; the group must already
  // exist in most tests.
  int User(const std::string& name, const std::string& group = "Staff") {
    return Store().CreateOwner(name, "", group, "", "");
  }
  // Counts every event row, used to prove that a refused call wrote nothing.
  int AllEvents() { return bed_->Rows("select count(*) from PrintEvents"); }
  // A job of the user's recorded an hour ago.
  void Job(int owner, int pages, Money cost = {}) {
    store::JobRow row;
    // Ids rise by one per job, so no two inserts collide.
    row.ID_PrnJob = ++jobs_;
    row.Owner = owner;
    row.Printer = 1;
    row.PrintPages = pages;
    // Automation dates count days, so subtracting 1/24 places the job one hour before the fixture
    // clock's now.
    row.PrintDateTime = ToAutomationDate(clock_.Now()) - 1.0 / 24;
    row.Cost = cost;
    // An ASSERT inside a void helper only leaves Job; the test itself keeps running.
    ASSERT_EQ(Store().InsertJob(row), store::InsertJobResult::kInserted);
  }

  platform::RecordingLauncher launcher_;
  platform::RecordingMailSender mail_;
  std::unique_ptr<engine::Notifications> notices_;
  std::unique_ptr<engine::QuotaEngine> quotas_;
  std::int64_t jobs_ = 0;
};

TEST_F(UserMethodsTest, CountsAndLookUps) {
  ASSERT_TRUE(Store().CreateGroup("Staff"));
  ASSERT_TRUE(Store().CreateGroup("Sales"));
  const int ann = User("ann");
  const int staff = Store().GroupIdByName("Staff");
  const struct {
    const char* method;
    json params;
    json expected;
  } cases[] = {
      {"GetUsrCount", json::array(), 1},
      {"GetUsrGroupsCount", json::array(), 2},
      {"GetUsrGroupName", {0}, "Staff"},  // before the first: the first
      {"GetUsrGroupName", {2}, "Sales"},
      {"GetUsrGroupName", {9}, "Sales"},  // past the end: the last
      {"GetUserGroupID", {"Staff"}, staff},
      {"GetUserGroupID", {"staff"}, -1},  // group names compare as stored
      {"GetUserID", {"ANN", 77}, ann},
      {"GetUserID", {"nobody", 77}, -1},
  };
  // SCOPED_TRACE names the failing case, since each row calls the same expectation.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    EXPECT_EQ(Return(c.method, c.params), c.expected);
  }
  // On a hit GetUserID overwrites the GroupID out argument with the user's group.
  EXPECT_EQ(Ok("GetUserID", {"ANN", 77})["GroupID"], staff);
  // On a miss GroupID keeps the 77 the caller passed in.
  EXPECT_EQ(Ok("GetUserID", {"nobody", 77})["GroupID"], 77);  // left as passed
  // Look-ups never write events.
  EXPECT_EQ(AllEvents(), 0);
}

TEST_F(UserMethodsTest, SettingsCrossTheWireInSixtyFourBits) {
  ASSERT_TRUE(Store().CreateGroup("Staff"));
  User("ann");
  // User fields in wire order after the name, ending with the reset date, list id and credit.
  const json userFields = {"Ann Lee", "second floor", kWideSettings, "ann@example.org", kWideOptions, 46369.5, 7,
                           12500};
  json set = json::array({"ANN"});
  set.insert(set.end(), userFields.begin(), userFields.end());
  // "ANN" finds the stored "ann", and the log line uses the name as passed.
  EXPECT_EQ(Return("SetUserInfo", set), true);
  // The placeholders after the name are the in/out arguments the read overwrites.
  json got = Ok("GetUserInfo", {"ann", "", "", 0, "", 0, 0.0, 0, 0});
  EXPECT_EQ(got["return"], true);
  const char* userNames[] = {"UsrFullName", "UsrDescr",     "UsrProp",      "mail",
                             "UsrAdvProp",  "UsrResetDate", "UsrPrnListID", "UsrCredit"};
  // Each field comes back as written, the wide packed values included.
  for (std::size_t i = 0; i < std::size(userNames); ++i) EXPECT_EQ(got[userNames[i]], userFields[i]) << userNames[i];
  EXPECT_EQ(server_.log, std::vector<std::string>{"ANN - settings has been changed"});
  EXPECT_EQ(bed_->Events(store::kEventUserChanged), 1);

  // SetUsrProperties changes only UsrProp, here one above the value set before.
  EXPECT_EQ(Return("SetUsrProperties", {"ann", kWideSettings + 1}), true);
  EXPECT_EQ(Ok("GetUserInfo", {"ann", "", "", 0, "", 0, 0.0, 0, 0})["UsrProp"], kWideSettings + 1);

  const json groupFields = {kWideSettings, "staff@example.org", kWideOptions, 46369.25, 3, 990000};
  json setGroup = json::array({"Staff"});
  setGroup.insert(setGroup.end(), groupFields.begin(), groupFields.end());
  EXPECT_EQ(Return("SetUserGroupInfo", setGroup), true);
  json gotGroup = Ok("GetUserGroupInfo", {"Staff", 0, "", 0, 0.0, 0, 0});
  const char* groupNames[] = {"GroupProperties", "mail", "GroupAdvProp", "GroupResetDate", "PrnListID", "GrpCredit"};
  for (std::size_t i = 0; i < std::size(groupNames); ++i) {
    EXPECT_EQ(gotGroup[groupNames[i]], groupFields[i]) << groupNames[i];
  }
  EXPECT_EQ(bed_->Events(store::kEventGroupChanged), 1);
  EXPECT_EQ(server_.log.back(), "Staff - settings has been changed");

  // unknown names: false, nothing written, and the reads clear what the console passed in
  const int events = AllEvents();
  set[0] = "nobody";
  EXPECT_EQ(Return("SetUserInfo", set), false);
  EXPECT_EQ(Return("SetUsrProperties", {"nobody", kWideSettings}), false);
  setGroup[0] = "Nobody";
  EXPECT_EQ(Return("SetUserGroupInfo", setGroup), false);
  EXPECT_EQ(AllEvents(), events);
  // Still only the two lines from the successful user and group writes.
  EXPECT_EQ(server_.log.size(), 2u);
  // Passing the filled set array as in arguments proves that a miss resets them all to zero rather
  // than echoing them.
  EXPECT_EQ(Ok("GetUserInfo", set),
            (json{{"return", false}, {"UsrFullName", ""}, {"UsrDescr", ""}, {"UsrProp", 0}, {"mail", ""},
                  {"UsrAdvProp", 0}, {"UsrResetDate", 0.0}, {"UsrPrnListID", 0}, {"UsrCredit", 0}}));
  EXPECT_EQ(Ok("GetUserGroupInfo", setGroup),
            (json{{"return", false}, {"GroupProperties", 0}, {"mail", ""}, {"GroupAdvProp", 0},
                  {"GroupResetDate", 0.0}, {"PrnListID", 0}, {"GrpCredit", 0}}));
  // Settings changes never raise the client update flag; only the group and membership changes in
  // the next test do.
  EXPECT_FALSE(server_.clientUpdate);
}

TEST_F(UserMethodsTest, GroupChangesThatHappenAreLoggedAndReloadTheTrees) {
  ASSERT_TRUE(Store().CreateGroup("Staff"));
  User("ann");
  const struct {
    const char* method;
    json params;
    bool done;
    int event;
    const char* log;
  } steps[] = {
      {"AddUsrGroup", {"Floor 3"}, true, store::kEventUserGroupAdded, "Floor 3 - user group append"},
      {"AddUsrGroup", {"Floor 3"}, false, 0, ""},
      {"RenameUsrGroup", {"Staff", "Floor 3"}, false, 0, ""},  // onto a name another group has
      {"RenameUsrGroup", {"Floor 4", "Nowhere"}, false, 0, ""},
      {"RenameUsrGroup", {"Floor 4", "Floor 3"}, true, store::kEventUserGroupRenamed,
       "Floor 3 - user group renamed to Floor 4"},
      {"ChangeUsrGroup", {"ANN", "Floor 4"}, true, store::kEventUserMoved, "ANN - moved to the group: Floor 4"},
      {"ChangeUsrGroup", {"nobody", "Floor 4"}, false, 0, ""},
      {"DelUsrGroup", {"Floor 4"}, true, store::kEventUserGroupRemoved, "Floor 4 - user group removed"},
      {"DelUsrGroup", {"Floor 4"}, false, 0, ""},
      {"ChangeUsrGroup", {"ann", "Gone"}, true, store::kEventUserMoved, "ann - moved to the group: Gone"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.method) + " " + s.params.dump());
    // Flag and log are reset per step so each row is judged alone.
    server_.clientUpdate = false;
    server_.log.clear();
    const int events = AllEvents();
    // Refused steps carry event 0 and are checked against the total count instead.
    const int before = s.event ? bed_->Events(s.event) : 0;
    EXPECT_EQ(Return(s.method, s.params), s.done);
    EXPECT_EQ(server_.clientUpdate, s.done);
    if (s.done) {
      EXPECT_EQ(server_.log, std::vector<std::string>{s.log});
      EXPECT_EQ(bed_->Events(s.event), before + 1);
    } else {
      EXPECT_TRUE(server_.log.empty());
      EXPECT_EQ(AllEvents(), events);
    }
  }
  // The refused rename onto Floor 3 kept Staff under its original id 1.
  EXPECT_EQ(Store().GroupIdByName("Staff"), 1);  // the refused rename left it alone
  store::OwnerRecord ann;
  ASSERT_TRUE(Store().ReadOwner("ann", ann));
  // ChangeUsrGroup to the unknown "Gone" still succeeds, and the user's group name reads back as
  // kUnknownGroup.
  EXPECT_EQ(ann.GroupName, store::kUnknownGroup);  // made on first use
}

TEST_F(UserMethodsTest, RestrictionListsTakeOneEntryPerOwnerAndPrinterAndNoUnknownNames) {
  ASSERT_TRUE(Store().CreateGroup("Staff"));
  const int ann = User("ann");
  const int bob = User("bob");
  const int staff = Store().GroupIdByName("Staff");
  // Bob and Staff start on printer 5, so the table can hit duplicates for the group and leave bob
  // untouched.
  ASSERT_EQ(Store().AddOwnerPrinter(5, "bob"), 1);
  ASSERT_EQ(Store().AddGroupPrinter(5, "Staff"), 1);
  const struct {
    const char* method;
    json params;
    json expected;
  } calls[] = {
      {"AddPrnRejListUsr", {5, "ANN"}, 1},
      {"AddPrnRejListUsr", {5, "ann"}, -2},
      {"AddPrnRejListUsr", {6, "ann"}, 1},
      {"AddPrnRejListUsr", {5, "nobody"}, -1},
      {"AddPrnRejListGrp", {5, "Staff"}, -2},
      {"AddPrnRejListGrp", {6, "Staff"}, 1},
      {"AddPrnRejListGrp", {5, "Nobody"}, -1},
      // an unknown name would be -1, which stands in every other kind's rows
      {"DelPrnRejListUsr", {5, "nobody"}, false},
      {"DelPrnRejListGrp", {5, "Nobody"}, false},
      {"DelPrnRejListUsr", {6, "ann"}, true},
      {"DelPrnRejListGrp", {5, "Staff"}, true},
  };
  // Add answers 1 for a new row, -2 for a duplicate owner and printer, -1 for an unknown name; ANN
  // and ann are the same user.
  for (const auto& c : calls) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    EXPECT_EQ(Return(c.method, c.params), c.expected);
  }
  // Ann keeps printer 5 after 6 was removed, and bob's row was never touched.
  EXPECT_EQ(Store().OwnerPrinterList(ann), std::vector<int>{5});
  EXPECT_EQ(Store().OwnerPrinterList(bob), std::vector<int>{5});
  EXPECT_EQ(Store().GroupPrinterList(staff), std::vector<int>{6});
  // Three rows remain: ann on 5, bob on 5, Staff on 6.
  EXPECT_EQ(bed_->Rows("select count(*) from PrnRejectList"), 3);
}

TEST_F(UserMethodsTest, OverLoadLimitAnswersWithoutPopUpsWhileTheRecountWarns) {
  ASSERT_TRUE(Store().CreateGroup("Staff"));
  // each user its own monthly quota, with the warning at 80 per cent
  auto own = [this](const std::string& name, int pageLimit, bool money, Money credit) {
    QuotaSettings settings;
    settings.SetQuotaFlag(QuotaSettings::kLetPrintFlag, true);
    settings.SetPeriod(QuotaPeriod::kMonthly);
    settings.SetPageLimit(pageLimit);
    QuotaOptions options;
    options.SetMoneyQuota(money);
    options.SetWarnEnabled(true);
    options.SetWarnPercent(80);
    ASSERT_TRUE(Store().UpdateOwner(name, "", "", settings.ToDouble(), "", options.ToDouble(), 0, 0, credit));
  };
  // free gets no quota of its own, so its 500 pages are never over.
  const int freeUser = User("free");
  const int pagesUser = User("pages");
  const int moneyUser = User("money");
  const int nearUser = User("near");
  own("pages", 10, false, {});
  own("money", 0, true, Money::FromUnits(10000));
  own("near", 100, false, {});
  // pages is 5 pages over its 10, money 15000 against a credit of 10000 gives OverCost 5000, and
  // near at 85 of 100 is past the warning but not over.
  Job(freeUser, 500);
  Job(pagesUser, 15);
  Job(moneyUser, 1, Money::FromUnits(15000));
  Job(nearUser, 85);

  const struct {
    const char* user;
    int result;
    std::int64_t overCost;
  } cases[] = {
      {"free", 0, kNoOverCost},  {"PAGES", 5, kNoOverCost}, {"money", 0, 5000},
      {"near", 0, kNoOverCost},  {"nobody", 0, kNoOverCost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    // The 123 passed as OverCost is always overwritten, whether or not the user exists.
    json answer = Ok("OverLoadLimit", {c.user, 123});
    EXPECT_EQ(answer["return"], c.result);
    EXPECT_EQ(answer["OverCost"], c.overCost);
  }
  // OverLoadLimit launched no pop-up even for users past their limit or warning.
  EXPECT_TRUE(launcher_.Calls().empty());
  EXPECT_EQ(quotas_->OverQuotaUsers(), (std::vector<std::string>{"pages", "money"}));

  // the recount keeps its warning, and the monitor shows what it counted
  quotas_->RecountQuotas(false);
  const auto popups = launcher_.Calls();
  ASSERT_EQ(popups.size(), 1u);
  EXPECT_EQ(popups[0].argv.back(), "near");
  // Four users, two over and three with a limit of their own: pages, money and near.
  EXPECT_EQ(Ok("VPASUsrMonitor", {0, 0, 0}), (json{{"AllUsers", 4}, {"OverLimitUsers", 2}, {"WithLimitUsers", 3}}));
}

TEST_F(UserMethodsTest, MonitorsDomainAndTheScansLeftUnanswered) {
  // Three users over their limit… the arguments land as AllUsers 7, WithLimitUsers 3 and
  // OverLimitUsers 2, a different order from the wire fields.
  Store().Status().SetQuotaCounts(7, 3, 2);
  EXPECT_EQ(Ok("VPASUsrMonitor", {0, 0, 0}), (json{{"AllUsers", 7}, {"OverLimitUsers", 2}, {"WithLimitUsers", 3}}));
  // without watchers (none here) every counter is 0
  EXPECT_EQ(Ok("VPASSrvMonitor", {9, 9, 9}), (json{{"AllServs", 0}, {"AccessServs", 0}, {"UnAccessServs", 0}}));
  // No account domain is set in the test store, so the name is empty.
  EXPECT_EQ(Return("GetDomainName"), "");
  // the quota engine gone: the evaluation's failure
  services_->quotas = nullptr;
  // Without an engine the out argument still holds kNoOverdraft and the answer is -1.
  EXPECT_EQ(Ok("OverLoadLimit", {"ann", 0}), (json{{"return", -1}, {"OverCost", kNoOverCost}}));
  // Neither scan name is in any handler table, so both calls answer kNotImplemented.
  for (const char* scan : {"CancelScanUsers", "CancelScanPrinters"}) {
    EXPECT_EQ(connection_->Call(scan, json::array(), noDataset_).errorCode, wire::kNotImplemented) << scan;
  }
}

}  // namespace
}  // namespace vpas::remote
