// Tests of the accounting database: schema, fixed rows, refusal of foreign files, migrations.

#include "server/store/schema.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vpas::store {
namespace {

namespace fs = std::filesystem;
using vpas::testing::ReadFileText;
using vpas::testing::WriteFileText;

struct Column {
  std::string name;
  std::string type;
};

// A job summary: its two keys, then the job count and the sums.
std::vector<Column> SummaryColumns(const std::string& first, const std::string& second) {
  // Each summary table has five INTEGER columns. For example, SummaryColumns("Day", "Printer")
  // gives Day, Printer, Jobs, Pages, CostUnits.
  return {{first, "INTEGER"}, {second, "INTEGER"}, {"Jobs", "INTEGER"}, {"Pages", "INTEGER"}, {"CostUnits", "INTEGER"}};
}

// Every table and column of the accounting database, in order.
const std::map<std::string, std::vector<Column>>& ExpectedTables() {
  // A function-local static, so the map is built once on first use and shared by every test. The
  // std::map orders tables by name, but each vector keeps its columns in declaration order.
  static const std::map<std::string, std::vector<Column>> kTables = {
      {"Jobs",
       {{"ID_Job", "INTEGER"}, {"ID_PrnJob", "INTEGER"}, {"Document", "TEXT"},
        {"Owner", "INTEGER"}, {"Machine", "INTEGER"}, {"Printer", "INTEGER"},
        {"PrintPages", "INTEGER"}, {"PrintDateTime", "REAL"}, {"JobSize", "INTEGER"},
        {"Cost", "REAL"}, {"Copies", "INTEGER"}, {"Color", "INTEGER"},
        {"PaperFormat", "INTEGER"}}},
      {"Owners",
       {{"ID_Owner", "INTEGER"}, {"OwnerName", "TEXT"}, {"ID_Group", "INTEGER"},
        {"FullName", "TEXT"}, {"Description", "TEXT"}, {"Properties", "REAL"},
        {"e-mail", "TEXT"}, {"AdvProperties", "REAL"}, {"ResetLimit", "REAL"},
        {"Credit", "REAL"}, {"PrnListID", "INTEGER"}}},
      {"Groups",
       {{"ID_Group", "INTEGER"}, {"GroupName", "TEXT"}, {"Properties", "REAL"},
        {"e-mail", "TEXT"}, {"AdvProperties", "REAL"}, {"ResetLimit", "REAL"},
        {"Credit", "REAL"}, {"PrnListID", "INTEGER"}}},
      {"Machines", {{"ID_Machine", "INTEGER"}, {"MachineName", "TEXT"}, {"Properties", "INTEGER"}}},
      {"Printers",
       {{"ID_Printer", "INTEGER"}, {"PrinterName", "TEXT"}, {"IDPrnGroup", "INTEGER"},
        {"Properties", "INTEGER"}, {"IDPrnSrv", "INTEGER"}, {"SupplyDate", "REAL"}}},
      {"PrnGroups",
       {{"ID_PrnGroup", "INTEGER"}, {"PrnGroupName", "TEXT"}, {"Properties", "INTEGER"}}},
      {"PrnServers",
       {{"ID_PrnServer", "INTEGER"}, {"ServerName", "TEXT"}, {"SpoolDir", "TEXT"},
        {"Comment", "TEXT"}}},
      {"PrintEvents",
       {{"ID_Event", "INTEGER"}, {"PrinterID", "INTEGER"}, {"MessageID", "INTEGER"},
        {"DateAndTime", "REAL"}, {"Type", "INTEGER"}}},
      {"AccountedJobs",
       {{"Printer", "INTEGER"}, {"ID_PrnJob", "INTEGER"}, {"Submitted", "INTEGER"}, {"ID_Job", "INTEGER"}}},
      {"SpoolHistory", {{"Printer", "INTEGER"}, {"Position", "INTEGER"}}},
      {"JobDayPrinter", SummaryColumns("Day", "Printer")},
      {"JobMonthPrinter", SummaryColumns("Month", "Printer")},
      {"JobDayMachine", SummaryColumns("Day", "Machine")},
      {"JobMonthMachine", SummaryColumns("Month", "Machine")},
      {"JobMonthOwner", SummaryColumns("Month", "Owner")},
      {"Messages", {{"ID_Message", "INTEGER"}, {"Message", "TEXT"}, {"MsgDesc", "TEXT"}}},
      {"PaperFormats",
       {{"ID_Paper", "INTEGER"}, {"PaperFormat", "TEXT"}, {"PaperSize", "TEXT"},
        {"PaperFormatID", "INTEGER"}}},
      {"CustomPaperCost",
       {{"ID_CustomCost", "INTEGER"}, {"Single", "REAL"}, {"Duplex", "REAL"}, {"Color", "REAL"},
        {"FormatID", "INTEGER"}, {"Properties", "REAL"}, {"ReferenceID", "INTEGER"}}},
      {"Rules",
       {{"ID_Rule", "INTEGER"}, {"RuleName", "TEXT"}, {"RuleDescr", "TEXT"},
        {"Properties", "REAL"}, {"ReferenceID", "INTEGER"}, {"ActionID", "INTEGER"},
        {"RulePos", "INTEGER"}, {"Keywords", "TEXT"}, {"Extentions", "TEXT"},
        {"Comment", "TEXT"}, {"Mail", "TEXT"}, {"Computer", "TEXT"}, {"Printer", "TEXT"},
        {"SavePath", "TEXT"}, {"NotifyMsg", "TEXT"}}},
      {"PrnRejectList",
       {{"ID_PrnList", "INTEGER"}, {"PrnListIDUsr", "INTEGER"}, {"PrnListIDGrp", "INTEGER"},
        {"PrnListValue", "INTEGER"}}},
  };
  return kTables;
}

// Event codes the server writes; each needs its Messages row.
const std::vector<int> kEventCodes = {1,  3,  5,  6,  10, 11, 12, 13, 14, 15, 16, 18, 19,
                                      20, 21, 22, 23, 24, 25, 27, 28, 29, 30, 31, 32, 33,
                                      34, 35, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48};

// (ID_Paper, PaperFormatID): the index every price table uses and the paper code of jobs.
const std::vector<std::pair<int, int>> kPaperPairs = {
    {1, 1},   {2, 5},   {3, 9},   {4, 24},  {5, 25},  {6, 26},  {7, 2},   {8, 3},   {9, 4},
    {10, 6},  {11, 7},  {12, 8},  {13, 10}, {14, 11}, {15, 12}, {16, 13}, {17, 14}, {18, 15},
    {19, 16}, {20, 17}, {21, 18}, {22, 19}, {23, 20}, {24, 21}, {25, 22}, {26, 23}, {27, 27},
    {28, 28}, {29, 29}, {30, 30}, {31, 31}, {32, 32}, {33, 33}, {34, 34}, {35, 35}, {36, 36},
    {37, 37}, {38, 38}, {39, 39}, {40, 40}, {41, 41}};

// Lists the names directly inside `dir`, without recursing. A refused open that leaves a -wal,
// -shm or journal file beside the database then shows up as a different set.
std::set<std::string> DirectoryEntries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Expects the query to yield a row and returns its first column as a 64-bit integer. A non-empty
// `text` is bound to ?1, so an empty string can never be bound through this helper. The failure
// message carries the SQL and both the statement's and the connection's error text.
std::int64_t QueryInt(Connection& db, const std::string& sql, const std::string& text = {}) {
  Statement statement = db.Prepare(sql);
  if (!text.empty()) statement.BindText(1, text);
  EXPECT_EQ(statement.Step(), StepResult::kRow) << sql << ": " << statement.error()
                                                << db.error();
  return statement.ColumnInt64(0);
}

// Each test gets its own temporary directory, with the database path db.sqlite inside it.
class SchemaTest : public ::testing::Test {
 protected:
  // Opens or creates the database through the code under test and records a failure unless a
  // connection comes back with an empty error. EXPECT does not stop the test, so callers still
  // ASSERT on the result.
  std::unique_ptr<Connection> OpenNew() {
    std::string error;
    auto db = OpenAccountingDatabase(path_, error);
    EXPECT_NE(db, nullptr) << error;
    EXPECT_EQ(error, "");
    return db;
  }

