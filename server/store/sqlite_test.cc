// Tests of the SQLite wrapper: binding, stepping, columns, errors and transactions.

#include "server/store/sqlite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/valid_utf8.h"

namespace vpas::store {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh file in its own temporary directory, opened with kReadWriteCreate,
// holding one table: id is the row id, i, r and s take integer, real and text values, and u
// carries the UNIQUE constraint that the failure test trips.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    db_ = Connection::Open(path_, OpenMode::kReadWriteCreate, error);
    ASSERT_NE(db_, nullptr) << error;
    ASSERT_TRUE(db_->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT, "
                          "u TEXT UNIQUE)"))
        << db_->error();
  }

  void TearDown() override { db_.reset(); }

  // Failures here use EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in
  // functions returning void.
  std::int64_t Count(Connection& db, const std::string& sql) {
    Statement statement = db.Prepare(sql);
    EXPECT_EQ(statement.Step(), StepResult::kRow) << statement.error();
    return statement.ColumnInt64(0);
  }

  vpas::testing::TempDir dir_{"sqlite"};
  // path_ is built from dir_, so dir_ must be declared first: members are initialised in
  // declaration order.
  std::string path_ = dir_ / "test.sqlite";
  std::unique_ptr<Connection> db_;
};

// Text that would break hand-built SQL, embedded NUL bytes and the empty string must all come back
// byte for byte, which holds only if values reach SQLite through bindings.
TEST_F(SqliteTest, ValidTextRoundTripsExactly) {
  const std::vector<std::string> texts = {
      "plain",
      "O'Brien",
      "\"; DROP TABLE t; --",
      "'); DELETE FROM t; --",
      std::string("before\0after", 12),
      std::string("\0", 1),
      "",
      "gr\xC3\xBC\xC3\x9F" "e",
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE("text #" + std::to_string(i));
    // Odd entries bind by the name ":s" and even ones by index 1, so both BindText overloads meet
    // most kinds of text.
    const bool by_name = i % 2 == 1;
    Statement insert = db_->Prepare("INSERT INTO t (s) VALUES (:s)");
    ASSERT_TRUE(by_name ? insert.BindText(":s", texts[i]) : insert.BindText(1, texts[i]))
        << insert.error();
    ASSERT_EQ(insert.Step(), StepResult::kDone) << insert.error();
    const std::int64_t id = db_->LastInsertRowId();

    // The length of the BLOB cast counts bytes, so a NUL that cut the text short would show as a
    // shorter length: "before\0after" must measure 12.
    Statement select = db_->Prepare("SELECT s, length(CAST(s AS BLOB)) FROM t WHERE id = ?1");
    select.BindInt64(1, id);
    ASSERT_EQ(select.Step(), StepResult::kRow) << select.error();
    EXPECT_EQ(select.ColumnText(0), texts[i]);
    EXPECT_EQ(select.ColumnInt64(1), static_cast<std::int64_t>(texts[i].size()));
    // The same text also finds its row when bound as a search value.
    Statement find = db_->Prepare("SELECT count(*) FROM t WHERE s = ?");
    find.BindText(1, texts[i]);
    ASSERT_EQ(find.Step(), StepResult::kRow);
    EXPECT_GE(find.ColumnInt(0), 1);
  }
  // Each of the eight texts added exactly one row.
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM t"), static_cast<std::int64_t>(texts.size()));
}

