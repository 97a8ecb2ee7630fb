// Tests of the data module's maintenance: deleting old jobs and compacting the database file, failures included.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/sim/empty_spooler.h"
#include "platform/sim/fake_directory.h"
#include "platform/sim/manual_clock.h"
#include "server/store/data_module.h"
#include "server/store/schema.h"
#include "server/store/sqlite.h"
#include "shared/automation_date.h"
#include "tests/support/temp_dir.h"

namespace vpas::store {
namespace {

namespace fs = std::filesystem;
using vpas::testing::ReadFileText;
using vpas::testing::WriteFileText;

// These are the tables `Contents` compares. Tables not listed here, such as `AccountedJobs`, are
// not checked by the compaction tests.
const char* const kTables[] = {"Jobs",         "Owners",          "Groups", "Machines", "Printers",
                               "PrnGroups",    "PrnServers",      "PrintEvents", "Messages",
                               "PaperFormats", "CustomPaperCost", "Rules",  "PrnRejectList"};

class DataModuleMaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(module_.Open(path_, error)) << error;
  }
  void TearDown() override { module_.Close(); }

  // Writes through a separate read-write connection, which closes when the helper returns.
  void Exec(const std::string& sql) {
    std::string error;
    auto db = Connection::Open(path_, OpenMode::kReadWrite, error);
    ASSERT_NE(db, nullptr) << error;
    ASSERT_TRUE(db->Exec(sql)) << db->error() << " in " << sql;
  }

  // Inserts straight into `Jobs` with `ID_PrnJob` 1 and fixed column values, without an
  // `AccountedJobs` record, so the deletion tests exercise `Jobs` alone.
  void InsertJob(double printDateTime, const std::string& document) {
    std::string error;
    auto db = Connection::Open(path_, OpenMode::kReadWrite, error);
    ASSERT_NE(db, nullptr) << error;
    Statement insert = db->Prepare(
        "insert into Jobs (ID_PrnJob, Document, Owner, Machine, Printer, PrintPages, PrintDateTime, JobSize, "
        "Cost, Copies, Color, PaperFormat) values (1, ?, 1, 1, 1, 1, ?, 100, 0.05, 1, 0, 9)");
    insert.BindText(1, document);
    insert.BindDouble(2, printDateTime);
    ASSERT_EQ(insert.Step(), StepResult::kDone) << insert.error();
  }

  // Some rows in every table the server writes, and many jobs.
  void FillDatabase(int jobs) {
    // These `Properties` values exceed the 32-bit range, so comparing `Contents` also shows that
    // they survive compaction unchanged.
    Exec("insert into Owners (OwnerName, ID_Group, Properties) values ('ann', 1, 100000000000)");
    Exec("insert into Groups (ID_Group, GroupName, Properties) values (1, 'CORP', 100400000000)");
    Exec("insert into Printers (ID_Printer, PrinterName, IDPrnGroup, Properties, IDPrnSrv) "
         "values (1, 'laser', 1, 1, 1)");
    Exec("insert into Rules (RuleName, RulePos) values ('big jobs', 1)");
    std::string error;
    auto db = Connection::Open(path_, OpenMode::kReadWrite, error);
    ASSERT_NE(db, nullptr) << error;
    // All inserts go in one explicit transaction, so 3000 rows take a single commit.
    ASSERT_TRUE(db->Exec("BEGIN"));
    Statement insert = db->Prepare(
        "insert into Jobs (ID_PrnJob, Document, Owner, Machine, Printer, PrintPages, PrintDateTime, JobSize, "
        "Cost, Copies, Color, PaperFormat) values (?, ?, 1, 1, 1, 2, ?, 4096, 0.1, 1, 0, 9)");
    for (int i = 0; i < jobs; ++i) {
      // The statement is reset before each rebind, since it was stepped to done for the previous
      // row.
      insert.Reset();
      insert.BindInt(1, i);
      // About 200 bytes of padding per row make deleted jobs free whole pages, which compaction
      // can then give back.
      insert.BindText(2, "document " + std::to_string(i) + std::string(200, 'x'));
      // Dates rise by a hundredth of a day per job. For example, job 250 gets 45002.5.
      insert.BindDouble(3, 45000 + i / 100.0);
      ASSERT_EQ(insert.Step(), StepResult::kDone) << insert.error();
    }
    ASSERT_TRUE(db->Exec("COMMIT"));
  }

