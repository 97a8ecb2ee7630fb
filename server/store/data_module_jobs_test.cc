// Tests of the data module's Jobs writer: every field lands in its column, the title is cut, failures write nothing.
#include <gtest/gtest.h>

#include <optional>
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

// Each test opens a fresh database in its own temporary folder. A failed open stops the test in
// `SetUp`.
class DataModuleJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(module_.Open(path_, error)) << error;
  }
  void TearDown() override { module_.Close(); }

  // The statement on a connection of its own, stepped to its first row.
  struct Read {
    // `connection` is declared before `query`, so `query` is destroyed first, while the connection
    // it was prepared on still exists.
    std::unique_ptr<Connection> connection;
    Statement query;
    bool row = false;
  };
  // Reads through a separate reader connection, so only committed rows are seen. `row` stays false
  // when the open fails or the query yields no row.
  Read ReadRow(const std::string& sql) {
    Read read;
    std::string error;
    read.connection = OpenReaderConnection(path_, error);
    if (!read.connection) return read;
    read.query = read.connection->Prepare(sql);
    read.row = read.query.Step() == StepResult::kRow;
    return read;
  }
  // Returns -1 when the count cannot be read, which no expected count in these tests matches.
  int JobCount() {
    Read read = ReadRow("select count(*) from Jobs");
    return read.row ? read.query.ColumnInt(0) : -1;
  }

  vpas::testing::TempDir dir_{"jobs"};
  std::string path_ = dir_ / "db.sqlite";
  platform::ManualClock clock_;
  platform::FakeDirectory directory_;
  platform::EmptySpooler spooler_;
  TdLocal module_{clock_, directory_};
};

// An `ID_PrnJob` of 4000000000 and a `JobSize` of 3000000000 both exceed the signed 32-bit range.
// They check that the 64-bit binds keep them.
TEST_F(DataModuleJobsTest, EveryFieldLandsInItsColumn) {
  JobRow row;
  row.ID_PrnJob = 4000000000;  // a spooler id above the signed 32-bit range
  row.Document = "Quarterly report.pdf";
  row.Owner = 7;
  row.Machine = 3;
  row.Printer = 12;
  row.PrintPages = 42;
  row.PrintDateTime = 45000.75;
  row.JobSize = 3000000000;
  row.Cost = Money::FromUnits(123456);
  row.Copies = 2;
  row.Color = true;
  row.PaperFormat = 9;
  ASSERT_EQ(module_.InsertJob(row), InsertJobResult::kInserted);
  row.Color = false;
  row.Document = "second";
  // `Submitted` now differs from the first write's, so the same printer and job id are accepted as
  // a new job instead of being refused.
  row.Submitted = 20240313120000123;
  ASSERT_EQ(module_.InsertJob(row), InsertJobResult::kInserted);

  Read read = ReadRow(
      "select ID_PrnJob, Document, Owner, Machine, Printer, PrintPages, PrintDateTime, JobSize, Cost, Copies, "
      "Color, PaperFormat, ID_Job from Jobs order by ID_Job");
  ASSERT_TRUE(read.row);
  Statement& q = read.query;
  EXPECT_EQ(q.ColumnInt64(0), 4000000000);
  EXPECT_EQ(q.ColumnText(1), "Quarterly report.pdf");
  EXPECT_EQ(q.ColumnInt(2), 7);
  EXPECT_EQ(q.ColumnInt(3), 3);
  EXPECT_EQ(q.ColumnInt(4), 12);
  EXPECT_EQ(q.ColumnInt(5), 42);
  EXPECT_DOUBLE_EQ(q.ColumnDouble(6), 45000.75);
  EXPECT_EQ(q.ColumnInt64(7), 3000000000);
  // `Cost` is compared after a round trip through a double column.
  EXPECT_EQ(Money::FromDouble(q.ColumnDouble(8)), Money::FromUnits(123456));
  EXPECT_EQ(q.ColumnInt(9), 2);
  EXPECT_EQ(q.ColumnInt(10), 1);
  EXPECT_EQ(q.ColumnInt(11), 9);
  const int firstId = q.ColumnInt(12);
  ASSERT_EQ(q.Step(), StepResult::kRow);
  EXPECT_EQ(q.ColumnText(1), "second");
  EXPECT_EQ(q.ColumnInt(10), 0);
  // The second row's `ID_Job` is larger, which confirms that rows were read in insertion order.
  EXPECT_GT(q.ColumnInt(12), firstId);
}

