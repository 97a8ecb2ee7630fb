// The job summary tables: exact after inserts, deletes and updates of Jobs, and filled when an older database is opened.
#include "server/store/job_summaries.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "server/store/schema.h"
#include "tests/support/temp_dir.h"

namespace vpas::store {
namespace {

using Totals = std::map<std::vector<std::string>, std::tuple<std::int64_t, double, std::int64_t>>;

// A table's rows keyed by its key columns, as text so that a NULL key shows.
Totals Read(Connection& db, const std::string& select, int keys) {
  Totals totals;
  Statement rows = db.Prepare(select);
  EXPECT_TRUE(rows.valid()) << db.error();
  while (rows.Step() == StepResult::kRow) {
    std::vector<std::string> key;
    for (int i = 0; i < keys; ++i) key.push_back(rows.ColumnText(i));
    totals[key] = {rows.ColumnInt64(keys), rows.ColumnDouble(keys + 1), rows.ColumnInt64(keys + 2)};
  }
  return totals;
}

// Each summary beside the same totals computed from Jobs by a statement of
// the test's own; a key without jobs must have no row at all.
void ExpectSummariesMatchJobs(Connection& db) {
  const std::string noKey = "-9223372036854775807 - 1";
  const std::string day = "coalesce(CAST(floor(PrintDateTime) AS INTEGER), " + noKey + ")";
  // The first of the month by the calendar functions: the day as a date text.
  const std::string month =
      "coalesce(CAST(julianday(date(floor(PrintDateTime) + 2415019, 'start of month')) - 2415018.5 AS INTEGER), " +
      noKey + ")";
  const std::string sums =
      "count(*), total(PrintPages), sum(CAST(round(min(max(coalesce(Cost, 0), -1e12), 1e12) * 10000) AS INTEGER)) "
      "FROM Jobs GROUP BY 1, 2";
  const struct {
    const char* table;
    std::string keys;
  } summaries[] = {
      {"JobDayPrinter", day + ", coalesce(Printer, " + noKey + ")"},
      {"JobMonthPrinter", month + ", coalesce(Printer, " + noKey + ")"},
      {"JobDayMachine", day + ", coalesce(Machine, " + noKey + ")"},
      {"JobMonthMachine", month + ", coalesce(Machine, " + noKey + ")"},
      {"JobMonthOwner", month + ", coalesce(Owner, " + noKey + ")"},
  };
  for (const auto& s : summaries) {
    SCOPED_TRACE(s.table);
    std::string columns;
    Statement info = db.Prepare(std::string("SELECT name FROM pragma_table_info('") + s.table + "') ORDER BY cid");
    while (info.Step() == StepResult::kRow) columns += (columns.empty() ? "" : ", ") + info.ColumnText(0);
    const Totals stored = Read(db, "SELECT " + columns + " FROM " + s.table, 2);
    const Totals expected = Read(db, "SELECT " + s.keys + ", " + sums, 2);
    EXPECT_EQ(stored, expected);
    for (const auto& [key, values] : stored) EXPECT_GT(std::get<0>(values), 0);
  }
}

class JobSummariesTest : public ::testing::Test {
 protected:
  std::unique_ptr<Connection> Open() {
    std::string error;
    auto db = OpenAccountingDatabase(path_, error);
    EXPECT_NE(db, nullptr) << error;
    return db;
  }

  vpas::testing::TempDir dir_{"job-summaries"};
  std::string path_ = dir_ / "db.sqlite";
};

// Jobs with missing values, dates before 1899 and on a day's first instant,
// costs that do not add up in binary; then deletes and updates of every
// summed and keyed column, as the clean-up and a repair make them.
TEST_F(JobSummariesTest, TotalsFollowEveryInsertDeleteAndUpdate) {
  auto db = Open();
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->Exec(
      "INSERT INTO Jobs (Owner, Printer, Machine, PrintPages, PrintDateTime, Cost) VALUES "
      "(1, 1, 1, 3, 46000.25, 0.1), (1, 1, 1, 2, 46000.75, 0.2), (1, 2, 1, 1, 46001.0, 0.3),"
      "(2, 1, 2, 5, 46001.999999, 1.2345), (2, 2, 2, NULL, 46002.5, NULL), (NULL, 1, NULL, 4, NULL, 0.05),"
      "(3, NULL, 1, 7, -1.5, 0.7), (3, 3, 3, 2, -0.25, 0.15), (1, 1, 1, 1, 46000.5, 0.1),"
      // the last instants of 31 January 2026 and the first of 1 February, and of a leap day
      "(2, 2, 1, 3, 46053.9999999999, 0.4), (2, 2, 1, 4, 46054.0, 0.4), (1, 3, 2, 2, 45351.99999999, 0.01),"
      "(1, 3, 2, 2, 45352.0, 0.01), (4, 4, 4, 1, 1.0e10, 0.5),"
      // costs no till holds count as a million million
      "(5, 5, 5, 1, 46010.5, 1.0e300), (5, 5, 5, 1, 46010.5, -1.0e300)"))
      << db->error();
  ExpectSummariesMatchJobs(*db);