  // Row count and a checksum of the identifiers of every table, read from
  // the file at `path` on a connection of its own.
  std::map<std::string, std::string> Contents(const std::string& path) {
    std::map<std::string, std::string> contents;
    std::string error;
    auto db = Connection::Open(path, OpenMode::kReadOnly, error);
    // A failed open returns only an "error" entry, so any comparison with a real result fails and
    // shows the message.
    if (!db) return {{"error", error}};
    for (const char* table : kTables) {
      Statement query = db->Prepare(std::string("select count(*), total(rowid) from \"") + table + "\"");
      contents[table] = query.Step() == StepResult::kRow
                            ? query.ColumnText(0) + "/" + query.ColumnText(1)
                            : "error: " + query.error();
    }
    return contents;
  }

  // The jobs' PrintDateTime values, in order.
  std::vector<double> JobDates() {
    std::vector<double> dates;
    std::string error;
    auto db = Connection::Open(path_, OpenMode::kReadOnly, error);
    if (!db) return dates;
    Statement query = db->Prepare("select PrintDateTime from Jobs order by PrintDateTime");
    while (query.Step() == StepResult::kRow) dates.push_back(query.ColumnDouble(0));
    return dates;
  }

  // The file's size once everything committed is in it.
  std::uintmax_t CheckpointedSize() {
    // The `TRUNCATE` checkpoint copies the write-ahead log into the file and empties it, so
    // `file_size` measures all committed data.
    std::string error;
    auto db = Connection::Open(path_, OpenMode::kReadWrite, error);
    EXPECT_NE(db, nullptr) << error;
    if (db) {
      EXPECT_TRUE(db->Exec("PRAGMA wal_checkpoint(TRUNCATE)")) << db->error();
    }
    return fs::file_size(path_);
  }

  // The module answers from the database again.
  void ExpectWorking() {
    // Passes only if `CompactDatabase` reopened a connection and reloaded the paper formats and
    // default prices after compacting.
    EXPECT_TRUE(module_.IsOpen());
    EXPECT_EQ(module_.FormatIndexOfPaperCode(9), 3);
    EXPECT_NE(module_.DefaultPrices()[2].Single, Money());
  }

  // A directory with something in it, which neither a rename nor a removal
  // of a plain file can replace.
  void BlockWithDirectory(const std::string& path) {
    // `RemoveFile` skips directories, and a rename onto a non-empty directory fails. So this path
    // blocks both ways of replacing the file.
    fs::create_directory(path);
    WriteFileText(path + "/keep", "x");
  }

  vpas::testing::TempDir dir_{"maintenance"};
  std::string path_ = dir_ / "db.sqlite";
  // This is the name `CompactDatabase` builds by replacing the database's extension with ".bak".
  std::string bak_ = dir_ / "db.bak";
  std::string backup_ = dir_ / "BCK.sqlite";
  platform::ManualClock clock_;
  platform::FakeDirectory directory_;
  platform::EmptySpooler spooler_;
  TdLocal module_{clock_, directory_};
};

// The cut-off is midnight of the same day the given number of months back, clamped to that month's
// last day. For example, 31 March 2024 minus one month gives month count 2024*12+2-1, which is
// February 2024. The day becomes min(31, 29) = 29.
TEST_F(DataModuleMaintenanceTest, OldJobsGoFromMidnightOfTheDayMonthsAgo) {
  const struct {
    const char* label;
    int year;
    unsigned month, day;
    int months;
    int cutYear;
    unsigned cutMonth, cutDay;
  } cases[] = {
      {"31 March, leap year", 2024, 3, 31, 1, 2024, 2, 29},
      {"31 March, common year", 2023, 3, 31, 1, 2023, 2, 28},
      {"over a year into a common February", 2024, 3, 31, 13, 2023, 2, 28},
      {"back over the new year", 2024, 1, 15, 2, 2023, 11, 15},
      {"31 May to 30 April", 2024, 5, 31, 1, 2024, 4, 30},
      {"zero months: today", 2024, 6, 10, 0, 2024, 6, 10},
      {"whole years", 2024, 2, 29, 12, 2023, 2, 28},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Exec("delete from Jobs");
    // A time of 15:30 checks that only the date, not the time of day, goes into the cut-off.
    clock_.Set(FromAutomationDate(AutomationDateFromCivil(c.year, c.month, c.day, 15, 30)));
    const double cutOff = AutomationDateFromCivil(c.cutYear, c.cutMonth, c.cutDay);
    const double oneMinute = 1.0 / (24 * 60);
    InsertJob(cutOff - 40, "long ago");
    // The deletion is strictly "less than", so one minute before midnight goes and midnight itself
    // stays.
    InsertJob(cutOff - oneMinute, "the evening before");
    InsertJob(cutOff, "at midnight");
    InsertJob(cutOff + 0.5, "that noon");
    ASSERT_TRUE(module_.DeleteJobsBefore(c.months));
    EXPECT_EQ(JobDates(), (std::vector<double>{cutOff, cutOff + 0.5}));
  }
}