// Spool and job files carry names in whatever encoding their program used;
// the column gets valid UTF-8, each stray byte one U+FFFD.
TEST_F(SqliteTest, TextThatIsNotUtf8IsStoredAsValidUtf8) {
  // The UTF-8 bytes of U+FFFD, the substitute each rejected byte becomes.
  const std::string fffd = "\xEF\xBF\xBD";
  // Each case pairs raw input bytes with what the column must hold afterwards; the "truncated
  // three-byte" case shows a cut sequence of two bytes yielding two replacements, one per byte.
  const struct {
    const char* what;
    std::string bytes;
    std::string stored;
  } cases[] = {
      {"valid multibyte", "\xE2\x82\xAC \xF0\x9F\x98\x80 gr\xC3\xBC\xC3\x9F" "e",
       "\xE2\x82\xAC \xF0\x9F\x98\x80 gr\xC3\xBC\xC3\x9F" "e"},
      {"Latin-1 name", "M\xFCller", "M" + fffd + "ller"},
      {"0x80 alone", "\x80", fffd},
      {"0xFF alone", "\xFF", fffd},
      {"truncated three-byte", "doc\xE2\x82", "doc" + fffd + fffd},
      {"truncated before NUL", std::string("\xC3\0x", 3), fffd + std::string("\0x", 2)},
      {"overlong slash", "..\xC0\xAF..", ".." + fffd + fffd + ".."},
      {"overlong three-byte", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"surrogate half", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    Statement insert = db_->Prepare("INSERT INTO t (s) VALUES (:s)");
    const bool byName = i % 2 == 1;
    ASSERT_TRUE(byName ? insert.BindText(":s", c.bytes) : insert.BindText(1, c.bytes)) << insert.error();
    ASSERT_EQ(insert.Step(), StepResult::kDone) << insert.error();
    const std::int64_t id = db_->LastInsertRowId();

    Statement select = db_->Prepare("SELECT s, CAST(s AS BLOB) FROM t WHERE id = ?");
    select.BindInt64(1, id);
    ASSERT_EQ(select.Step(), StepResult::kRow) << select.error();
    EXPECT_EQ(select.ColumnText(0), c.stored);
    // Reading the column as a BLOB too shows that the repaired bytes are what is stored, not a
    // conversion made on reading.
    EXPECT_EQ(select.ColumnText(1), c.stored);
    EXPECT_TRUE(vpas::testing::IsValidUtf8(select.ColumnText(0)));
    // a look-up by the same raw bytes is repaired alike, so find-or-create finds the row it made
    Statement find = db_->Prepare("SELECT count(*) FROM t WHERE s = ? AND id = ?");
    // Binding the raw bytes again repairs them the same way, and the id pins the row, so the count
    // must be exactly 1.
    find.BindText(1, c.bytes);
    find.BindInt64(2, id);
    ASSERT_EQ(find.Step(), StepResult::kRow) << find.error();
    EXPECT_EQ(find.ColumnInt(0), 1);
  }
}

TEST_F(SqliteTest, FileNameIsBoundByteForByte) {
  // The name ends in bytes that are not valid UTF-8; BindFileName passes them unchanged, so
  // fs::exists with the same bytes finds the copy.
  const std::string target = dir_ / "copy-\xFF\xC3.sqlite";
  ASSERT_TRUE(db_->Exec("INSERT INTO t (s) VALUES ('kept')"));
  Statement vacuum = db_->Prepare("VACUUM INTO ?");
  ASSERT_TRUE(vacuum.BindFileName(1, target)) << vacuum.error();
  ASSERT_EQ(vacuum.Step(), StepResult::kDone) << vacuum.error();
  ASSERT_TRUE(fs::exists(target));

  std::string error;
  // Opening the copy and finding the row shows VACUUM INTO wrote a complete database under that
  // exact name.
  auto copy = Connection::Open(target, OpenMode::kReadOnly, error);
  ASSERT_NE(copy, nullptr) << error;
  EXPECT_EQ(Count(*copy, "SELECT count(*) FROM t WHERE s = 'kept'"), 1);
}

TEST_F(SqliteTest, NumbersAndNullRoundTrip) {
  Statement insert = db_->Prepare("INSERT INTO t (i, r, s) VALUES (:i, :r, :s)");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so reading it back exactly shows the
  // value travelled as a 64-bit integer.
  ASSERT_TRUE(insert.BindInt64(":i", 9007199254740993LL));
  ASSERT_TRUE(insert.BindDouble(":r", 0.0501));
  ASSERT_TRUE(insert.BindNull(":s"));
  ASSERT_EQ(insert.Step(), StepResult::kDone) << insert.error();

  // The alias "Big" checks that lookups by name ignore ASCII case ("big", "R") while ColumnName
  // returns the spelling the query used.
  Statement select = db_->Prepare("SELECT i AS Big, r, s FROM t");
  ASSERT_EQ(select.Step(), StepResult::kRow);
  EXPECT_EQ(select.ColumnInt64("big"), 9007199254740993LL);
  EXPECT_EQ(select.ColumnDouble("R"), 0.0501);
  EXPECT_TRUE(select.ColumnIsNull("s"));
  // A NULL reads as empty text; only ColumnIsNull tells it apart from a stored "".
  EXPECT_EQ(select.ColumnText("s"), "");
  EXPECT_EQ(select.ColumnName(0), "Big");
  EXPECT_EQ(select.ColumnIndex("nothing"), -1);
  // A missing name gives index -1, and the getters then return the default 0 instead of failing.
  EXPECT_EQ(select.ColumnInt("nothing"), 0);
  // Column 7 lies past the three result columns and reads as NULL.
  EXPECT_TRUE(select.ColumnIsNull(7));
  EXPECT_EQ(select.Step(), StepResult::kDone);
}

TEST_F(SqliteTest, BadBindingsAreRefusedWithAMessage) {
  Statement insert = db_->Prepare("INSERT INTO t (i) VALUES (:i)");
  ASSERT_TRUE(insert.valid());
  EXPECT_FALSE(insert.BindInt(":missing", 1));
  // The message names the parameter that was not found.
  EXPECT_NE(insert.error().find(":missing"), std::string::npos);
  // The statement has one parameter, so index 2 is past its range and index 0 falls below the
  // 1-based range.
  EXPECT_FALSE(insert.BindInt(2, 1));
  EXPECT_FALSE(insert.BindText(0, "x"));
  EXPECT_FALSE(insert.error().empty());
}

TEST_F(SqliteTest, ResetRunsTheStatementAgainWithNewValues) {
  Statement insert = db_->Prepare("INSERT INTO t (i) VALUES (?)");
  for (int value : {1, 2, 3}) {
    insert.BindInt(1, value);
    ASSERT_EQ(insert.Step(), StepResult::kDone) << insert.error();
    // Reset rewinds the statement; the loop rebinds each time, inserting 1, 2 and 3, which sum to
    // 6.
    ASSERT_TRUE(insert.Reset());
  }
  EXPECT_EQ(Count(*db_, "SELECT sum(i) FROM t"), 6);
  // With its binding cleared the parameter is NULL, so the next run inserts a row whose i is NULL.
  ASSERT_TRUE(insert.ClearBindings());
  ASSERT_EQ(insert.Step(), StepResult::kDone);
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM t WHERE i IS NULL"), 1);
  // Changes counts the last INSERT alone, so 1 although four rows were inserted; the SELECTs run
  // by Count in between do not change it.
  EXPECT_EQ(db_->Changes(), 1);
}

TEST_F(SqliteTest, FailuresAreReportedNotThrown) {
  Statement broken = db_->Prepare("SELEC nonsense");
  EXPECT_FALSE(broken.valid());
  // The message of a failed Prepare is read from the connection's error().
  EXPECT_NE(db_->error().find("syntax error"), std::string::npos) << db_->error();
  EXPECT_EQ(broken.Step(), StepResult::kError);
  EXPECT_FALSE(broken.BindInt(1, 1));
  EXPECT_FALSE(broken.Reset());
  // An invalid statement answers the getters with defaults: no columns and empty text.
  EXPECT_EQ(broken.ColumnCount(), 0);
  EXPECT_EQ(broken.ColumnText(0), "");

  // SQL holding only a comment compiles to no statement, which Prepare reports as invalid.
  EXPECT_FALSE(db_->Prepare("  -- only a comment").valid());
  EXPECT_FALSE(db_->Exec("INSERT INTO nowhere VALUES (1)"));
  EXPECT_NE(db_->error().find("nowhere"), std::string::npos) << db_->error();

  ASSERT_TRUE(db_->Exec("INSERT INTO t (u) VALUES ('same')"));
  // Prepare succeeds here; the UNIQUE violation on u shows only at Step, and its message is on the
  // Statement.
  Statement duplicate = db_->Prepare("INSERT INTO t (u) VALUES ('same')");
  EXPECT_EQ(duplicate.Step(), StepResult::kError);
  EXPECT_NE(duplicate.error().find("UNIQUE"), std::string::npos) << duplicate.error();
}

TEST_F(SqliteTest, MovedStatementKeepsWorkingAndTheSourceIsEmpty) {
  Statement first = db_->Prepare("SELECT 42");
  Statement second = std::move(first);
  EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): the moved-from state is the contract
  ASSERT_EQ(second.Step(), StepResult::kRow);
  EXPECT_EQ(second.ColumnInt(0), 42);
  // A statement that was moved into can be assigned a newly prepared one and runs that.
  second = db_->Prepare("SELECT 7");
  ASSERT_EQ(second.Step(), StepResult::kRow);
  EXPECT_EQ(second.ColumnInt(0), 7);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    Transaction transaction(*db_);
    ASSERT_TRUE(transaction.active()) << db_->error();
    ASSERT_TRUE(db_->Exec("INSERT INTO t (i) VALUES (1)"));
  }
  // Leaving scope without Commit rolled the insert back.
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM t"), 0);
  {
    Transaction transaction(*db_, Transaction::Kind::kDeferred);
    ASSERT_TRUE(db_->Exec("INSERT INTO t (i) VALUES (2)"));
    EXPECT_TRUE(transaction.Commit());
    // After a commit the transaction is inactive, and a second Commit returns false.
    EXPECT_FALSE(transaction.active());
    EXPECT_FALSE(transaction.Commit());
  }
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM t"), 1);
  {
    Transaction transaction(*db_);
    ASSERT_TRUE(db_->Exec("INSERT INTO t (i) VALUES (3)"));
    transaction.Rollback();
  }
  // The explicit Rollback removed row 3, so only row 2 remains.
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM t"), 1);
}

