// The server's status counters, kept consistent under one lock.
#include "server/store/server_counters.h"

#include <algorithm>

namespace vpas::store {

StatusCounters ServerCounters::Counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

void ServerCounters::ResetCounters() {
  std::lock_guard lock(mutex_);
  // Replaces every field with the defaults of StatusCounters; RecomputeAvailable is not called, so
  // Available takes whatever that default holds.
  counters_ = StatusCounters{};
}

void ServerCounters::SetSessionCount(int count) {
  std::lock_guard lock(mutex_);
  // Negative input is clamped to 0 before Available follows. For example, SessionCount 5 with
  // OffLine 1 and Used 2 gives Available 2.
  counters_.SessionCount = std::max(count, 0);
  RecomputeAvailable();
}

void ServerCounters::ChangeSessionCount(int sessionDelta, int offLineDelta) {
  std::lock_guard lock(mutex_);
  // Each count is clamped on its own. SessionCount 3 with deltas -5 and +1 against OffLine 2 gives
  // SessionCount 0, OffLine 3 and Available 0.
  counters_.SessionCount = std::max(counters_.SessionCount + sessionDelta, 0);
  counters_.OffLine = std::max(counters_.OffLine + offLineDelta, 0);
  RecomputeAvailable();
}

void ServerCounters::SetOffLine(int count) {
  std::lock_guard lock(mutex_);
  counters_.OffLine = std::max(count, 0);
  RecomputeAvailable();
}

void ServerCounters::OffLineUp() {
  std::lock_guard lock(mutex_);
  // No upper bound is applied, so OffLine may exceed SessionCount; the floor in RecomputeAvailable
  // then keeps Available at 0.
  ++counters_.OffLine;
  RecomputeAvailable();
}

void ServerCounters::OffLineDown() {
  std::lock_guard lock(mutex_);
  counters_.OffLine = std::max(counters_.OffLine - 1, 0);
  RecomputeAvailable();
}

void ServerCounters::UsedUp() {
  std::lock_guard lock(mutex_);
  ++counters_.Used;
  RecomputeAvailable();
}

void ServerCounters::UsedDown() {
  std::lock_guard lock(mutex_);
  counters_.Used = std::max(counters_.Used - 1, 0);
  RecomputeAvailable();
}

int ServerCounters::ChangeConsoleCount(int delta) {
  std::lock_guard lock(mutex_);
  // The console count plays no part in Available, so nothing is recomputed here.
  counters_.ConsoleCount = std::max(counters_.ConsoleCount + delta, 0);
  return counters_.ConsoleCount;
}

bool ServerCounters::ReconnectTick(int limit) {
  std::lock_guard lock(mutex_);
  // ">=" rather than "==": a period shortened below the elapsed count must still end
  if (counters_.ReconnectCounter >= limit) {
    // The counter restarts at 1, not 0. With limit 3 and the counter at 1, ticks return false,
    // false, true, and then the same three-tick cycle repeats.
    counters_.ReconnectCounter = 1;
    return true;
  }
  ++counters_.ReconnectCounter;
  return false;
}

void ServerCounters::SetReconnectCounter(int value) {
  std::lock_guard lock(mutex_);
  counters_.ReconnectCounter = value;
}

void ServerCounters::SetQuotaCounts(int userCount, int limitedUserCount, int overQuotaCount) {
  std::lock_guard lock(mutex_);
  counters_.UserCount = userCount;
  counters_.LimitedUserCount = limitedUserCount;
  counters_.OverQuotaCount = overQuotaCount;
}

void ServerCounters::SetRuleCount(int count) {
  std::lock_guard lock(mutex_);
  counters_.RuleCount = count;
}

void ServerCounters::RecomputeAvailable() {
  // Callers hold mutex_ and call this after every change to SessionCount, OffLine or Used. For
  // example, 4 - 3 - 2 = -1 is floored to 0.
  counters_.Available = std::max(counters_.SessionCount - counters_.OffLine - counters_.Used, 0);
}

}  // namespace vpas::store
