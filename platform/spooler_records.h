// What every spooler builds the same way: calendar moments of job records, and the notification items of a
// refresh round.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/spooler.h"

namespace vpas::platform {

// A moment as a UTC SYSTEMTIME (milliseconds kept, day of week filled in).
SystemTime SystemTimeFromUtc(std::chrono::system_clock::time_point moment);

// The printer's status word and job count.
void AppendPrinterItems(uint32_t status, uint32_t jobCount, std::vector<NotifyItem>& items);

// How many items AppendJobItems adds at most for one job.
inline constexpr size_t kJobNotifyItemCount = 23;

// Every job field a refresh round reports, from the job's record; `position`
// replaces the record's own.
void AppendJobItems(const JobInfo2& job, const std::string& portName, uint32_t position, uint32_t bytesPrinted,
                    std::vector<NotifyItem>& items);

}  // namespace vpas::platform
