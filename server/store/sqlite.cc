// RAII wrapper over the SQLite C API: connections, prepared statements, transactions.

#include "server/store/sqlite.h"

#include <sqlite3.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "shared/utf8.h"

namespace vpas::store {

namespace {

constexpr int kStatementJournalInMemory = 1 << 20;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The "file:" URI of a path, for URI parameters; every byte that could be
// read as URI syntax is percent-encoded.
std::string FileUri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // An empty authority ("file://") keeps a path starting with "//" a path.
  std::string uri = (!path.empty() && path.front() == '/') ? "file://" : "file:";
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '-' || c == '_' ||
                       c == '~';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

}  // namespace

// ---------------------------------------------------------------- Statement

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), error_(std::move(other.error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    error_ = std::move(other.error_);
  }
  return *this;
}

bool Statement::Check(int rc) {
  if (rc == SQLITE_OK) return true;
  error_ = stmt_ != nullptr ? sqlite3_errmsg(sqlite3_db_handle(stmt_)) : sqlite3_errstr(rc);
  return false;
}

int Statement::ParameterCount() const {
  return stmt_ == nullptr ? 0 : sqlite3_bind_parameter_count(stmt_);
}

int Statement::ParameterIndex(std::string_view name) {
  if (stmt_ == nullptr) {
    error_ = "statement is not prepared";
    return 0;
  }
  // sqlite3_bind_parameter_index wants a NUL-terminated name.
  const std::string terminated(name);
  const int index = sqlite3_bind_parameter_index(stmt_, terminated.c_str());
  if (index == 0) error_ = "no parameter named " + terminated;
  return index;
}

bool Statement::BindInt(int index, int value) {
  return stmt_ != nullptr ? Check(sqlite3_bind_int(stmt_, index, value)) : Check(SQLITE_MISUSE);
}

bool Statement::BindInt64(int index, std::int64_t value) {
  return stmt_ != nullptr ? Check(sqlite3_bind_int64(stmt_, index, value))
                          : Check(SQLITE_MISUSE);
}

bool Statement::BindDouble(int index, double value) {
  return stmt_ != nullptr ? Check(sqlite3_bind_double(stmt_, index, value))
                          : Check(SQLITE_MISUSE);
}

bool Statement::BindText(int index, std::string_view value) {
  // Names and documents come from spool and job files in any encoding; SQLite
  // would store their bytes unchecked, and every reader of the column would
  // then have to cope with text that is not UTF-8.
  if (ValidUtf8Prefix(value) == value.size()) return BindBytesAsText(index, value);
  return BindBytesAsText(index, ValidUtf8(value));
}

bool Statement::BindFileName(int index, std::string_view path) { return BindBytesAsText(index, path); }

bool Statement::BindBytesAsText(int index, std::string_view bytes) {
  if (stmt_ == nullptr) return Check(SQLITE_MISUSE);
  // SQLITE_TRANSIENT: the caller's buffer may die before the statement runs.
  return Check(sqlite3_bind_text64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8));
}

bool Statement::BindNull(int index) {
  return stmt_ != nullptr ? Check(sqlite3_bind_null(stmt_, index)) : Check(SQLITE_MISUSE);
}

bool Statement::BindInt(std::string_view name, int value) {
  const int index = ParameterIndex(name);
  return index != 0 && BindInt(index, value);
}

bool Statement::BindInt64(std::string_view name, std::int64_t value) {
  const int index = ParameterIndex(name);
  return index != 0 && BindInt64(index, value);
}

bool Statement::BindDouble(std::string_view name, double value) {
  const int index = ParameterIndex(name);
  return index != 0 && BindDouble(index, value);
}

bool Statement::BindText(std::string_view name, std::string_view value) {
  const int index = ParameterIndex(name);
  return index != 0 && BindText(index, value);
}

bool Statement::BindNull(std::string_view name) {
  const int index = ParameterIndex(name);
  return index != 0 && BindNull(index);
}

