// Quotas and print rules end to end: the real server pauses a job over its page quota and deletes one a rule matches.
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/packed_values.h"
#include "tests/server_fixture.h"
#include "tests/support/sim_inbox.h"

namespace vpas::testing {
namespace {

using ::testing::HasSubstr;

constexpr auto kJobTimeout = 15s;

// "Fast" prints at once, so a first job makes its user's Owners row quickly.
// "Laser" starts paused: nothing on it prints until ReleaseLaser, so a job that
// leaves it before then was deleted, and one that stays after it was paused
// itself; no assertion depends on how fast the server reacts.
class QuotaRulesTest : public ServerTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(DataDir() + "/sim");
    WritePrinters(/*laserPaused=*/true);
  }

  // Replaces printers.ini whole, so the spooler never reads half a file.
  void WritePrinters(bool laserPaused) {
    WriteFileText(dir_ / "printers.ini",
                  "[Fast]\nPort=LPT1:\nStartDelay=0\nSecondsPerPage=0.01\n"
                  "[Laser]\nPort=IP_127.0.0.1\nStartDelay=0\nSecondsPerPage=0.01\nStatus=" +
                      std::to_string(laserPaused ? 1 : 0) + "\n");
    std::filesystem::rename(dir_ / "printers.ini", DataDir() + "/sim/printers.ini");
  }

  void ReleaseLaser() { WritePrinters(false); }

  void Submit(const std::string& queue, const std::string& name, const std::string& user,
              const std::string& document, int pages) {
    DropInboxJob(DataDir() + "/sim/inbox/" + queue, dir_.path(), name + ".prn", std::string(2048, 'x'),
                 "[Job]\nUser=" + user + "\nMachine=PC1\nDocument=" + document +
                     "\nTotalPages=" + std::to_string(pages) + "\n");
  }

  std::string Db() const { return DataDir() + "/db.sqlite"; }

  int JobRows(const std::string& document) {
    return CountRows(Db(), "select count(*) from Jobs where Document = '" + document + "'");
  }

  bool WaitForJobRow(const std::string& document) {
    return WaitFor([&] { return JobRows(document) >= 1; }, kJobTimeout);
  }

  int PrinterId(const std::string& name) {
    return CountRows(Db(), "select ID_Printer from Printers where PrinterName = '" + name + "'");
  }

  int PrinterEvents(int code, int printerId) {
    return CountRows(Db(), "select count(*) from PrintEvents where MessageID = " + std::to_string(code) +
                               " and PrinterID = " + std::to_string(printerId));
  }

  // Jobs the simulated spooler still holds: each keeps its .SPL file until it leaves the queue.
  int QueuedSpoolFiles() {
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(DataDir() + "/sim/spool", error)) {
      if (entry.path().extension() == ".SPL") ++count;
    }
    return count;
  }

  // Prints one page for the user so that its Owners row exists.
  void MakeOwner(const std::string& user) {
    Submit("Fast", "first-" + user, user, "First page of " + user, 1);
    ASSERT_TRUE(WaitForJobRow("First page of " + user)) << "no Jobs row for " << user << "'s first job";
    ASSERT_EQ(CountRows(Db(), "select count(*) from Owners where OwnerName = '" + user + "'"), 1);
  }

  void SetOwnerQuotaSettings(const std::string& user, const QuotaSettings& settings) {
    ASSERT_EQ(Execute(Db(), "update Owners set Properties = ? where OwnerName = ?",
                      {settings.ToDouble(), user}),
              1);
  }

  std::string ServerLog() { return ReadFileText(DataDir() + "/vpas.log"); }

  // Occurrences of a text in the server log.
  int LogCount(const std::string& text) {
    const std::string log = ServerLog();
    int count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  // Two rules for ann's jobs: "No secrets" (position 1) deletes a job whose
  // title holds "secret"; "Every job" (position 2) does nothing and fires for
  // every job, which tells when the rules looked at a job. The rule count is
  // read at start, so they are stored while the server is down; it is running
  // again when this returns.
  void StartWithRules(std::unique_ptr<ChildProcess>& server) {
    StartAndWaitReady(server);
    ASSERT_NO_FATAL_FAILURE(MakeOwner("ann"));
    ShutDown(*server);

    const struct {
      const char* name;
      RuleCondition condition;
      RuleActionKind action;
      const char* keywords;
    } rules[] = {{"No secrets", RuleCondition::kKeyword, RuleActionKind::kDelete, "secret"},
                 {"Every job", RuleCondition::kPages, RuleActionKind::kNothing, ""}};
    std::int64_t position = 0;
    for (const auto& rule : rules) {
      RuleDefinition definition;
      definition.SetCondition(rule.condition);
      definition.SetRuleAction(rule.action);
      definition.SetEnabled(true);
      ASSERT_EQ(Execute(Db(),
                        "insert into Rules (RuleName, RuleDescr, Properties, RulePos, Keywords, Extentions, "
                        "NotifyMsg) values (?, '', ?, ?, ?, '', 'Secrets stay on screen.')",
                        {std::string(rule.name), definition.ToDouble(), ++position, std::string(rule.keywords)}),
                1);
    }
    QuotaSettings settings;
    settings.SetApplyRules(true);
    ASSERT_NO_FATAL_FAILURE(SetOwnerQuotaSettings("ann", settings));
    // a new printer (1) has no rule bits of its own and follows its group, whose new mask (0) selects every rule
    ASSERT_EQ(QueryText(Db(), "select Properties from Printers where PrinterName = 'Laser'"), "1");
    ASSERT_EQ(QueryText(Db(), "select g.Properties from PrnGroups g join Printers p on p.IDPrnGroup = "
                              "g.ID_PrnGroup where p.PrinterName = 'Laser'"),
              "0");
    StartAndWaitReady(server);
  }
};