  // A plain SQLite file made by another program: runs `sql` and closes. With
  // `leave_wal` its committed changes stay in the write-ahead log, as after a
  // crash of that program.
  void MakeSqliteFile(const std::string& sql, bool leave_wal = false) {
    std::string error;
    // Connection::Open is used rather than OpenAccountingDatabase, so the file gets neither the
    // application id nor the schema from the code under test.
    auto db = Connection::Open(path_, OpenMode::kReadWriteCreate, error);
    ASSERT_NE(db, nullptr) << error;
    ASSERT_TRUE(db->Exec(sql)) << db->error();
    if (leave_wal) {
      // This must be set before `db` goes out of scope at the end of this function, because the
      // connection closes there.
      ASSERT_TRUE(db->SetCheckpointOnClose(false));
    }
  }

  // Opening must fail with an error containing `expected`, leaving the file and
  // its directory exactly as they were.
  void ExpectRefusedUntouched(const std::string& expected) {
    // The main file, its log and the directory listing are all read before the call, so any write,
    // truncation or new file made by the refused open is detected.
    const std::string before = ReadFileText(path_);
    const std::string wal_before = ReadFileText(path_ + "-wal");
    const std::set<std::string> entries = DirectoryEntries(dir_.path());
    std::string error;
    EXPECT_EQ(OpenAccountingDatabase(path_, error), nullptr);
    EXPECT_NE(error.find(expected), std::string::npos) << error;
    // The error must name the refused path as well as the reason.
    EXPECT_NE(error.find(path_), std::string::npos) << error;
    // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print the whole file contents in
    // the failure message.
    EXPECT_TRUE(ReadFileText(path_) == before) << "the refused file was changed";
    EXPECT_TRUE(ReadFileText(path_ + "-wal") == wal_before) << "its write-ahead log was changed";
    // A journal, -wal or -shm file created beside the database would make the directory listing
    // differ.
    EXPECT_EQ(DirectoryEntries(dir_.path()), entries);
  }

