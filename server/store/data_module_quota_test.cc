// Tests of the data module's quota reads: usage sums of a window, quota printer lists, the user list and the recount hook.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/empty_spooler.h"
#include "platform/sim/fake_directory.h"
#include "platform/sim/manual_clock.h"
#include "server/store/data_module.h"
#include "server/store/schema.h"
#include "server/store/sqlite.h"
#include "tests/support/temp_dir.h"

namespace vpas::store {
namespace {

// Each test opens a fresh module on a file in its own temporary directory.
class DataModuleQuotaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(module_.Open(path_, error)) << error;
  }
  void TearDown() override { module_.Close(); }

  // Every job goes to printer 1 and gets the next job id from jobsWritten_. An ASSERT failure here
  // returns from the helper, not from the calling test.
  void AddJob(int owner, int pages, double when, double cost) {
    JobRow row;
    row.Owner = owner;
    row.Printer = 1;
    row.PrintPages = pages;
    row.PrintDateTime = when;
    row.Cost = Money::FromDouble(cost);
    row.ID_PrnJob = ++jobsWritten_;
    ASSERT_EQ(module_.InsertJob(row), InsertJobResult::kInserted);
  }

  // Runs SQL on a connection of its own, as another program would.
  void ExecElsewhere(const std::string& sql) {
    // Uses a second read-write connection, so a table renamed here disappears under the module's
    // own open statements.
    std::string error;
    auto other = Connection::Open(path_, OpenMode::kReadWrite, error);
    ASSERT_TRUE(other) << error;
    ASSERT_TRUE(other->Exec(sql)) << other->error();
  }

  vpas::testing::TempDir dir_{"quota-store"};
  std::int64_t jobsWritten_ = 0;  // spooler job ids of the rows written, each job once
  std::string path_ = dir_ / "db.sqlite";
  platform::ManualClock clock_;
  platform::FakeDirectory directory_;
  platform::EmptySpooler spooler_;
  TdLocal module_{clock_, directory_};
};

// The window includes both ends. For owner 1 over 100.25 to 101.0, the jobs with 3, 4 and 5 pages
// count, giving 12 pages, and 0.15 + 0.2 + 0.25 = 0.6 gives 6000 units (10000 units make 1.0). The
// jobs at 100.0 and 101.5 fall outside.
TEST_F(DataModuleQuotaTest, UsageSumsCountTheOwnersJobsInsideTheWindowBothEndsIncluded) {
  AddJob(1, 3, 100.25, 0.15);
  AddJob(1, 4, 100.5, 0.2);
  AddJob(1, 5, 101.0, 0.25);  // the end itself
  AddJob(1, 7, 101.5, 1.0);   // after the end
  AddJob(1, 9, 100.0, 1.0);   // before the start
  AddJob(2, 11, 100.5, 1.0);  // another owner
  const struct {
    int owner;
    double from;
    double to;
    std::int64_t pages;
    std::int64_t costUnits;
  } cases[] = {
      {1, 100.25, 101.0, 12, 6000},
      {1, 100.3, 100.9, 4, 2000},
      {2, 0, 200, 11, 10000},
      {3, 0, 200, 0, 0},  // no jobs: zero, not a failure
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner);
    EXPECT_EQ(module_.CountRes(c.owner, c.from, c.to), c.pages);
    EXPECT_EQ(module_.CountResCurr(c.owner, c.from, c.to), Money::FromUnits(c.costUnits));
  }
}

// A failed query must be told apart from zero usage. A vanished Jobs table or a closed module
// gives nullopt, never 0.
TEST_F(DataModuleQuotaTest, AFailingUsageQueryGivesNothingRatherThanZero) {
  AddJob(1, 3, 100.5, 0.15);
  ASSERT_EQ(module_.CountRes(1, 0, 200), 3);
  ExecElsewhere("ALTER TABLE Jobs RENAME TO JobsAway");
  EXPECT_EQ(module_.CountRes(1, 0, 200), std::nullopt);
  EXPECT_EQ(module_.CountResCurr(1, 0, 200), std::nullopt);
  module_.Close();
  EXPECT_EQ(module_.CountRes(1, 0, 200), std::nullopt);
}