StepResult Statement::Step() {
  if (stmt_ == nullptr) {
    Check(SQLITE_MISUSE);
    return StepResult::kError;
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return StepResult::kRow;
  if (rc == SQLITE_DONE) return StepResult::kDone;
  Check(rc);
  return StepResult::kError;
}

bool Statement::Reset() {
  if (stmt_ == nullptr) return false;
  // The code sqlite3_reset returns repeats the last Step's failure, which was
  // already reported there; the reset itself cannot fail.
  sqlite3_reset(stmt_);
  return true;
}

bool Statement::ClearBindings() {
  if (stmt_ == nullptr) return false;
  sqlite3_clear_bindings(stmt_);
  return true;
}

int Statement::ColumnCount() const { return stmt_ != nullptr ? sqlite3_column_count(stmt_) : 0; }

std::string Statement::ColumnName(int column) const {
  if (column < 0 || column >= ColumnCount()) return {};
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? name : "";
}

bool Statement::ColumnIsNull(int column) const {
  if (column < 0 || column >= ColumnCount()) return true;
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int Statement::ColumnInt(int column) const {
  if (column < 0 || column >= ColumnCount()) return 0;
  return sqlite3_column_int(stmt_, column);
}

std::int64_t Statement::ColumnInt64(int column) const {
  if (column < 0 || column >= ColumnCount()) return 0;
  return sqlite3_column_int64(stmt_, column);
}

double Statement::ColumnDouble(int column) const {
  if (column < 0 || column >= ColumnCount()) return 0.0;
  return sqlite3_column_double(stmt_, column);
}

std::string Statement::ColumnText(int column) const {
  if (column < 0 || column >= ColumnCount()) return {};
  // The pointer first, then the byte count: that order keeps both in UTF-8.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

int Statement::ColumnIndex(std::string_view name) const {
  const int count = ColumnCount();
  for (int i = 0; i < count; ++i) {
    const char* column = sqlite3_column_name(stmt_, i);
    if (column != nullptr && EqualsIgnoreCase(column, name)) return i;
  }
  return -1;
}

bool Statement::ColumnIsNull(std::string_view name) const { return ColumnIsNull(ColumnIndex(name)); }
int Statement::ColumnInt(std::string_view name) const { return ColumnInt(ColumnIndex(name)); }
std::int64_t Statement::ColumnInt64(std::string_view name) const {
  return ColumnInt64(ColumnIndex(name));
}
double Statement::ColumnDouble(std::string_view name) const {
  return ColumnDouble(ColumnIndex(name));
}
std::string Statement::ColumnText(std::string_view name) const {
  return ColumnText(ColumnIndex(name));
}

// --------------------------------------------------------------- Connection

std::unique_ptr<Connection> Connection::Open(const std::string& path, OpenMode mode,
                                             std::string& error) {
  int flags = 0;
  std::string name = path;
  switch (mode) {
    case OpenMode::kReadOnly:
      flags = SQLITE_OPEN_READONLY;
      break;
    case OpenMode::kReadOnlyImmutable:
      flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
      name = FileUri(path) + "?immutable=1";
      break;
    case OpenMode::kReadWrite:
      flags = SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::kReadWriteCreate:
      flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
  }
  // Process-wide settings, which SQLite takes only before its first use.
  // Its allocation statistics take a global lock around every allocation of
  // every connection, and nothing here reads them. A savepoint keeps the
  // pages it changes in a statement journal that goes to a temporary file
  // past 64 KiB: a job's savepoint inside a group commit touches a dozen
  // pages, so one larger job moved every later job of the group onto two
  // file writes per page; up to 1 MiB the journal stays in memory.
  [[maybe_unused]] static const bool kConfigured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalInMemory);
    return true;
  }();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite hands out a handle even on failure; it carries the message.
    error = "cannot open database file \"" + path + "\": " +
            (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return nullptr;
  }
  std::unique_ptr<Connection> connection(new Connection(db, path));
  sqlite3_extended_result_codes(db, 1);
  const bool writable = (flags & SQLITE_OPEN_READWRITE) != 0;
  // Both pragmas only matter for writes, and running them reads the file.
  if (!connection->SetBusyTimeout(kDefaultBusyTimeoutMs) ||
      (writable && !connection->Exec("PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=OFF;"))) {
    error = "cannot set up database connection \"" + path + "\": " + connection->error();
    return nullptr;
  }
  error.clear();
  return connection;
}

// The checkpoint thread and its connection. A commit that takes the log a
// threshold past the last request asks for a pass, so a busy writer gets one
// pass per threshold of pages, not one per commit; passes are PASSIVE, so they
// never hold up a writer or a reader. A pass that could not copy everything
// (commits went on meanwhile) is followed by another a little later, as the
// log starts over only once all of it is in the file.
class Connection::BackgroundCheckpoint {
 public:
  BackgroundCheckpoint(std::unique_ptr<Connection> own, int pages)
      : own_(std::move(own)), pages_(pages), thread_([this] { Run(); }) {}
  ~BackgroundCheckpoint() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  BackgroundCheckpoint(const BackgroundCheckpoint&) = delete;
  BackgroundCheckpoint& operator=(const BackgroundCheckpoint&) = delete;

  static int OnCommit(void* self, sqlite3*, const char*, int pages) {
    auto* checkpoint = static_cast<BackgroundCheckpoint*>(self);
    // a log that started over is due a pass a threshold from its start
    if (pages < checkpoint->lastPages_) checkpoint->nextPass_ = checkpoint->pages_;
    checkpoint->lastPages_ = pages;
    if (pages >= checkpoint->nextPass_) {
      checkpoint->nextPass_ = pages + checkpoint->pages_;
      {
        std::lock_guard lock(checkpoint->mutex_);
        checkpoint->asked_ = true;
      }
      checkpoint->cv_.notify_one();
    }
    return SQLITE_OK;
  }

 private:
  void Run() {
    ::pthread_setname_np(::pthread_self(), "db-checkpoint");
    std::unique_lock lock(mutex_);
    bool behind = false;
    while (true) {
      const auto due = [&] { return asked_ || stopping_; };
      if (behind) {
        cv_.wait_for(lock, kRetryAfter, due);
      } else {
        cv_.wait(lock, due);
      }
      if (stopping_) return;
      asked_ = false;
      lock.unlock();
      int logged = 0;
      int copied = 0;
      const int rc =
          sqlite3_wal_checkpoint_v2(own_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied);
      // busy (another checkpoint, a closing connection) counts as behind too
      behind = rc != SQLITE_OK || copied < logged;
      lock.lock();
    }
  }

  static constexpr std::chrono::milliseconds kRetryAfter{200};

  const std::unique_ptr<Connection> own_;
  const int pages_;
  int nextPass_ = pages_;  // touched by the writer's commits alone
  int lastPages_ = 0;      // touched by the writer's commits alone
  std::mutex mutex_;
  std::condition_variable cv_;
  bool asked_ = false;     // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;     // last: it runs on the members above
};

Connection::Connection(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

Connection::~Connection() { Close(); }

bool Connection::CheckpointInBackground(int pages) {
  if (db_ == nullptr) {
    SetError({});
    return false;
  }
  if (checkpoint_) return true;
  std::string error;
  std::unique_ptr<Connection> own = Open(path_, OpenMode::kReadWrite, error);
  if (!own) {
    error_ = error;
    return false;
  }
  checkpoint_ = std::make_unique<BackgroundCheckpoint>(std::move(own), pages);
  // the hook replaces SQLite's own checkpoints after commits
  sqlite3_wal_hook(db_, &BackgroundCheckpoint::OnCommit, checkpoint_.get());
  // a log that a long burst made large is cut back when it starts over
  Exec("PRAGMA journal_size_limit=" + std::to_string(kLogBytesKept));
  return true;
}

void Connection::Close() {
  // the checkpoint connection goes first, so that closing this one is the last
  // close, which folds the log into the file and removes it
  if (checkpoint_) {
    if (db_ != nullptr) sqlite3_wal_hook(db_, nullptr, nullptr);
    checkpoint_.reset();
  }
  for (sqlite3_stmt*& statement : control_) {
    sqlite3_finalize(statement);
    statement = nullptr;
  }
  // close_v2 defers the real close until the last statement is finalized.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void Connection::SetError(std::string_view what) {
  error_ = db_ != nullptr ? sqlite3_errmsg(db_) : "connection is closed";
  if (!what.empty()) error_ = std::string(what) + ": " + error_;
}

bool Connection::Run(Control control) {
  static constexpr std::array<const char*, static_cast<size_t>(Control::kCount)> kSql = {
      "BEGIN IMMEDIATE", "BEGIN DEFERRED", "COMMIT", "SAVEPOINT vpas_nested", "RELEASE vpas_nested"};
  if (db_ == nullptr) {
    SetError({});
    return false;
  }
  sqlite3_stmt*& statement = control_[static_cast<size_t>(control)];
  if (statement == nullptr &&
      sqlite3_prepare_v2(db_, kSql[static_cast<size_t>(control)], -1, &statement, nullptr) != SQLITE_OK) {
    SetError(kSql[static_cast<size_t>(control)]);
    statement = nullptr;
    return false;
  }
  const int rc = sqlite3_step(statement);
  if (rc != SQLITE_DONE) SetError(kSql[static_cast<size_t>(control)]);
  sqlite3_reset(statement);
  return rc == SQLITE_DONE;
}

bool Connection::Exec(std::string_view sql) {
  if (db_ == nullptr) {
    SetError({});
    return false;
  }
  const std::string terminated(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, terminated.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    error_ = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return false;
  }
  return true;
}

Statement Connection::Prepare(std::string_view sql) {
  if (db_ == nullptr) {
    SetError({});
    return Statement();
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK || stmt == nullptr) {
    // A text holding only comments or blanks compiles to no statement at all.
    if (rc == SQLITE_OK) {
      error_ = "no SQL statement in text";
    } else {
      SetError({});
    }
    sqlite3_finalize(stmt);
    return Statement();
  }
  return Statement(stmt);
}

bool Connection::SetWalJournalMode() {
  Statement pragma = Prepare("PRAGMA journal_mode=WAL");
  if (!pragma.valid()) return false;
  if (pragma.Step() != StepResult::kRow) {
    error_ = pragma.error();
    return false;
  }
  // SQLite answers with the mode in force, which stays the old one on refusal.
  const std::string mode = pragma.ColumnText(0);
  if (!EqualsIgnoreCase(mode, "wal")) {
    error_ = "journal mode stays \"" + mode + "\"";
    return false;
  }
  return true;
}

bool Connection::SetBusyTimeout(int milliseconds) {
  if (db_ == nullptr || sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) {
    SetError("busy timeout");
    return false;
  }
  return true;
}

bool Connection::SetCheckpointOnClose(bool enabled) {
  if (db_ == nullptr ||
      sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, enabled ? 0 : 1, nullptr) !=
          SQLITE_OK) {
    SetError("checkpoint on close");
    return false;
  }
  return true;
}

std::int64_t Connection::LastInsertRowId() const {
  return db_ != nullptr ? sqlite3_last_insert_rowid(db_) : 0;
}

bool Connection::InTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

bool Connection::WatchTables(std::initializer_list<std::string_view> tables, std::function<void()> onWrite) {
  if (db_ == nullptr) {
    SetError({});
    return false;
  }
  onWrite_ = std::move(onWrite);
  const auto call = [](sqlite3_context* context, int, sqlite3_value**) {
    auto* callback = static_cast<std::function<void()>*>(sqlite3_user_data(context));
    if (*callback) (*callback)();
    sqlite3_result_null(context);
  };
  if (sqlite3_create_function_v2(db_, "vpas_table_written", 0, SQLITE_UTF8, &onWrite_, call, nullptr, nullptr,
                                 nullptr) != SQLITE_OK) {
    SetError("watching tables");
    return false;
  }
  // the names are the caller's constants; quoted all the same, as identifiers
  const auto quote = [](std::string_view name) {
    std::string quoted = "\"";
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + '"';
  };
  std::string sql;
  for (std::string_view table : tables) {
    for (const char* event : {"insert", "update", "delete"}) {
      sql += "create temp trigger if not exists " + quote("vpas_watch_" + std::string(event) + "_" + std::string(table)) +
             " after " + event + " on main." + quote(table) + " begin select vpas_table_written(); end;";
    }
  }
  return Exec(sql);
}

std::int64_t Connection::Changes() const { return db_ != nullptr ? sqlite3_changes64(db_) : 0; }

bool Connection::IsReadOnly() const {
  return db_ == nullptr || sqlite3_db_readonly(db_, "main") != 0;
}

// -------------------------------------------------------------- Transaction

Transaction::Transaction(Connection& connection, Kind kind) : connection_(connection) {
  sqlite3* db = connection_.handle();
  nested_ = db != nullptr && sqlite3_get_autocommit(db) == 0;
  if (nested_) {
    active_ = connection_.Run(Connection::Control::kSavepoint);
    return;
  }
  active_ = connection_.Run(kind == Kind::kImmediate ? Connection::Control::kBeginImmediate
                                                     : Connection::Control::kBeginDeferred);
}

Transaction::~Transaction() { Rollback(); }

bool Transaction::Commit() {
  if (!active_) return false;
  if (connection_.Run(nested_ ? Connection::Control::kRelease : Connection::Control::kCommit)) {
    active_ = false;
    return true;
  }
  Rollback();
  return false;
}

void Transaction::Rollback() {
  if (!active_) return;
  active_ = false;
  // Straight to SQLite so that error() keeps the failure that led here. SQLite
  // may already have rolled back on its own (for example after an I/O error).
  sqlite3* db = connection_.handle();
  if (db == nullptr || sqlite3_get_autocommit(db) != 0) return;
  if (nested_) {
    sqlite3_exec(db, "ROLLBACK TO vpas_nested; RELEASE vpas_nested", nullptr, nullptr, nullptr);
    return;
  }
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace vpas::store
