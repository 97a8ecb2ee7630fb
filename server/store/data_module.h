// The accounting data module `dLocal`: the database connection, the server's status counters and their operations.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.h"

namespace vpas::store {

class Connection;

// Status counters of the server. All are kept at 0 or above except where noted.
struct StatusCounters {
  int SessionCount = 0;      // printer sessions created at start
  int OffLine = 0;           // sessions whose queue or device is not reachable
  int Used = 0;              // sessions whose device is printing
  int Available = 0;         // SessionCount - OffLine - Used, never below 0
  int ConsoleCount = 0;      // connected consoles
  int ReconnectCounter = 1;  // seconds elapsed in the current reconnection period
  int RuleCount = 0;         // rows of Rules
};

// Thread-safe: the host loop, printer sessions and console threads share one
// instance. Database operations never throw; failures are the documented
// false / 0 results.
class TdLocal {
 public:
  explicit TdLocal(platform::Clock& clock);
  ~TdLocal();
  TdLocal(const TdLocal&) = delete;
  TdLocal& operator=(const TdLocal&) = delete;

  // Opens (creating when new) the accounting database at path. False with
  // `error` set when it cannot be opened; the file is then left untouched.
  bool Open(const std::string& path, std::string& error);
  void Close();
  bool IsOpen() const;
  std::string DatabasePath() const;

  // Appends a PrintEvents row (code, printer or -1 for the server, severity
  // 2 information / 3 warning / 4 critical) at the clock's local moment.
  // False when the database is closed or the write failed.
  bool WriteEvent(int code, int printerId, int severity);

  // RuleCount := rows of Rules; 0 on failure.
  void LoadRuleCount();

  StatusCounters Counters() const;
  void ResetCounters();
  void SetSessionCount(int count);
  void OffLineUp();
  void OffLineDown();
  void UsedUp();
  void UsedDown();
  // Adds delta and returns the new count (which may not go below 0).
  int ChangeConsoleCount(int delta);
  // One tick of the reconnection timer: true when the counter had reached
  // `limit` (it is then set back to 1), else the counter grows by one.
  bool ReconnectTick(int limit);
  void SetReconnectCounter(int value);

 private:
  void RecomputeAvailable();  // with countersMutex_ held

  platform::Clock& clock_;
  mutable std::mutex dbMutex_;
  std::unique_ptr<Connection> db_;  // guarded by dbMutex_: the one writer connection
  std::string path_;                // guarded by dbMutex_
  mutable std::mutex countersMutex_;
  StatusCounters counters_;  // guarded by countersMutex_
};

}  // namespace vpas::store
