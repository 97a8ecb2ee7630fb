// A clock that stands still until a test moves it.
#pragma once

#include <mutex>

#include "platform/clock.h"

namespace vpas::platform {

class ManualClock final : public Clock {
 public:
  // Without an argument the wall time starts at the system clock's epoch.
  explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{})
      : now_(start) {}
  std::chrono::system_clock::time_point Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Steady time starts at the steady clock's epoch and moves only with Advance.
  std::chrono::steady_clock::time_point SteadyNow() override {
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::time_point{} + elapsed_;
  }
  void Advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    elapsed_ += by;
  }
  // Moves wall time either way without touching elapsed_, so a wall-clock jump leaves intervals
  // measured with SteadyNow unchanged.
  void Set(std::chrono::system_clock::time_point to) {
    std::lock_guard lock(mutex_);
    now_ = to;
  }

 private:
  std::mutex mutex_;
  std::chrono::system_clock::time_point now_;    // guarded by mutex_
  std::chrono::steady_clock::duration elapsed_{};  // guarded by mutex_
};

}  // namespace vpas::platform
