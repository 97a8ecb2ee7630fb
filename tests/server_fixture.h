// A fixture that runs the real vpas in a temporary data directory on free loopback ports.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "tests/process_harness.h"
#include "tests/support/temp_dir.h"

namespace vpas::testing {

using namespace std::chrono_literals;

// The longest StartAndWaitReady waits for a "Ready" reply.
constexpr auto kStartTimeout = 20s;

// Counts the rows a query gives in a database file, read-only.
inline int CountRows(const std::string& dbPath, const std::string& sql) {
  // Returns the first column of the first row as an int, so it also reads single ids, as PrinterId
  // does. It returns -1 when the file does not open, the SQL does not prepare or no row comes
  // back.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 may return a handle even when it fails, and that handle still has to be
    // closed.
    sqlite3_close(db);
    return -1;
  }
  sqlite3_stmt* stmt = nullptr;
  int count = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
    count = sqlite3_column_int(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return count;
}

// The text of one value a query gives, read-only; "<no row>" when there is none.
inline std::string QueryText(const std::string& dbPath, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string text = "<no row>";
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* value = sqlite3_column_text(stmt, 0);
      // A SQL NULL gives a null pointer and maps to "", which differs from "<no row>".
      text = value ? reinterpret_cast<const char*>(value) : "";
    }
    sqlite3_finalize(stmt);
  }
  // Runs on both paths; sqlite3_close accepts a null handle.
  sqlite3_close(db);
  return text;
}

using SqlValue = std::variant<std::int64_t, double, std::string>;

// Runs one statement with bound values beside the running server (which may
// hold the write lock for a moment); the rows it changed, -1 on failure.
inline int Execute(const std::string& dbPath, const std::string& sql, const std::vector<SqlValue>& values) {
  sqlite3* db = nullptr;
  int changed = -1;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    // Waits up to 5000 ms for the server's lock instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      for (size_t i = 0; i < values.size(); ++i) {
        // SQLite placeholders count from 1, so values[0] binds the first ?.
        const int index = static_cast<int>(i) + 1;
        if (const auto* number = std::get_if<std::int64_t>(&values[i])) {
          sqlite3_bind_int64(stmt, index, *number);
        } else if (const auto* real = std::get_if<double>(&values[i])) {
          sqlite3_bind_double(stmt, index, *real);
        } else {
          // SQLITE_TRANSIENT makes SQLite copy the text before the bind returns.
          sqlite3_bind_text(stmt, index, std::get<std::string>(values[i]).c_str(), -1, SQLITE_TRANSIENT);
        }
      }
      // Only a statement that finishes without a row counts: an update that matches one row gives
      // 1, and one that matches none gives 0. An error or a statement that yields a row leaves -1.
      if (sqlite3_step(stmt) == SQLITE_DONE) changed = sqlite3_changes(db);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return changed;
}

// Each test owns a fresh temporary directory, with data in dir_/data, and two ports chosen when
// the fixture is built. Tests start the server themselves.
class ServerTest : public ::testing::Test {
 protected:
  std::string DataDir() const { return dir_ / "data"; }

  // The fixed arguments come first and extra is appended after them.
  std::vector<std::string> Args(std::vector<std::string> extra = {}) const {
    // the simulated spooler, whatever scheduler the machine runs
    std::vector<std::string> args = {"--data-dir", DataDir(), "--respond-port", std::to_string(respondPort_),
                                     "--console-port", std::to_string(consolePort_), "--spooler", "sim"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::unique_ptr<ChildProcess> Start(std::vector<std::string> extra = {}) {
    return std::make_unique<ChildProcess>(VPAS_BINARY, Args(std::move(extra)), dir_.path());
  }

  // Runs vpas to its end and returns the exit code.
  int RunToEnd(std::vector<std::string> extra, std::string* out = nullptr, std::string* err = nullptr,
               const std::string& input = {}) {
    ChildProcess child(VPAS_BINARY, Args(std::move(extra)), dir_.path(), input);
    // A child still running after 30 s gives -1.
    auto code = child.Wait(30s);
    if (out) *out = child.Stdout();
    if (err) *err = child.Stderr();
    return code.value_or(-1);
  }

  bool Ready() {
    // Ready only when the respond port answers "Ready?" with exactly "Ready" within 2 s.
    auto reply = Exchange(respondPort_, "Ready?", 2s);
    return reply && *reply == "Ready";
  }

  void StartAndWaitReady(std::unique_ptr<ChildProcess>& server) {
    server = Start();
    // Also stops waiting when the process exits, so a server that fails at start shows its stderr
    // at once rather than after the full timeout.
    ASSERT_TRUE(WaitFor([&] { return Ready() || !server->Running(); }, kStartTimeout))
        << server->Stderr();
    ASSERT_TRUE(server->Running()) << server->Stderr();
  }

  void ShutDown(ChildProcess& server) {
    // The exchange only has to connect; the server must then exit with code 0 within 20 s.
    ASSERT_TRUE(Exchange(respondPort_, "ShutDown", 100ms).has_value());
    auto code = server.Wait(20s);
    ASSERT_TRUE(code.has_value()) << "server did not stop";
    EXPECT_EQ(*code, 0) << server.Stderr();
  }

  int Events(int code) {
    // Counts only the rows stored with PrinterID -1.
    return CountRows(DataDir() + "/db.sqlite",
                     "select count(*) from PrintEvents where MessageID = " + std::to_string(code) +
                         " and PrinterID = -1");
  }

  TempDir dir_;
  // dir_ is declared before the ports, so it is initialised first.
  uint16_t respondPort_ = FreeLoopbackPort();
  uint16_t consolePort_ = FreeLoopbackPort();
};

}  // namespace vpas::testing