  // Members initialise in declaration order, and path_ is built from dir_, so dir_ must stay
  // declared first.
  vpas::testing::TempDir dir_{"schema"};
  std::string path_ = dir_ / "db.sqlite";
};

// Table names are compared as sets, so their order is free. Columns are compared per table in cid
// order, so a missing, renamed, retyped or reordered column fails.
TEST_F(SchemaTest, NewDatabaseHasEveryTableAndColumn) {
  auto db = OpenNew();
  ASSERT_NE(db, nullptr);

  std::set<std::string> tables;
  // NOT LIKE 'sqlite_%' leaves out internal tables such as sqlite_sequence, which SQLite adds for
  // AUTOINCREMENT keys.
  Statement list = db->Prepare(
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  while (list.Step() == StepResult::kRow) tables.insert(list.ColumnText(0));
  std::set<std::string> expected_tables;
  for (const auto& [name, columns] : ExpectedTables()) expected_tables.insert(name);
  EXPECT_EQ(tables, expected_tables);

  for (const auto& [table, columns] : ExpectedTables()) {
    SCOPED_TRACE(table);
    std::vector<std::string> got;
    std::vector<std::string> want;
    Statement info = db->Prepare("SELECT name, type FROM pragma_table_info(?1) ORDER BY cid");
    info.BindText(1, table);
    while (info.Step() == StepResult::kRow) got.push_back(info.ColumnText(0) + " " + info.ColumnText(1));
    for (const Column& column : columns) want.push_back(column.name + " " + column.type);
    EXPECT_EQ(got, want);
  }
}

// never_reused marks keys that must not repeat after the newest row is deleted. The others take
// max+1, so they can repeat a deleted key.
TEST_F(SchemaTest, AutoKeysAreNeverReusedAndServerKeysFollowTheLastRow) {
  auto db = OpenNew();
  ASSERT_NE(db, nullptr);
  struct Case {
    std::string table;
    std::string key;
    bool never_reused;
  };
  const std::vector<Case> cases = {
      {"Jobs", "ID_Job", true},           {"Owners", "ID_Owner", true},
      {"PrnServers", "ID_PrnServer", true}, {"PrintEvents", "ID_Event", true},
      {"CustomPaperCost", "ID_CustomCost", true}, {"Rules", "ID_Rule", true},
      {"PrnRejectList", "ID_PrnList", true},      {"Groups", "ID_Group", false},
      {"Machines", "ID_Machine", false},          {"Printers", "ID_Printer", false},
      {"PrnGroups", "ID_PrnGroup", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // Double quotes make SQLite read the names as identifiers.
    const std::string table = "\"" + c.table + "\"";
    const std::string key = "\"" + c.key + "\"";
    // DEFAULT VALUES succeeds only if no column of the table is NOT NULL without a default, so
    // this also checks that.
    ASSERT_TRUE(db->Exec("INSERT INTO " + table + " DEFAULT VALUES")) << db->error();
    const std::int64_t last = db->LastInsertRowId();
    // Deleting the newest row is what separates the two kinds of key. Without a kept sequence, the
    // next key falls back to the same number.
    ASSERT_TRUE(db->Exec("DELETE FROM " + table + " WHERE " + key + " = " + std::to_string(last)));
    ASSERT_TRUE(db->Exec("INSERT INTO " + table + " DEFAULT VALUES")) << db->error();
    // Example: if the first insert got 5 and row 5 was deleted, a never-reused key gives 6 and a
    // max+1 key gives 5 again.
    EXPECT_EQ(db->LastInsertRowId(), c.never_reused ? last + 1 : last);
    // A key given on insert is taken as it is (the server's max+1).
    ASSERT_TRUE(db->Exec("INSERT INTO " + table + " (" + key + ") VALUES (500)"))
        << db->error();
  }
}

// The (ID_Paper, PaperFormatID) pairs must equal kPaperPairs in ID_Paper order. Each name and size
// must fit 50 characters, and each size must end in an inch or millimetre unit.
TEST_F(SchemaTest, PaperFormatsHoldTheFixedCodePairs) {
  auto db = OpenNew();
  ASSERT_NE(db, nullptr);
  std::vector<std::pair<int, int>> pairs;
  Statement rows = db->Prepare(
      "SELECT ID_Paper, PaperFormatID, PaperFormat, PaperSize FROM PaperFormats ORDER BY ID_Paper");
  while (rows.Step() == StepResult::kRow) {
    pairs.emplace_back(rows.ColumnInt(0), rows.ColumnInt(1));
    // The trace labels the checks below with the row's ID_Paper.
    SCOPED_TRACE(rows.ColumnInt(0));
    const std::string name = rows.ColumnText(2);
    const std::string size = rows.ColumnText(3);
    EXPECT_FALSE(name.empty());
    EXPECT_LE(name.size(), 50u);
    EXPECT_TRUE(size.ends_with(" in") || size.ends_with(" mm")) << size;
    EXPECT_LE(size.size(), 50u);
  }
  EXPECT_EQ(pairs, kPaperPairs);
}

// Message IDs must equal kEventCodes in order, so an extra or a missing message fails. Each short
// text must fit 30 characters, and its description must be longer but at most 150.
TEST_F(SchemaTest, EveryEventCodeHasItsMessage) {
  auto db = OpenNew();
  ASSERT_NE(db, nullptr);
  std::vector<int> codes;
  // ORDER BY 1 sorts by the first result column, ID_Message.
  Statement rows = db->Prepare("SELECT ID_Message, Message, MsgDesc FROM Messages ORDER BY 1");
  while (rows.Step() == StepResult::kRow) {
    codes.push_back(rows.ColumnInt(0));
    SCOPED_TRACE(rows.ColumnInt(0));
    const std::string message = rows.ColumnText(1);
    const std::string description = rows.ColumnText(2);
    EXPECT_FALSE(message.empty());
    EXPECT_LE(message.size(), 30u) << message;
    EXPECT_GT(description.size(), message.size()) << description;
    EXPECT_LE(description.size(), 150u) << description;
  }
  EXPECT_EQ(codes, kEventCodes);
}

// The default price set must hold one row for each FormatID from 1 to 41, in order. Every row has
// a positive mono price, a colour price at least as high, Duplex 0, and Properties and ReferenceID
// of -1.
TEST_F(SchemaTest, DefaultPriceSetCoversEveryFormat) {
  auto db = OpenNew();
  ASSERT_NE(db, nullptr);
  std::vector<int> formats;
  Statement rows = db->Prepare(
      "SELECT FormatID, Single, Color, Duplex, Properties, ReferenceID FROM CustomPaperCost "
      "ORDER BY FormatID");
  while (rows.Step() == StepResult::kRow) {
    formats.push_back(rows.ColumnInt(0));
    SCOPED_TRACE(rows.ColumnInt(0));
    const double single = rows.ColumnDouble(1);
    const double color = rows.ColumnDouble(2);
    EXPECT_GT(single, 0.0);
    EXPECT_GE(color, single);
    // Money is kept to four decimals; the double must be that amount exactly.
    EXPECT_EQ(std::llround(single * 10000) / 10000.0, single);
    EXPECT_EQ(std::llround(color * 10000) / 10000.0, color);
    EXPECT_EQ(rows.ColumnDouble(3), 0.0);
    EXPECT_EQ(rows.ColumnDouble(4), -1.0);
    EXPECT_EQ(rows.ColumnInt(5), -1);
  }
  // Builds 1..41, the FormatID list a complete default set must produce.
  std::vector<int> all(41);
  for (int i = 0; i < 41; ++i) all[static_cast<std::size_t>(i)] = i + 1;
  EXPECT_EQ(formats, all);

  // The reference prices: a mono Letter or A4 page costs 0.05, colour 0.25.
  for (int format : {1, 3}) {
    SCOPED_TRACE(format);
    Statement price =
        db->Prepare("SELECT Single, Color FROM CustomPaperCost WHERE FormatID = ?1");
    price.BindInt(1, format);
    ASSERT_EQ(price.Step(), StepResult::kRow);
    // These are exact double comparisons, so the stored values must be the very doubles the
    // literals 0.05 and 0.25 denote.
    EXPECT_EQ(price.ColumnDouble(0), 0.05);
    EXPECT_EQ(price.ColumnDouble(1), 0.25);
  }
}

// An index matches when its leading columns equal the expected list in order. For example, an
// index on (Owner, PrintDateTime, Printer) satisfies {"Owner", "PrintDateTime"}. Every matching
// index must be non-unique.
TEST_F(SchemaTest, HotQueriesHaveTheirIndexes) {
  auto db = OpenNew();
  ASSERT_NE(db, nullptr);
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"Jobs", {"Owner", "PrintDateTime"}}, {"Jobs", {"PrintDateTime"}},
      {"Jobs", {"Printer", "PrintDateTime"}}, {"Jobs", {"PrintPages"}}, {"Owners", {"OwnerName"}},
      {"Printers", {"PrinterName"}},         {"Machines", {"MachineName"}},
      {"Groups", {"GroupName"}},             {"PrnGroups", {"PrnGroupName"}},
  };
  for (const auto& [table, columns] : expected) {
    SCOPED_TRACE(table + " " + columns.front());
    bool found = false;
    // "unique" is quoted because UNIQUE is an SQL keyword.
    Statement indexes = db->Prepare("SELECT name, \"unique\" FROM pragma_index_list(?1)");
    indexes.BindText(1, table);
    while (indexes.Step() == StepResult::kRow) {
      std::vector<std::string> indexed;
      Statement info = db->Prepare("SELECT name FROM pragma_index_info(?1) ORDER BY seqno");
      info.BindText(1, indexes.ColumnText(0));
      while (info.Step() == StepResult::kRow) indexed.push_back(info.ColumnText(0));
      // The size check comes first so std::equal never reads past the end of `indexed`.
      if (indexed.size() >= columns.size() && std::equal(columns.begin(), columns.end(), indexed.begin())) {
        found = true;
        EXPECT_EQ(indexes.ColumnInt(1), 0) << "names are unique by use only";
      }
    }
    EXPECT_TRUE(found);
  }
}

// A new file must carry the current schema version and the application id. Foreign-key enforcement
// must be off on the connection, and the journal must be in WAL mode.
TEST_F(SchemaTest, NewDatabaseIsStampedAndInWalMode) {
  auto db = OpenNew();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(QueryInt(*db, "PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(QueryInt(*db, "PRAGMA application_id"), kApplicationId);
  EXPECT_EQ(QueryInt(*db, "PRAGMA foreign_keys"), 0);
  Statement mode = db->Prepare("PRAGMA journal_mode");
  ASSERT_EQ(mode.Step(), StepResult::kRow);
  // SQLite reports the journal mode as lowercase text.
  EXPECT_EQ(mode.ColumnText(0), "wal");
}

// The inner scope closes the creating connection before the reopen. Counts of 41, 41 and the
// event-code count show the fixed rows are not inserted again, and the job row shows the data
// survives.
TEST_F(SchemaTest, ReopeningAddsNothingAndKeepsData) {
  {
    auto db = OpenNew();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->Exec("INSERT INTO Jobs (Document, Cost) VALUES ('report.pdf', 0.15)"));
  }
  // Twice: once alone, once while another connection still holds the file.
  auto first = OpenNew();
  ASSERT_NE(first, nullptr);
  // The second connection is opened while `first` is still open.
  auto second = OpenNew();
  ASSERT_NE(second, nullptr);
  for (Connection* db : {first.get(), second.get()}) {
    EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM PaperFormats"), 41);
    EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM CustomPaperCost"), 41);
    EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM Messages"),
              static_cast<std::int64_t>(kEventCodes.size()));
    EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM Jobs WHERE Document = ?1", "report.pdf"), 1);
  }
}

// Both cases count as new: a zero-byte file, and a database whose file has pages but no schema
// entries left.
TEST_F(SchemaTest, EmptySqliteFilesGetTheSchema) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zero-byte file", ""},
      {"database whose only table was dropped", "CREATE TABLE x (a); DROP TABLE x;"},
  };
  for (const auto& [name, sql] : cases) {
    SCOPED_TRACE(name);
    fs::remove(path_);
    if (sql.empty()) {
      // WriteFileText with an empty string leaves a zero-byte file at path_.
      WriteFileText(path_, "");
    } else {
      MakeSqliteFile(sql);
    }
    auto db = OpenNew();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM PaperFormats"), 41);
    EXPECT_EQ(QueryInt(*db, "PRAGMA user_version"), kSchemaVersion);
  }
}