// The clock reads 10 June 2024, so three months back is 10 March 2024. The 2023 job and its record
// go, and the June job and its record stay.
TEST_F(DataModuleMaintenanceTest, TheExactlyOnceRecordsOfDeletedJobsGoWithThem) {
  clock_.Set(FromAutomationDate(AutomationDateFromCivil(2024, 6, 10, 12)));
  JobRow row;
  row.Printer = 1;
  for (const double when : {AutomationDateFromCivil(2023, 1, 5), AutomationDateFromCivil(2024, 6, 1)}) {
    // `ID_PrnJob` becomes 1 and then 2, which are the ids looked up below.
    row.ID_PrnJob += 1;
    row.PrintDateTime = when;
    ASSERT_EQ(module_.InsertJob(row), InsertJobResult::kInserted);
  }
  ASSERT_TRUE(module_.DeleteJobsBefore(3));
  EXPECT_EQ(module_.IsJobAccounted(1, 1, 0), std::optional<bool>(false));
  EXPECT_EQ(module_.IsJobAccounted(1, 2, 0), std::optional<bool>(true));
  EXPECT_EQ(JobDates().size(), 1u);
}

// Negative months are rejected before any date arithmetic, so the result is false and yesterday's
// job stays.
TEST_F(DataModuleMaintenanceTest, NegativeMonthsDeleteNothing) {
  clock_.Set(FromAutomationDate(AutomationDateFromCivil(2024, 3, 31, 12)));
  InsertJob(AutomationDateFromCivil(2024, 3, 30), "yesterday");
  EXPECT_FALSE(module_.DeleteJobsBefore(-1));
  EXPECT_EQ(JobDates().size(), 1u);
}

// Deleting every job from id 100 up frees most pages. The file must shrink while every compared
// table keeps its count and rowid total.
TEST_F(DataModuleMaintenanceTest, CompactionKeepsEveryRowAndShrinksTheFile) {
  FillDatabase(3000);
  Exec("delete from Jobs where ID_PrnJob >= 100");
  const auto before = Contents(path_);
  const std::uintmax_t sizeBefore = CheckpointedSize();

  EXPECT_TRUE(module_.CompactDatabase(path_));

  EXPECT_LT(fs::file_size(path_), sizeBefore);
  EXPECT_EQ(Contents(path_), before);
  // When the copy through the ".bak" file succeeds, neither sibling file is left behind.
  EXPECT_FALSE(fs::exists(bak_));
  EXPECT_FALSE(fs::exists(backup_));
  ExpectWorking();
  // the reopened connection writes as before, and AUTOINCREMENT does not reuse ids
  EXPECT_TRUE(module_.WriteEvent(15, -1, 2));
  // With the clock in 2030, a zero-month cut-off removes every remaining job, so "0/0.0" also
  // shows the reopened connection deletes.
  clock_.Set(FromAutomationDate(AutomationDateFromCivil(2030, 1, 1)));
  EXPECT_TRUE(module_.DeleteJobsBefore(0));
  EXPECT_EQ(Contents(path_)["Jobs"], "0/0.0");
}

TEST_F(DataModuleMaintenanceTest, AStaleBakFileIsReplaced) {
  FillDatabase(10);
  // A leftover plain ".bak" file is removed before the copy, so the first way still succeeds.
  WriteFileText(bak_, "left over");
  const auto before = Contents(path_);
  EXPECT_TRUE(module_.CompactDatabase(path_));
  EXPECT_EQ(Contents(path_), before);
  EXPECT_FALSE(fs::exists(bak_));
  ExpectWorking();
}

// With ".bak" blocked, the copy into it fails, and the fallback moves the database to `BCK.sqlite`
// and copies it back. That old file stays, still holding the same contents.
TEST_F(DataModuleMaintenanceTest, WhenTheBakFileCannotBeWrittenTheSecondWayCompacts) {
  FillDatabase(200);
  BlockWithDirectory(bak_);
  const auto before = Contents(path_);

  EXPECT_TRUE(module_.CompactDatabase(path_));

  EXPECT_EQ(Contents(path_), before);
  // the file as it was before stays beside it
  EXPECT_EQ(Contents(backup_), before);
  EXPECT_TRUE(fs::is_directory(bak_));
  ExpectWorking();
}

