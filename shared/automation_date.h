// Automation dates: days since 30 December 1899 00:00 with the time of day as fraction.
#pragma once

#include <chrono>

namespace vpas {

// Design note. An automation date counts local wall-clock days. Its integer
// part is the day, counted back for negative values, and its fraction is
// always the time of day counted forward from midnight: -1.25 is
// 29 December 1899 06:00, and -0.5 is the same moment as 0.5. All
// conversions work in whole milliseconds, rounding to the nearest one, so
// that a date read back and written again keeps its value.
//
// Valid automation dates run from 1 January 100 00:00:00.000 to
// 31 December 9999 23:59:59.999; readers clamp values beyond that range to
// its ends and read NaN as 0.0.
//
// Local time is the process time zone (TZ) as the C library last set it up;
// a process that changes TZ must call tzset() before converting. Every
// function here is thread-safe (localtime_r only).

struct CivilDateTime {
  int year = 1899;
  unsigned month = 12;  // 1..12
  unsigned day = 30;    // 1..31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  unsigned millisecond = 0;
  unsigned weekday = 6;  // 0 = Sunday .. 6 = Saturday

  friend bool operator==(const CivilDateTime&, const CivilDateTime&) = default;
};

// The local wall-clock reading of `moment` as an automation date, rounded to
// the millisecond.
double ToAutomationDate(std::chrono::system_clock::time_point moment);

// The moment whose local wall-clock reading is `date`. A wall time that a
// daylight-saving change skips is read with the offset in force before the
// change (02:30 on a night the clock jumps from 02:00 to 03:00 gives the
// moment shown as 03:30); a wall time that occurs twice gives the earlier
// moment. Dates beyond what system_clock::time_point holds (about 1677 to
// 2262 with nanosecond ticks) clamp to time_point::min() / max().
std::chrono::system_clock::time_point FromAutomationDate(double date);

// Pure calendar arithmetic, no time zone: the automation date of the given
// civil date and time. Fields outside their usual range carry over as mktime
// does (month 13 is January of the next year, day 0 the last day of the
// previous month, hour 24 the next day, negative values count back). Returns
// 0.0 when the carried year falls outside -32767..32767.
double AutomationDateFromCivil(int year, unsigned month, unsigned day, int hour = 0,
                               int minute = 0, int second = 0);

// Pure calendar arithmetic, no time zone: the civil fields of `date`, rounded
// to the millisecond, with the day of the week.
CivilDateTime CivilFromAutomationDate(double date);

}  // namespace vpas