// Each case must be refused with the accounting-database message, left byte-for-byte as it was,
// and leave db.sqlite alone in the directory.
TEST_F(SchemaTest, FilesThatAreNotDatabasesAreRefusedUntouched) {
  std::string text;
  while (text.size() < 8192) text += "This is a plain text file, not a database at all.\n";
  // The length 16 keeps the terminating null byte of the literal, so the file starts with the full
  // 16-byte SQLite header string.
  std::string header_then_noise("SQLite format 3", 16);
  // 16 header bytes plus 4080 filler bytes make a 4096-byte file.
  header_then_noise += std::string(4080, '\xAB');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"text", text},
      {"a few bytes", "garbage"},
      {"binary", std::string(1000, '\x01') + std::string(3096, '\xFE')},
      {"SQLite header then noise", header_then_noise},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    WriteFileText(path_, bytes);
    // SQLite says "file is not a database" for most, "malformed" for a damaged header.
    const std::string before = ReadFileText(path_);
    std::string error;
    EXPECT_EQ(OpenAccountingDatabase(path_, error), nullptr);
    EXPECT_NE(error.find("is not an accounting database"), std::string::npos) << error;
    EXPECT_TRUE(ReadFileText(path_) == before) << "the refused file was changed";
    // The directory must hold only db.sqlite, so no -wal, -shm or journal file was created.
    EXPECT_EQ(DirectoryEntries(dir_.path()), std::set<std::string>{"db.sqlite"});
  }
  WriteFileText(path_, text);
  // One case is repeated through ExpectRefusedUntouched to check that SQLite's own message and the
  // path also reach the error.
  ExpectRefusedUntouched("file is not a database");
}