// The check reads the user's row for every new job, so a limit set while the
// server runs holds for the next job. Once the printer runs again, a job queued
// behind the paused one prints and the paused one stays.
TEST_F(QuotaRulesTest, JobOverTheDailyPageQuotaIsPausedAndReported) {
  std::unique_ptr<ChildProcess> server;
  StartAndWaitReady(server);
  ASSERT_NO_FATAL_FAILURE(MakeOwner("ann"));

  QuotaSettings quota;
  quota.SetQuotaFlag(QuotaSettings::kPauseFlag, true);
  quota.SetPageLimit(5);
  quota.SetPeriod(QuotaPeriod::kDaily);
  ASSERT_NO_FATAL_FAILURE(SetOwnerQuotaSettings("ann", quota));

  const int laser = PrinterId("Laser");
  ASSERT_GT(laser, 0);
  // 1 page already printed today + 10 = 11 pages against a limit of 5
  Submit("Laser", "over", "Ann", "Over the limit", 10);
  ASSERT_TRUE(WaitFor([&] { return PrinterEvents(48, laser) >= 1; }, kJobTimeout)) << "no event 48 for Laser";

  Submit("Laser", "after", "bob", "Behind the paused job", 1);
  ReleaseLaser();
  ASSERT_TRUE(WaitForJobRow("Behind the paused job")) << "the queue stands still behind the paused job";
  EXPECT_EQ(JobRows("Over the limit"), 0);
  EXPECT_EQ(QueuedSpoolFiles(), 1) << "the paused job left the queue";

  ShutDown(*server);
  EXPECT_EQ(PrinterEvents(48, laser), 1);
  EXPECT_EQ(CountRows(Db(), "select count(*) from PrintEvents where MessageID = 48 and Type = 2"), 1);
  EXPECT_EQ(JobRows("Over the limit"), 0);
  EXPECT_THAT(ServerLog(), HasSubstr(" User \"Ann\" with exceeded ptint quota printing to Laser - "));
}

// The deleted job leaves the paused queue without printing and is accounted
// like every job that leaves, with the pages it announced; every matching rule
// fires, not only the first. A title without the keyword fires only "Every
// job" and prints once the printer runs.
TEST_F(QuotaRulesTest, KeywordRuleDeletesTheJobAndReportsIt) {
  std::unique_ptr<ChildProcess> server;
  ASSERT_NO_FATAL_FAILURE(StartWithRules(server));
  const int laser = PrinterId("Laser");
  ASSERT_GT(laser, 0);

  Submit("Laser", "menu", "ann", "Lunch menu", 1);
  ASSERT_TRUE(WaitFor([&] { return PrinterEvents(39, laser) >= 1; }, kJobTimeout)) << "the menu was not looked at";
  Submit("Laser", "plan", "ann", "Top secret plan", 4);
  ASSERT_TRUE(WaitFor([&] { return PrinterEvents(39, laser) >= 3; }, kJobTimeout)) << "both rules fire for the plan";
  ASSERT_TRUE(WaitForJobRow("Top secret plan")) << "the deleted job was not accounted";
  EXPECT_EQ(QueuedSpoolFiles(), 1) << "the plan stayed in the queue or the menu left it";

  ReleaseLaser();
  ASSERT_TRUE(WaitForJobRow("Lunch menu")) << "the menu was deleted or held";
  ShutDown(*server);

  EXPECT_EQ(PrinterEvents(39, laser), 3);
  EXPECT_EQ(CountRows(Db(), "select count(*) from PrintEvents where MessageID = 39 and Type = 2"), 3);
  EXPECT_EQ(JobRows("Top secret plan"), 1);
  EXPECT_EQ(QueryText(Db(), "select PrintPages from Jobs where Document = 'Top secret plan'"), "4");
  EXPECT_EQ(LogCount("Print Rule \"No secrets\" was activated for printer Laser - "), 1);
  EXPECT_EQ(LogCount("Print Rule \"Every job\" was activated for printer Laser - "), 2);
}

// Disabled: a job deleted on first sight leaves before the spool dispatcher
// paired it with its file, so its registration stays until it expires (13 s);
// the next job that lands in the same session slot meanwhile is refused by
// RegisterJob, and a refused registration skips the quota check and the rules
// for that job (AnalysePrn::JobItem / NotificationRound). Enable it once every
// job that leaves withdraws its registration, paired or not.
TEST_F(QuotaRulesTest, JobAfterADeletedOneIsCheckedToo) {
  std::unique_ptr<ChildProcess> server;
  ASSERT_NO_FATAL_FAILURE(StartWithRules(server));
  const int laser = PrinterId("Laser");
  ASSERT_GT(laser, 0);

  Submit("Laser", "plan", "ann", "Top secret plan", 4);
  ASSERT_TRUE(WaitFor([&] { return PrinterEvents(39, laser) >= 2; }, kJobTimeout));
  ASSERT_TRUE(WaitForJobRow("Top secret plan"));
  // the queue is empty again, so this job takes the deleted one's slot
  Submit("Laser", "menu", "ann", "Lunch menu", 1);
  EXPECT_TRUE(WaitFor([&] { return PrinterEvents(39, laser) >= 3; }, 5s)) << "the rules never saw the menu";
  ShutDown(*server);
}

}  // namespace
}  // namespace vpas::testing