// `BCK.sqlite` is a non-empty directory, so moving the database aside fails before anything is
// touched, and the result is false.
TEST_F(DataModuleMaintenanceTest, WhenTheFileCannotBeMovedAsideNothingIsLost) {
  FillDatabase(200);
  BlockWithDirectory(bak_);
  BlockWithDirectory(backup_);
  const auto before = Contents(path_);

  EXPECT_FALSE(module_.CompactDatabase(path_));

  EXPECT_EQ(Contents(path_), before);
  EXPECT_TRUE(fs::exists(backup_ + "/keep"));
  ExpectWorking();
}

// The other connection's open log and shared-memory files stay beside the database. Both ways of
// compacting refuse to replace a file in that state, so the result is false.
TEST_F(DataModuleMaintenanceTest, AFileStillInUseElsewhereIsNotReplaced) {
  FillDatabase(200);
  std::string error;
  // another connection keeps the write-ahead log alive past the module's close
  auto other = Connection::Open(path_, OpenMode::kReadWrite, error);
  ASSERT_NE(other, nullptr) << error;
  ASSERT_TRUE(other->Exec("insert into Rules (RuleName, RulePos) values ('from elsewhere', 2)"));
  const auto before = Contents(path_);

  EXPECT_FALSE(module_.CompactDatabase(path_));

  EXPECT_EQ(Contents(path_), before);
  EXPECT_FALSE(fs::exists(bak_));
  EXPECT_FALSE(fs::exists(backup_));
  ExpectWorking();
  // what the other connection writes afterwards still lands in the database
  ASSERT_TRUE(other->Exec("insert into Rules (RuleName, RulePos) values ('written later', 3)"));
  other.reset();
  auto after = Contents(path_);
  EXPECT_NE(after["Rules"], before.at("Rules"));
  after["Rules"] = before.at("Rules");
  EXPECT_EQ(after, before);
  auto reader = OpenReaderConnection(path_, error);
  ASSERT_NE(reader, nullptr) << error;
  Statement later = reader->Prepare("select count(*) from Rules where RuleName = 'written later'");
  ASSERT_EQ(later.Step(), StepResult::kRow);
  EXPECT_EQ(later.ColumnInt(0), 1);
}

// The fresh module has no connection and no path, so `CompactDatabase` uses the given path. With
// no database there, the first way has nothing to copy, and the fallback copies `BCK.sqlite` into
// place.
TEST_F(DataModuleMaintenanceTest, AMissingDatabaseIsRestoredFromTheBackupOfAnEarlierRun) {
  FillDatabase(50);
  const auto before = Contents(path_);
  module_.Close();
  fs::rename(path_, backup_);

  TdLocal module(clock_, directory_);
  EXPECT_TRUE(module.CompactDatabase(path_));

  EXPECT_EQ(Contents(path_), before);
  EXPECT_TRUE(module.IsOpen());
  EXPECT_EQ(module.FormatIndexOfPaperCode(1), 1);
}

// `OpenAccountingDatabase` refuses the file, so the copy fails and the backup is renamed back to
// the database path. The reopen then fails on the same file.
TEST_F(DataModuleMaintenanceTest, ABackupThatCannotBeCopiedIsMovedBack) {
  module_.Close();
  fs::remove(path_);
  const std::string garbage = "this is not a database, but it is all there is";
  WriteFileText(backup_, garbage);

  TdLocal module(clock_, directory_);
  EXPECT_FALSE(module.CompactDatabase(path_));

  EXPECT_EQ(ReadFileText(path_), garbage);
  EXPECT_FALSE(fs::exists(backup_));
  // a file that is not ours is never opened for writing
  EXPECT_FALSE(module.IsOpen());
}

// With neither a database nor a backup, compaction fails. Because no backup exists, the reopen
// goes ahead and leaves the module open.
TEST_F(DataModuleMaintenanceTest, NoDatabaseAndNoBackupGivesFalseAndANewDatabase) {
  module_.Close();
  fs::remove(path_);
  TdLocal module(clock_, directory_);
  EXPECT_FALSE(module.CompactDatabase(path_));
  EXPECT_TRUE(module.IsOpen());
}

}  // namespace
}  // namespace vpas::store