TEST_F(SchemaTest, ForeignDatabasesAreRefusedUntouched) {
  struct Case {
    std::string name;
    std::string sql;
    bool leave_wal;
  };
  // A table created in WAL mode. With leave_wal, its rows and its schema entry stay in the -wal
  // file instead of the main file.
  const std::string wal_table =
      "PRAGMA journal_mode=WAL; CREATE TABLE Orders (n); INSERT INTO Orders VALUES (7);";
  const std::vector<Case> cases = {
      {"foreign table",
       "CREATE TABLE Customers (id INTEGER PRIMARY KEY, name TEXT);"
       "INSERT INTO Customers (name) VALUES ('Smith');",
       false},
      {"foreign table named like ours", "CREATE TABLE Jobs (x); INSERT INTO Jobs VALUES (1);",
       false},
      {"foreign table in WAL mode", wal_table, false},
      // The file alone looks empty; its table is only in the log beside it.
      {"foreign table still in the write-ahead log", wal_table, true},
      {"foreign view only", "CREATE VIEW v AS SELECT 1;", false},
      {"another application id without tables", "PRAGMA application_id=1234; VACUUM;", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftover -wal and -shm files from the previous case are removed, so each case starts from
    // its own files only.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path_ + suffix);
    // Each case is a database made by another program: a foreign table, a view, or only a foreign
    // application id.
    MakeSqliteFile(c.sql, c.leave_wal);
    ExpectRefusedUntouched("is not an accounting database");
  }
}

// Each case writes a real accounting database, then overwrites its user_version. Versions above
// kSchemaVersion count as newer; 0 and negative versions count as unknown.
TEST_F(SchemaTest, NewerOrUnknownSchemaVersionsAreRefusedUntouched) {
  struct Case {
    int version;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {kSchemaVersion + 1, "newer than version"},
      {kSchemaVersion + 100, "newer than version"},
      {0, "unknown accounting schema version"},
      {-3, "unknown accounting schema version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    fs::remove(path_);
    // The connection from OpenNew is a temporary destroyed at the end of this statement, so the
    // file is closed before MakeSqliteFile opens it.
    ASSERT_NE(OpenNew(), nullptr);
    MakeSqliteFile("PRAGMA user_version=" + std::to_string(c.version));
    ExpectRefusedUntouched(c.expected);
  }
}

// None of these paths can hold a database. After each refusal, no regular file may exist at the
// path and the error must name it.
TEST_F(SchemaTest, UncreatableLocationsGiveAClearError) {
  // A plain file used as a parent directory, which makes the "directory is a file" path impossible
  // to create.
  const fs::path plain_file = dir_ / "plain";
  WriteFileText(plain_file.string(), "x");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing directory", dir_ / "no/such/db.sqlite"},
      {"directory is a file", (plain_file / "db.sqlite").string()},
      {"directory of the kernel", "/proc/self/vpas-db.sqlite"},
      {"path is a directory", dir_.path()},
  };
  for (const auto& [name, path] : cases) {
    SCOPED_TRACE(name);
    std::string error;
    EXPECT_EQ(OpenAccountingDatabase(path, error), nullptr);
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_FALSE(fs::is_regular_file(path));
  }
}

// Covers three cases: a new file in a read-only directory, an existing read-only file, and an
// existing file whose directory became read-only.
TEST_F(SchemaTest, ReadOnlyPlacesGiveAClearError) {
  ASSERT_NE(OpenNew(), nullptr);
  const fs::path sub = dir_ / "locked";
  fs::create_directory(sub);
  fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  // Some users, such as root, can write despite the permission bits, so the test is skipped when
  // the directory is still writable.
  if (::access(sub.c_str(), W_OK) == 0) GTEST_SKIP() << "permissions do not bind this user";

  std::string error;
  EXPECT_EQ(OpenAccountingDatabase((sub / "db.sqlite").string(), error), nullptr);
  EXPECT_NE(error.find("is not writable"), std::string::npos) << error;

  // An existing database that is itself read-only.
  fs::permissions(path_, fs::perms::owner_read);
  EXPECT_EQ(OpenAccountingDatabase(path_, error), nullptr);
  EXPECT_NE(error.find("the file is read-only"), std::string::npos) << error;
  // Write permission comes back so the next case fails only because of the directory.
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);

  // An existing database whose directory became read-only.
  fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const std::string before = ReadFileText(path_);
  EXPECT_EQ(OpenAccountingDatabase(path_, error), nullptr);
  EXPECT_NE(error.find("is not writable"), std::string::npos) << error;
  // The refused open must leave the file's bytes unchanged.
  EXPECT_TRUE(ReadFileText(path_) == before);
}

