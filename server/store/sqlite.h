// Thin RAII wrapper over the SQLite C API that all data-access code of the server builds on.
//
// Error model: nothing here throws. Functions report failure by their return
// value (false, an invalid Statement, StepResult::kError, nullptr) and keep the
// SQLite message of the failure in error() of the object that failed. Column
// getters never fail: an out-of-range column or a NULL value reads as 0, 0.0
// or an empty string.
//
// Threads: a Connection and the Statements prepared on it are used by one
// thread at a time; callers that share a connection serialise it themselves.
// Separate Connections on the same file may be used from different threads.

#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace vpas::store {

class Connection;

// Result of one Statement::Step.
enum class StepResult {
  kRow,    // a result row is ready for the column getters
  kDone,   // the statement has run to completion
  kError,  // it failed; Statement::error() says why
};

// One prepared statement. Values go in through bound parameters only: by
// 1-based index ("?" or "?NNN") or by name including its prefix (":name").
// A Statement must not outlive the Connection that prepared it.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // False for a default-constructed statement or one whose Prepare failed.
  bool valid() const { return stmt_ != nullptr; }

  // Binders return false (and set error()) for an invalid statement, an index
  // out of range or a name the statement does not have. Text is bound as
  // UTF-8 with its full length, so embedded NUL bytes survive; each byte that
  // is not part of valid UTF-8 is bound as U+FFFD (see shared/utf8.h), so a
  // TEXT column never holds anything else. Valid text is bound without a copy
  // of its own.
  bool BindInt(int index, int value);
  bool BindInt64(int index, std::int64_t value);
  bool BindDouble(int index, double value);
  bool BindText(int index, std::string_view value);
  bool BindNull(int index);
  // The largest parameter number the statement uses; 0 without any.
  int ParameterCount() const;
  bool BindInt(std::string_view name, int value);
  bool BindInt64(std::string_view name, std::int64_t value);
  bool BindDouble(std::string_view name, double value);
  bool BindText(std::string_view name, std::string_view value);
  bool BindNull(std::string_view name);
  // A file name byte for byte, for statements that hand it to the file system
  // (VACUUM INTO), where a name is any bytes and a repaired one is another file.
  bool BindFileName(int index, std::string_view path);

  // Runs the statement to its next row. kError for an invalid statement too.
  StepResult Step();

  // Makes the statement ready to run again; bindings are kept unless cleared.
  // False only for an invalid statement.
  bool Reset();
  bool ClearBindings();

  // Columns of the current row, 0-based. See the file comment for defaults.
  int ColumnCount() const;
  std::string ColumnName(int column) const;
  bool ColumnIsNull(int column) const;
  int ColumnInt(int column) const;
  std::int64_t ColumnInt64(int column) const;
  double ColumnDouble(int column) const;
  std::string ColumnText(int column) const;

  // 0-based index of the result column named so (ASCII case-insensitive, as
  // SQL names are), or -1 when there is none.
  int ColumnIndex(std::string_view name) const;
  bool ColumnIsNull(std::string_view name) const;
  int ColumnInt(std::string_view name) const;
  std::int64_t ColumnInt64(std::string_view name) const;
  double ColumnDouble(std::string_view name) const;
  std::string ColumnText(std::string_view name) const;

  // Message of the last failure of this statement; empty when none.
  const std::string& error() const { return error_; }

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  bool Check(int rc);
  bool BindBytesAsText(int index, std::string_view bytes);
  int ParameterIndex(std::string_view name);

  sqlite3_stmt* stmt_ = nullptr;
  std::string error_;
};

// How a Connection opens its file.
enum class OpenMode {
  kReadOnly,         // never writes; the file must exist
  kReadWrite,        // the file must exist
  kReadWriteCreate,  // creates an empty file when there is none
  // Reads the main file exactly as it lies on disk: no locks, no journal or
  // write-ahead log read or created. Meant for looking at a file that may
  // belong to someone else; committed data still in a write-ahead log is
  // not seen.
  kReadOnlyImmutable,
};

// One connection to a database file.
class Connection {
 public:
  static constexpr int kDefaultBusyTimeoutMs = 5000;

  // Opens `path` (a plain file name, not a URI) with extended error codes and
  // a busy timeout of kDefaultBusyTimeoutMs. A writable connection also gets
  // synchronous=NORMAL and foreign keys off; setting them reads the schema, so
  // a writable open of a file that is not a database fails here, while a
  // read-only open does not read the file and fails on first use.
  // The persistent WAL journal mode is a property of the file and is set by
  // SetWalJournalMode, once the caller knows the file is its own.
  // Returns nullptr and fills `error` on failure.
  static std::unique_ptr<Connection> Open(const std::string& path, OpenMode mode,
                                          std::string& error);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Closes the connection now; statements still alive keep it open until they
  // are destroyed. Safe to call twice.
  void Close();
  bool is_open() const { return db_ != nullptr; }