// Inside an open transaction a Transaction is a savepoint: its rollback
// undoes its own writes alone, its commit leaves them to the outer one, and
// nothing is kept unless the outer transaction commits.
TEST_F(SqliteTest, ATransactionInsideAnotherIsASavepoint) {
  // The same nesting runs twice: once the outer transaction commits, once it rolls back at the end
  // of its scope.
  for (const bool outerCommits : {true, false}) {
    SCOPED_TRACE(outerCommits ? "outer commits" : "outer rolls back");
    // Clears the rows the first pass committed.
    ASSERT_TRUE(db_->Exec("DELETE FROM t"));
    {
      Transaction outer(*db_);
      ASSERT_TRUE(outer.active()) << db_->error();
      ASSERT_TRUE(db_->Exec("INSERT INTO t (i) VALUES (1)"));
      {
        Transaction kept(*db_);
        ASSERT_TRUE(kept.active()) << db_->error();
        ASSERT_TRUE(db_->Exec("INSERT INTO t (i) VALUES (2)"));
        EXPECT_TRUE(kept.Commit()) << db_->error();
      }
      {
        Transaction undone(*db_);
        ASSERT_TRUE(db_->Exec("INSERT INTO t (i) VALUES (3)"));
        // the end of scope rolls it back
      }
      {
        Transaction undone(*db_);
        ASSERT_TRUE(db_->Exec("INSERT INTO t (i) VALUES (4)"));
        undone.Rollback();
      }
      // Inside the outer transaction rows 1 and 2 remain: "kept" left row 2 in place, and the two
      // "undone" savepoints removed rows 3 and 4.
      EXPECT_EQ(Count(*db_, "SELECT count(*) FROM t"), 2);
      if (outerCommits) {
        EXPECT_TRUE(outer.Commit()) << db_->error();
      }
    }
    // A committed outer transaction keeps 2 rows; one rolled back drops even row 2, which its
    // savepoint had committed.
    EXPECT_EQ(Count(*db_, "SELECT count(*) FROM t"), outerCommits ? 2 : 0);
    EXPECT_EQ(Count(*db_, "SELECT count(*) FROM t WHERE i IN (3, 4)"), 0);
  }
}