// The reader connection can query the database, but both a raw delete and InsertPrintEvent through
// it must fail. Opening a missing path must fail without creating the file.
TEST_F(SchemaTest, ReaderConnectionReadsButNeverWrites) {
  ASSERT_NE(OpenNew(), nullptr);
  std::string error;
  auto reader = OpenReaderConnection(path_, error);
  ASSERT_NE(reader, nullptr) << error;
  EXPECT_EQ(QueryInt(*reader, "SELECT count(*) FROM PaperFormats"), 41);
  EXPECT_FALSE(reader->Exec("DELETE FROM PaperFormats"));
  // The arguments are valid, so only the connection's mode can make the insert fail.
  EXPECT_FALSE(InsertPrintEvent(*reader, 15, -1, 2, 45000.5));

  EXPECT_EQ(OpenReaderConnection(dir_ / "missing.sqlite", error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(fs::exists(dir_ / "missing.sqlite"));
}

// Two events are inserted, and their rows are read back in key order.
TEST_F(SchemaTest, InsertPrintEventAppendsOneRow) {
  auto db = OpenNew();
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(InsertPrintEvent(*db, 15, -1, 2, 45292.75));
  ASSERT_TRUE(InsertPrintEvent(*db, 1, 7, 3, 45292.8));
  Statement rows = db->Prepare(
      "SELECT MessageID, PrinterID, Type, DateAndTime FROM PrintEvents ORDER BY ID_Event");
  ASSERT_EQ(rows.Step(), StepResult::kRow);
  // Columns are read by result-column name here.
  EXPECT_EQ(rows.ColumnInt("MessageID"), 15);
  EXPECT_EQ(rows.ColumnInt("PrinterID"), -1);
  EXPECT_EQ(rows.ColumnInt("Type"), 2);
  EXPECT_EQ(rows.ColumnDouble("DateAndTime"), 45292.75);
  ASSERT_EQ(rows.Step(), StepResult::kRow);
  EXPECT_EQ(rows.ColumnInt("MessageID"), 1);
  EXPECT_EQ(rows.ColumnInt("PrinterID"), 7);
  EXPECT_EQ(rows.ColumnInt("Type"), 3);
  // kDone after the second row proves exactly two rows were appended.
  EXPECT_EQ(rows.Step(), StepResult::kDone);
}

// Test steps: each adds a table named after its target version, or fails.
bool AddTableV2(Connection& db, std::string& error) {
  // On failure, the connection's error text is copied so MigrateSchema can report it.
  if (db.Exec("CREATE TABLE AddedInV2 (a)")) return true;
  error = db.error();
  return false;
}
bool AddTableV3(Connection& db, std::string& error) {
  if (db.Exec("CREATE TABLE AddedInV3 (a)")) return true;
  error = db.error();
  return false;
}
// Changes nothing and fails with a fixed text that the failing case looks for.
bool FailingStep(Connection&, std::string& error) {
  error = "disk on fire";
  return false;
}

// Each case migrates a fresh database marked as version 1 up to 3. Steps listed out of order must
// still run from 1, then 2. A missing or failing step must roll back every step and leave
// user_version at 1.
TEST_F(SchemaTest, MigrationRunsEveryStepOrNone) {
  struct Case {
    std::string name;
    std::vector<MigrationStep> steps;
    bool ok;
    std::string expected_error;
  };
  const std::vector<Case> cases = {
      {"complete chain, any order", {{2, AddTableV3}, {1, AddTableV2}}, true, ""},
      {"missing step", {{1, AddTableV2}}, false, "no migration from accounting schema version 2"},
      {"failing step", {{1, AddTableV2}, {2, FailingStep}}, false, "disk on fire"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    fs::remove(path_ + "-wal");
    fs::remove(path_ + "-shm");
    auto db = OpenNew();
    ASSERT_NE(db, nullptr);
    // Only user_version changes here. The full current schema stays, and the test steps add just
    // their own tables.
    ASSERT_TRUE(db->Exec("PRAGMA user_version=1"));
    std::string error;
    EXPECT_EQ(MigrateSchema(*db, 1, 3, c.steps, error), c.ok);
    // For the success case the expected text is empty, and find("") returns 0, so any error text
    // passes.
    EXPECT_NE(error.find(c.expected_error), std::string::npos) << error;
    EXPECT_EQ(QueryInt(*db, "PRAGMA user_version"), c.ok ? 3 : 1);
    const std::int64_t added = QueryInt(
        *db, "SELECT count(*) FROM sqlite_schema WHERE name LIKE 'AddedInV%'");
    // 2 on success and 0 on failure shows the table added by the first step is rolled back with
    // the rest.
    EXPECT_EQ(added, c.ok ? 2 : 0);
  }
  auto db = OpenNew();
  ASSERT_NE(db, nullptr);
  std::string error;
  // Equal from and to versions with no steps count as success: there is nothing to do.
  EXPECT_TRUE(MigrateSchema(*db, kSchemaVersion, kSchemaVersion, {}, error));
}

// Builds an old-style file by dropping the two tables and setting version 1. Reopening must bring
// it to kSchemaVersion, recreate both tables empty, and keep the job row.
TEST_F(SchemaTest, AVersionOneDatabaseGainsTheExactlyOnceTablesAndKeepsItsJobs) {
  {
    auto db = OpenNew();
    ASSERT_NE(db, nullptr);
    // One Exec call runs all three statements in order.
    ASSERT_TRUE(db->Exec("DROP TABLE AccountedJobs; DROP TABLE SpoolHistory; PRAGMA user_version=1;"));
    ASSERT_TRUE(db->Exec("INSERT INTO Jobs (ID_PrnJob, Document) VALUES (7, 'kept')"));
  }
  std::string error;
  auto db = OpenAccountingDatabase(path_, error);
  ASSERT_NE(db, nullptr) << error;
  EXPECT_EQ(QueryInt(*db, "PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM Jobs WHERE Document = 'kept'"), 1);
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM AccountedJobs"), 0);
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM SpoolHistory"), 0);
}

// Every version from 1 to kSchemaVersion - 1 must have a step in SchemaMigrations.
TEST_F(SchemaTest, ThisProgramHasAStepForEveryOlderVersion) {
  auto db = OpenNew();
  ASSERT_NE(db, nullptr);
  for (int version = 1; version < kSchemaVersion; ++version) {
    SCOPED_TRACE(version);
    bool found = false;
    for (const MigrationStep& step : SchemaMigrations()) found |= step.from_version == version;
    EXPECT_TRUE(found);
  }
  std::string error;
  // The database already has the current schema, so the real steps must also succeed when run over
  // a database that holds their tables.
  EXPECT_TRUE(MigrateSchema(*db, 1, kSchemaVersion, SchemaMigrations(), error)) << error;
}

}  // namespace
}  // namespace vpas::store
