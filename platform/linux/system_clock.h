// The machine's clocks.
#pragma once

#include "platform/clock.h"

namespace vpas::platform {

// Reads the system's wall-clock and monotonic clocks directly, holding no state of its own.
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point SteadyNow() override { return std::chrono::steady_clock::now(); }
};

}  // namespace vpas::platform