TEST_F(DataModuleQuotaTest, TheUsageQueriesUseTheOwnerAndDateIndex) {
  std::string error;
  // The plan is compiled on a separate reader connection. It uses the same statement shape as the
  // module's usage queries, with ? in place of the named parameters.
  auto reader = OpenReaderConnection(path_, error);
  ASSERT_TRUE(reader) << error;
  for (const char* column : {"Sum(PrintPages)", "Sum(Cost)"}) {
    SCOPED_TRACE(column);
    Statement plan = reader->Prepare(std::string("EXPLAIN QUERY PLAN Select ") + column +
                                     " From Jobs Where (PrintDateTime>=?) and (PrintDateTime<=?) and (Owner=?);");
    std::string detail;
    while (plan.Step() == StepResult::kRow) detail += plan.ColumnText(3) + "\n";
    EXPECT_NE(detail.find("USING COVERING INDEX IX_Jobs_ByOwner (Owner=? AND PrintDateTime"),
              std::string::npos)
        << detail;
  }
}

TEST_F(DataModuleQuotaTest, PrinterListsHoldTheUsersAndTheGroupsOwnRows) {
  ASSERT_TRUE(module_.CreateGroup("Staff"));
  const int staff = module_.GroupIdByName("Staff");
  ASSERT_GT(module_.CreateOwner("ann", "", "Staff", "", ""), 0);
  int group = -1;
  const int ann = module_.FindOwner("ann", group);
  // Each add returns 1. The list keeps insertion order, 7 then 3, not sorted order.
  ASSERT_EQ(module_.AddOwnerPrinter(7, "ann"), 1);
  ASSERT_EQ(module_.AddOwnerPrinter(3, "ann"), 1);
  ASSERT_EQ(module_.AddGroupPrinter(5, "Staff"), 1);
  EXPECT_EQ(module_.OwnerPrinterList(ann), (std::vector<int>{7, 3}));
  EXPECT_EQ(module_.GroupPrinterList(staff), (std::vector<int>{5}));
  // -1 marks the other kind's rows and must not read them as a list
  EXPECT_EQ(module_.OwnerPrinterList(-1), std::vector<int>{});
  EXPECT_EQ(module_.GroupPrinterList(-1), std::vector<int>{});
  EXPECT_EQ(module_.GroupPrinterList(staff + 1), std::vector<int>{});
  // Once the table is gone, reading a list fails with nullopt rather than returning an empty list.
  ExecElsewhere("ALTER TABLE PrnRejectList RENAME TO Elsewhere");
  EXPECT_EQ(module_.OwnerPrinterList(ann), std::nullopt);
}

TEST_F(DataModuleQuotaTest, OwnerNamesComeInTableOrder) {
  EXPECT_EQ(module_.OwnerNames(), std::vector<std::string>{});
  for (const char* name : {"Zoe", "adam", "Mia"}) ASSERT_GT(module_.CreateOwner(name, "", "", "", ""), 0);
  // Names are stored lower-cased and come back in id order, not alphabetical order.
  EXPECT_EQ(module_.OwnerNames(), (std::vector<std::string>{"zoe", "adam", "mia"}));
}

TEST_F(DataModuleQuotaTest, TheRecountHookRunsWithItsArgumentAndNothingWithoutOne) {
  // With no hook set, RecountQuotas does nothing and does not fail.
  module_.RecountQuotas(false);  // no hook: nothing happens
  std::vector<bool> calls;
  module_.SetQuotaRecount([&](bool usersOnly) { calls.push_back(usersOnly); });
  module_.RecountQuotas(false);
  module_.RecountQuotas(true);
  EXPECT_EQ(calls, (std::vector<bool>{false, true}));
  // Setting an empty function removes the hook, so the next recount records no call.
  module_.SetQuotaRecount({});
  module_.RecountQuotas(false);
  EXPECT_EQ(calls.size(), 2u);
}

}  // namespace
}  // namespace vpas::store