TEST_F(SqliteTest, ASecondWriterIsToldTheDatabaseIsLocked) {
  ASSERT_TRUE(db_->SetWalJournalMode()) << db_->error();
  std::string error;
  auto other = Connection::Open(path_, OpenMode::kReadWrite, error);
  ASSERT_NE(other, nullptr) << error;
  // A zero busy timeout makes the second BEGIN fail at once instead of waiting up to the default
  // 5000 ms for the lock.
  ASSERT_TRUE(other->SetBusyTimeout(0));

  Transaction holding(*db_);
  ASSERT_TRUE(holding.active());
  Transaction waiting(*other);
  EXPECT_FALSE(waiting.active());
  EXPECT_NE(other->error().find("locked"), std::string::npos) << other->error();
  // Readers still see the last committed state while the writer works.
  EXPECT_EQ(Count(*other, "SELECT count(*) FROM t"), 0);
}

// The log is folded into the file while the writer stays open, and closing
// the writer still removes the log.
TEST_F(SqliteTest, ABackgroundCheckpointFoldsTheLogWhileTheWriterStaysOpen) {
  ASSERT_TRUE(db_->SetWalJournalMode()) << db_->error();
  // only the thread may fold the log in: SQLite's own checkpoint would do it after 1,000 pages
  ASSERT_TRUE(db_->Exec("PRAGMA wal_autocheckpoint=0")) << db_->error();
  // Eight pages is small, so the 300 inserts below pass the threshold many times over.
  ASSERT_TRUE(db_->CheckpointInBackground(8)) << db_->error();
  for (int i = 0; i < 300; ++i) {
    // Each Exec commits on its own, so each insert adds its pages to the log and counts toward the
    // next pass.
    ASSERT_TRUE(db_->Exec("INSERT INTO t (s) VALUES (printf('%.3000c', 'x'))")) << db_->error();
  }
  // what the file alone holds, the log left aside; -1 while a pass is still
  // copying (a look without locks may then read a page half written)
  const auto rowsInFile = [&]() -> std::int64_t {
    std::string error;
    auto look = Connection::Open(path_, OpenMode::kReadOnlyImmutable, error);
    // Opening may also fail while a pass is copying; -1 keeps the loop below waiting.
    if (!look) return -1;
    Statement count = look->Prepare("SELECT count(*) FROM t");
    return count.Step() == StepResult::kRow ? count.ColumnInt64(0) : -1;
  };
  std::int64_t inFile = rowsInFile();
  // Polls every 10 ms for at most 500 tries, about 5 seconds, until the file alone shows at least
  // one row.
  for (int wait = 0; wait < 500 && inFile <= 0; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    inFile = rowsInFile();
  }
  EXPECT_GT(inFile, 0);
  // Close ends the background work, and closing the last connection with checkpoint-on-close left
  // on folds the rest of the log in and removes it, so the file alone then holds all 300 rows.
  db_->Close();
  EXPECT_FALSE(fs::exists(path_ + "-wal"));
  EXPECT_EQ(rowsInFile(), 300);
}