  ASSERT_TRUE(db->Exec("DELETE FROM Jobs WHERE PrintDateTime < 46000.6")) << db->error();
  ExpectSummariesMatchJobs(*db);
  ASSERT_TRUE(db->Exec("UPDATE Jobs SET Owner = 4, PrintDateTime = PrintDateTime + 3 WHERE Owner = 2")) << db->error();
  ASSERT_TRUE(db->Exec("UPDATE Jobs SET Cost = 0.3333, PrintPages = 9 WHERE Printer = 1")) << db->error();
  ASSERT_TRUE(db->Exec("UPDATE Jobs SET Printer = NULL, Machine = 5 WHERE PrintDateTime IS NULL")) << db->error();
  ASSERT_TRUE(db->Exec("UPDATE Jobs SET Document = 'only the title' WHERE Owner = 4")) << db->error();
  ExpectSummariesMatchJobs(*db);

  ASSERT_TRUE(db->Exec("DELETE FROM Jobs")) << db->error();
  ExpectSummariesMatchJobs(*db);
  Statement left = db->Prepare(
      "SELECT (SELECT count(*) FROM JobDayPrinter) + (SELECT count(*) FROM JobMonthPrinter) + "
      "(SELECT count(*) FROM JobDayMachine) + (SELECT count(*) FROM JobMonthMachine) + "
      "(SELECT count(*) FROM JobMonthOwner)");
  ASSERT_EQ(left.Step(), StepResult::kRow);
  EXPECT_EQ(left.ColumnInt64(0), 0);
}

// A version-3 database (narrow Jobs indexes, no summaries) keeps its jobs and
// gets the totals of all of them on its first opening.
TEST_F(JobSummariesTest, AVersionThreeDatabaseGainsTheTotalsOfItsJobs) {
  {
    auto db = Open();
    ASSERT_NE(db, nullptr);
    for (const char* table :
         {"JobDayPrinter", "JobMonthPrinter", "JobDayMachine", "JobMonthMachine", "JobMonthOwner"}) {
      for (const char* change : {"Insert", "Delete", "Update"}) {
        ASSERT_TRUE(db->Exec(std::string("DROP TRIGGER TR_") + table + "_" + change)) << db->error();
      }
      ASSERT_TRUE(db->Exec(std::string("DROP TABLE ") + table)) << db->error();
    }
    ASSERT_TRUE(db->Exec(
        "DROP INDEX IX_Jobs_ByOwner; DROP INDEX IX_Jobs_ByPrinter; DROP INDEX IX_Jobs_ByDate; DROP INDEX IX_Jobs_ByPages;"
        "CREATE INDEX IX_Jobs_Owner_PrintDateTime ON Jobs (Owner, PrintDateTime);"
        "CREATE INDEX IX_Jobs_PrintDateTime ON Jobs (PrintDateTime);"
        "CREATE INDEX IX_Jobs_Printer_PrintDateTime ON Jobs (Printer, PrintDateTime);"
        "INSERT INTO Jobs (Owner, Printer, Machine, PrintPages, PrintDateTime, Cost) VALUES "
        "(1, 1, 1, 3, 46000.25, 0.1), (1, 2, 1, 2, 46001.5, 0.2), (2, 1, 2, 4, 46001.75, 0.35);"
        "PRAGMA user_version=3;"))
        << db->error();
  }
  EXPECT_EQ(StoredSchemaVersion(path_), std::optional<int>(3));
  EXPECT_EQ(StoredSchemaVersion(path_ + ".missing"), std::nullopt);
  auto db = Open();
  ASSERT_NE(db, nullptr);
  {
    Statement version = db->Prepare("PRAGMA user_version");
    ASSERT_EQ(version.Step(), StepResult::kRow);
    EXPECT_EQ(version.ColumnInt(0), kSchemaVersion);
    Statement old = db->Prepare("SELECT count(*) FROM sqlite_schema WHERE name LIKE 'IX_Jobs_%PrintDateTime'");
    ASSERT_EQ(old.Step(), StepResult::kRow);
    EXPECT_EQ(old.ColumnInt(0), 0);
  }
  ExpectSummariesMatchJobs(*db);
  ASSERT_TRUE(db->Exec("INSERT INTO Jobs (Owner, Printer, Machine, PrintPages, PrintDateTime, Cost) VALUES "
                       "(2, 2, 2, 1, 46002.0, 0.05)"));
  ExpectSummariesMatchJobs(*db);
  db.reset();
  EXPECT_EQ(StoredSchemaVersion(path_), std::optional<int>(kSchemaVersion));
}

}  // namespace
}  // namespace vpas::store