  // Runs SQL that takes no parameters (DDL, BEGIN, PRAGMA); several statements
  // separated by ";" are allowed. False on failure, see error().
  bool Exec(std::string_view sql);

  // Compiles one statement. On failure the result is invalid and error() says why.
  Statement Prepare(std::string_view sql);

  // The statements that open and close transactions and savepoints, run once
  // per job: compiled once per connection instead of at every run.
  enum class Control { kBeginImmediate, kBeginDeferred, kCommit, kSavepoint, kRelease, kCount };
  // Runs one of them; false on failure, see error().
  bool Run(Control control);

  // Switches the file to write-ahead logging. This writes the file header, so
  // it belongs after the caller has checked that the file is its own.
  // False when the mode could not be set (for example a read-only connection).
  bool SetWalJournalMode();

  bool SetBusyTimeout(int milliseconds);

  // Whether closing the last connection folds the write-ahead log back into
  // the file (SQLite's default, on). Turned off, closing leaves the file as
  // it is; for connections to a file not yet known to be ours.
  bool SetCheckpointOnClose(bool enabled);

  // Row id of the last successful INSERT on this connection; 0 when none.
  std::int64_t LastInsertRowId() const;
  // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
  std::int64_t Changes() const;
  // True when the connection cannot write (opened read-only, or the file is).
  bool IsReadOnly() const;

  // Message of the last failure on this connection; empty when none.
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

  // True while a transaction or savepoint is open on this connection.
  bool InTransaction() const;

  // Calls onWrite for every row this connection inserts, updates or deletes in
  // one of the tables, at the moment of the write (so before a commit and even
  // when the write is later rolled back). Temporary triggers do it: they live
  // as long as the connection and never touch the file. Writes by other
  // connections are not seen. False when the triggers cannot be made.
  bool WatchTables(std::initializer_list<std::string_view> tables, std::function<void()> onWrite);

  // Folds the write-ahead log back into the file on a thread of its own, over
  // a second connection, each time the commits have added `pages` pages to it
  // (and again shortly after a pass that could not copy everything): a commit
  // then never waits for the file to be copied and synced. SQLite's own
  // checkpoints after commits stop. False (and nothing changes) when the
  // second connection cannot be opened. Ends with Close.
  bool CheckpointInBackground(int pages = kCheckpointPages);
  static constexpr int kCheckpointPages = 1000;
  // what the log file keeps of its size once it starts over
  static constexpr std::int64_t kLogBytesKept = 16 << 20;

  // The raw handle, for the rare SQLite call this class does not wrap.
  sqlite3* handle() const { return db_; }

 private:
  class BackgroundCheckpoint;

  explicit Connection(sqlite3* db, std::string path);
  void SetError(std::string_view what);

  sqlite3* db_ = nullptr;
  std::string path_;
  std::string error_;
  std::array<sqlite3_stmt*, static_cast<size_t>(Control::kCount)> control_{};  // compiled on first use
  std::function<void()> onWrite_;  // WatchTables' callback; the SQL function points at it
  std::unique_ptr<BackgroundCheckpoint> checkpoint_;  // the commit hook points at it
};

// Resets a statement when the scope ends. A select left on a row keeps its
// cursor and so the connection's read snapshot open, which delays checkpoints
// and makes VACUUM fail; every read on a shared connection ends with a reset.
class ResetOnExit {
 public:
  explicit ResetOnExit(Statement& statement) : statement_(statement) {}
  ~ResetOnExit() { statement_.Reset(); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  Statement& statement_;
};

// A transaction that rolls back when it goes out of scope uncommitted.
class Transaction {
 public:
  enum class Kind {
    kDeferred,   // takes the write lock at the first write
    kImmediate,  // takes the write lock at once; the usual kind for writers
  };

  // Begins the transaction; check active() before relying on it. Inside a
  // transaction already open on the connection it is a savepoint: its commit
  // keeps its writes for the outer transaction to commit, its rollback undoes
  // its own writes alone.
  explicit Transaction(Connection& connection, Kind kind = Kind::kImmediate);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // False when BEGIN failed or after Commit/Rollback.
  bool active() const { return active_; }

  // False when the commit failed; the transaction is then rolled back.
  bool Commit();
  void Rollback();

 private:
  Connection& connection_;
  bool active_ = false;
  bool nested_ = false;
};

}  // namespace vpas::store
