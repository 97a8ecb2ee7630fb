// The local date-time text of log lines and event feeds.
#pragma once

#include <chrono>
#include <string>

namespace vpas {

// The moment as the locale's date and time (strftime "%x %X" under the
// process's LC_TIME), in local time.
std::string DateTimeText(std::chrono::system_clock::time_point moment);

}  // namespace vpas