TEST_F(SqliteTest, OpeningMissingFilesDoesNotCreateThem) {
  const std::string missing = dir_ / "missing.sqlite";
  for (OpenMode mode : {OpenMode::kReadOnly, OpenMode::kReadWrite}) {
    SCOPED_TRACE(static_cast<int>(mode));
    std::string error;
    EXPECT_EQ(Connection::Open(missing, mode, error), nullptr);
    // The message names the missing path.
    EXPECT_NE(error.find(missing), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(missing));
  }
}

TEST_F(SqliteTest, ReadOnlyConnectionCannotWrite) {
  std::string error;
  auto reader = Connection::Open(path_, OpenMode::kReadOnly, error);
  ASSERT_NE(reader, nullptr) << error;
  EXPECT_TRUE(reader->IsReadOnly());
  EXPECT_FALSE(db_->IsReadOnly());
  EXPECT_FALSE(reader->Exec("INSERT INTO t (i) VALUES (1)"));
  // A read-only connection reports the refused write with SQLite's "readonly" message.
  EXPECT_NE(reader->error().find("readonly"), std::string::npos) << reader->error();
  // Setting the journal mode writes the file header, so a read-only connection cannot do it.
  EXPECT_FALSE(reader->SetWalJournalMode());
}

TEST_F(SqliteTest, ClosedConnectionFailsCleanly) {
  db_->Close();
  // A second Close does nothing.
  db_->Close();
  EXPECT_FALSE(db_->is_open());
  EXPECT_FALSE(db_->Exec("SELECT 1"));
  EXPECT_FALSE(db_->Prepare("SELECT 1").valid());
  // A closed connection reports the default 0 instead of failing.
  EXPECT_EQ(db_->LastInsertRowId(), 0);
  // A Transaction on a closed connection never begins.
  Transaction transaction(*db_);
  EXPECT_FALSE(transaction.active());
}

