// Automation date conversions: OLE day numbers, civil calendar fields and local time.
#include "shared/automation_date.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>

namespace vpas {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr std::int64_t kMsPerDay = 86'400'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr sys_days kAutomationEpoch = std::chrono::year{1899} / 12 / 30;
// Days from 30 December 1899 to 1 January 1970.
constexpr std::int64_t kUnixEpochDay =
    (sys_days{std::chrono::year{1970} / 1 / 1} - kAutomationEpoch).count();
// 1 January 100 and 1 January 10000 as day numbers: the valid range is
// [kFirstDay, kEndDay) in whole days.
constexpr std::int64_t kFirstDay = (sys_days{std::chrono::year{100} / 1 / 1} - kAutomationEpoch).count();
constexpr std::int64_t kEndDay = (sys_days{std::chrono::year{10000} / 1 / 1} - kAutomationEpoch).count();

constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Milliseconds since 30 December 1899 00:00 on a straight time line.
std::int64_t DecodeLinearMs(double date) {
  if (std::isnan(date)) return 0;
  // Clamp first so that the integer conversion below stays defined; the
  // margin of a day is cut off exactly afterwards.
  date = std::clamp(date, static_cast<double>(kFirstDay - 2), static_cast<double>(kEndDay + 1));
  const double whole = std::trunc(date);
  const double fraction = std::fabs(date - whole);  // the time of day, whatever the sign
  const std::int64_t linear = static_cast<std::int64_t>(whole) * kMsPerDay +
                              std::llround(fraction * static_cast<double>(kMsPerDay));
  return std::clamp(linear, kFirstDay * kMsPerDay, kEndDay * kMsPerDay - 1);
}

double EncodeLinearMs(std::int64_t linear) {
  // A single correctly rounded division keeps the value as close to the
  // millisecond as a double allows; before the epoch the day counts back
  // while the time of day still counts forward.
  if (linear >= 0) return static_cast<double>(linear) / static_cast<double>(kMsPerDay);
  const std::int64_t day = FloorDiv(linear, kMsPerDay);
  const std::int64_t ms_of_day = linear - day * kMsPerDay;
  return -static_cast<double>(-day * kMsPerDay + ms_of_day) / static_cast<double>(kMsPerDay);
}

// Seconds since 1970-01-01 00:00 of the wall-clock fields in `fields`, read
// as if they were UTC.
std::int64_t WallSeconds(const std::tm& fields) {
  const sys_days date = std::chrono::year{fields.tm_year + 1900} /
                        static_cast<unsigned>(fields.tm_mon + 1) /
                        static_cast<unsigned>(fields.tm_mday);
  return static_cast<std::int64_t>(date.time_since_epoch().count()) * kSecondsPerDay +
         fields.tm_hour * 3600 + fields.tm_min * 60 + fields.tm_sec;
}

// The local offset from UTC in seconds at the UTC moment `utc_seconds`;
// 0 when the C library cannot tell.
std::int64_t LocalOffset(std::int64_t utc_seconds) {
  const std::time_t t = static_cast<std::time_t>(utc_seconds);
  std::tm fields{};
  if (localtime_r(&t, &fields) == nullptr) return 0;
  return WallSeconds(fields) - utc_seconds;
}

// The UTC moment shown locally as `wall` (seconds, wall clock read as UTC).
// Zones change their offset at most once within two days, so the offsets a
// day either side are the only candidates.
std::int64_t UtcFromWall(std::int64_t wall) {
  const std::int64_t before = LocalOffset(wall - kSecondsPerDay);
  const std::int64_t after = LocalOffset(wall + kSecondsPerDay);
  const bool before_fits = LocalOffset(wall - before) == before;
  const bool after_fits = LocalOffset(wall - after) == after;
  if (before_fits && after_fits) return std::min(wall - before, wall - after);
  if (after_fits) return wall - after;
  // Fits before the change, or falls into a gap: read with the earlier offset.
  return wall - before;
}

}  // namespace

double ToAutomationDate(std::chrono::system_clock::time_point moment) {
  // Rounded by hand, half to even: std::chrono::round overflows near
  // time_point::min().
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(moment.time_since_epoch()).count();
  std::int64_t ms = ns / 1'000'000;
  std::int64_t rest = ns % 1'000'000;
  if (rest < 0) {
    rest += 1'000'000;
    --ms;
  }
  if (rest > 500'000 || (rest == 500'000 && (ms & 1) != 0)) ++ms;
  const std::int64_t utc = FloorDiv(ms, 1000);
  const std::int64_t wall = utc + LocalOffset(utc);
  return EncodeLinearMs((wall + kUnixEpochDay * kSecondsPerDay) * 1000 + (ms - utc * 1000));
}

std::chrono::system_clock::time_point FromAutomationDate(double date) {
  using Clock = std::chrono::system_clock;
  using std::chrono::milliseconds;
  const std::int64_t wall_ms = DecodeLinearMs(date) - kUnixEpochDay * kMsPerDay;
  const std::int64_t wall = FloorDiv(wall_ms, 1000);
  const std::int64_t utc_ms = UtcFromWall(wall) * 1000 + (wall_ms - wall * 1000);
  constexpr std::int64_t kMaxMs =
      std::chrono::duration_cast<milliseconds>(Clock::duration::max()).count();
  constexpr std::int64_t kMinMs =
      std::chrono::duration_cast<milliseconds>(Clock::duration::min()).count();
  if (utc_ms > kMaxMs) return Clock::time_point::max();
  if (utc_ms < kMinMs) return Clock::time_point::min();
  return Clock::time_point{std::chrono::duration_cast<Clock::duration>(milliseconds{utc_ms})};
}

double AutomationDateFromCivil(int year, unsigned month, unsigned day, int hour, int minute,
                               int second) {
  const std::int64_t months = static_cast<std::int64_t>(year) * 12 + month - 1;
  const std::int64_t carried_year = FloorDiv(months, 12);
  if (carried_year < -32767 || carried_year > 32767) return 0.0;
  const sys_days first = std::chrono::year{static_cast<int>(carried_year)} /
                         static_cast<unsigned>(months - carried_year * 12 + 1) / 1;
  const std::int64_t day_number = (first - kAutomationEpoch).count() + day - 1;
  const std::int64_t seconds = day_number * kSecondsPerDay + static_cast<std::int64_t>(hour) * 3600 +
                               static_cast<std::int64_t>(minute) * 60 + second;
  return EncodeLinearMs(seconds * 1000);
}

CivilDateTime CivilFromAutomationDate(double date) {
  const std::int64_t linear = DecodeLinearMs(date);
  const std::int64_t day_number = FloorDiv(linear, kMsPerDay);
  const auto ms_of_day = static_cast<unsigned>(linear - day_number * kMsPerDay);
  const sys_days civil_day = kAutomationEpoch + days{day_number};
  const std::chrono::year_month_day ymd{civil_day};
  CivilDateTime out;
  out.year = static_cast<int>(ymd.year());
  out.month = static_cast<unsigned>(ymd.month());
  out.day = static_cast<unsigned>(ymd.day());
  out.hour = ms_of_day / 3'600'000;
  out.minute = ms_of_day / 60'000 % 60;
  out.second = ms_of_day / 1000 % 60;
  out.millisecond = ms_of_day % 1000;
  out.weekday = std::chrono::weekday{civil_day}.c_encoding();
  return out;
}

}  // namespace vpas