TEST_F(DataModuleJobsTest, TheTitleIsCutToSixtyFourCharacters) {
  struct Case {
    std::string document;
    std::string stored;
  };
  // Sixty-four of these characters take 128 bytes, yet they are stored whole, and only "tail" is
  // dropped.
  const std::string e = "\xC3\xA9";  // one two-byte character
  std::string sixtyFourAccents;
  for (int i = 0; i < 64; ++i) sixtyFourAccents += e;
  const Case cases[] = {
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'b'), std::string(64, 'b')},
      {sixtyFourAccents + "tail", sixtyFourAccents},
      {"", ""},
  };
  int64_t jobId = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    JobRow row;
    row.Document = c.document;
    // A new `ID_PrnJob` for each case keeps the exactly-once record from refusing a later case,
    // since `Printer` and `Submitted` are the same in all of them.
    row.ID_PrnJob = ++jobId;
    ASSERT_EQ(module_.InsertJob(row), InsertJobResult::kInserted);
    Read read = ReadRow("select Document from Jobs order by ID_Job desc limit 1");
    ASSERT_TRUE(read.row);
    EXPECT_EQ(read.query.ColumnText(0), c.stored);
  }
}

// Writes grouped into one transaction become visible together at its commit,
// and the exactly-once record still refuses a job written twice in the group.
TEST_F(DataModuleJobsTest, JobsWrittenInOneTransactionAppearTogetherAndOnce) {
  std::vector<InsertJobResult> results;
  int seenDuringGroup = -1;
  const bool committed = module_.InOneTransaction([&] {
    // Id 2 appears twice with the same `Submitted` value, so the fourth write is expected to be
    // refused.
    for (const std::int64_t id : {1, 2, 3, 2}) {
      JobRow row;
      row.ID_PrnJob = id;
      row.Printer = 5;
      row.Submitted = 20240313120000000 + id;
      row.Document = "job " + std::to_string(id);
      results.push_back(module_.InsertJob(row));
    }
    // This count is taken on another connection while the immediate transaction is still open, so
    // it sees none of the three uncommitted rows.
    seenDuringGroup = JobCount();
  });
  EXPECT_TRUE(committed);
  EXPECT_EQ(seenDuringGroup, 0);
  EXPECT_EQ(results, (std::vector<InsertJobResult>{InsertJobResult::kInserted, InsertJobResult::kInserted,
                                                     InsertJobResult::kInserted, InsertJobResult::kAlreadyAccounted}));
  EXPECT_EQ(JobCount(), 3);
  EXPECT_EQ(module_.IsJobAccounted(5, 2, 20240313120000002), std::optional<bool>(true));
  // each record points at its own row, and the refused write left no trace in the totals
  Read linked = ReadRow(
      "select count(*) from AccountedJobs a join Jobs j on j.ID_Job = a.ID_Job and j.ID_PrnJob = a.ID_PrnJob");
  ASSERT_TRUE(linked.row);
  EXPECT_EQ(linked.query.ColumnInt64(0), 3);
  // The totals sum to 3 and not 4, so the refused write left nothing behind that counts as a job.
  Read totals = ReadRow("select sum(Jobs) from JobMonthPrinter");
  ASSERT_TRUE(totals.row);
  EXPECT_EQ(totals.query.ColumnInt64(0), 3);
}

// `InsertJob` on a closed module returns `kFailed`, and after reopening the file holds no jobs.
TEST_F(DataModuleJobsTest, AClosedDatabaseWritesNothing) {
  module_.Close();
  JobRow row;
  row.Document = "lost";
  EXPECT_EQ(module_.InsertJob(row), InsertJobResult::kFailed);
  std::string error;
  ASSERT_TRUE(module_.Open(path_, error)) << error;
  EXPECT_EQ(JobCount(), 0);
}

}  // namespace
}  // namespace vpas::store
