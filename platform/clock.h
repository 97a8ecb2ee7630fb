// Wall and monotonic time, passed in so that tests can set and advance it.
#pragma once

#include <chrono>

namespace vpas::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall-clock moment; local-time conversions happen in the callers.
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Monotonic time for time-outs and intervals.
  virtual std::chrono::steady_clock::time_point SteadyNow() = 0;
};

}  // namespace vpas::platform