TEST_F(SqliteTest, WatchedTablesReportEveryRowWrittenEvenWhenRolledBack) {
  // The table "other" is not watched, so the callback fires for t alone; t starts with two rows,
  // and the first case makes it three.
  ASSERT_TRUE(db_->Exec("CREATE TABLE other (x); INSERT INTO t (i) VALUES (1), (2)")) << db_->error();
  int writes = 0;
  ASSERT_TRUE(db_->WatchTables({"t"}, [&] { ++writes; })) << db_->error();
  struct Case {
    const char* sql;
    int writes;
  };
  const Case cases[] = {
      {"INSERT INTO t (i) VALUES (3)", 1},
      {"UPDATE t SET i = i + 1", 3},
      {"INSERT INTO other VALUES (1)", 0},
      {"SELECT count(*) FROM t", 0},
      // a rolled-back write was seen when it was made
      {"BEGIN; UPDATE t SET s = 'x' WHERE i = 2; ROLLBACK", 1},
      // a DELETE without WHERE would otherwise empty the table without visiting its rows
      {"DELETE FROM t", 3},
  };
  for (const Case& c : cases) {
    // Reset for each case, so each expectation counts only the rows its own SQL wrote.
    writes = 0;
    ASSERT_TRUE(db_->Exec(c.sql)) << c.sql << ": " << db_->error();
    EXPECT_EQ(writes, c.writes) << c.sql;
  }
  // The rollback case's ROLLBACK ended its transaction, so none is open until the BEGIN below.
  EXPECT_FALSE(db_->InTransaction());
  ASSERT_TRUE(db_->Exec("BEGIN"));
  EXPECT_TRUE(db_->InTransaction());
  ASSERT_TRUE(db_->Exec("COMMIT"));

  // the triggers are the connection's own: the file gains no schema object
  std::string error;
  auto other = Connection::Open(path_, OpenMode::kReadOnly, error);
  ASSERT_NE(other, nullptr) << error;
  // Another connection sees no trigger in the file's schema, so the watch triggers exist only on
  // the connection that made them.
  EXPECT_EQ(Count(*other, "SELECT count(*) FROM sqlite_schema WHERE type = 'trigger'"), 0);
}

}  // namespace
}  // namespace vpas::store
