// The server's status counters: sessions, off-line and busy devices, consoles, the reconnection clock, quota figures.
#pragma once

#include <mutex>

#include "shared/records.h"

namespace vpas::store {

// Thread-safe. Every count is kept at 0 or above, and Available is always
// SessionCount - OffLine - Used (never below 0).
class ServerCounters {
 public:
  StatusCounters Counters() const;
  void ResetCounters();
  void SetSessionCount(int count);
  // Adds delta to SessionCount and OffLine together (a session added or removed).
  void ChangeSessionCount(int sessionDelta, int offLineDelta);
  void SetOffLine(int count);
  void OffLineUp();
  void OffLineDown();
  void UsedUp();
  void UsedDown();
  // Adds delta and returns the new count (which may not go below 0).
  int ChangeConsoleCount(int delta);
  // One tick of the reconnection timer: true when the counter has reached
  // `limit` (it is then set back to 1), else the counter grows by one.
  bool ReconnectTick(int limit);
  void SetReconnectCounter(int value);
  void SetQuotaCounts(int userCount, int limitedUserCount, int overQuotaCount);
  void SetRuleCount(int count);

 private:
  void RecomputeAvailable();  // with mutex_ held

  mutable std::mutex mutex_;
  StatusCounters counters_;  // guarded by mutex_
};

}  // namespace vpas::store
