// Tests of automation dates: fixed points, negative dates, rounding, range ends and local time.
#include "shared/automation_date.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace vpas {

// Readable failure messages for civil fields.
void PrintTo(const CivilDateTime& c, std::ostream* out) {
  *out << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute << ":"
       << c.second << "." << c.millisecond << " weekday " << c.weekday;
}

namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using TimePoint = std::chrono::system_clock::time_point;

// Builds a system_clock moment from UTC calendar fields; the hours, minutes and seconds are added
// as durations, so values past their usual range carry into the next day.
TimePoint Utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return TimePoint{sys_days{std::chrono::year{y} / m / d}} + hours{hh} +
         std::chrono::minutes{mm} + seconds{ss};
}

// The arguments follow the member order of CivilDateTime (year, month, day, hour, minute, second,
// millisecond, weekday), because the braced initialiser fills the members by position.
CivilDateTime Civil(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
                    unsigned ms, unsigned wd) {
  return CivilDateTime{y, mo, d, h, mi, s, ms, wd};
}

// Runs a test in a given time zone and puts the previous one back.
class ScopedTimeZone {
 public:
  // The old TZ value is copied into a string before setenv, because the pointer getenv returned
  // may not stay valid once the environment changes; tzset then makes localtime_r use the new
  // zone.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // Puts back the saved zone, or removes TZ when none was set, and calls tzset again so later
  // tests convert in the process's original zone.
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was unset, which is kept apart from a TZ that was set to some value.
  std::optional<std::string> saved_;
};

// Each fixed point is checked both ways: the date to civil fields, and those fields back to the
// date through AutomationDateFromCivil. Day 0 is a Saturday (weekday 6). The last two rows are the
// first and the last day of the valid range.
TEST(AutomationDateTest, CivilFixedPoints) {
  struct Case {
    double date;
    CivilDateTime civil;
  };
  const Case cases[] = {
      {0.0, Civil(1899, 12, 30, 0, 0, 0, 0, 6)},
      {1.0, Civil(1899, 12, 31, 0, 0, 0, 0, 0)},
      {2.0, Civil(1900, 1, 1, 0, 0, 0, 0, 1)},
      {60.0, Civil(1900, 2, 28, 0, 0, 0, 0, 3)},  // no 29 February 1900
      {61.0, Civil(1900, 3, 1, 0, 0, 0, 0, 4)},
      {25569.0, Civil(1970, 1, 1, 0, 0, 0, 0, 4)},
      {36526.0, Civil(2000, 1, 1, 0, 0, 0, 0, 6)},
      {46368.5, Civil(2026, 12, 12, 12, 0, 0, 0, 6)},
      {46110.25, Civil(2026, 3, 29, 6, 0, 0, 0, 0)},
      // The integer part counts back, the fraction forward.
      {-1.0, Civil(1899, 12, 29, 0, 0, 0, 0, 5)},
      {-1.25, Civil(1899, 12, 29, 6, 0, 0, 0, 5)},
      {-1.75, Civil(1899, 12, 29, 18, 0, 0, 0, 5)},
      {-0.5, Civil(1899, 12, 30, 12, 0, 0, 0, 6)},
      {-2.0, Civil(1899, 12, 28, 0, 0, 0, 0, 4)},
      {-657434.0, Civil(100, 1, 1, 0, 0, 0, 0, 5)},
      {2958465.0, Civil(9999, 12, 31, 0, 0, 0, 0, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(CivilFromAutomationDate(c.date), c.civil);
    const CivilDateTime& v = c.civil;
    // Milliseconds are not passed back, and every case here has whole seconds. For -0.5, trunc
    // gives -0 with fraction 0.5, so reading yields 12:00 on day 0, and writing that gives 0.5.
    const double back =
        AutomationDateFromCivil(v.year, v.month, v.day, static_cast<int>(v.hour),
                                static_cast<int>(v.minute), static_cast<int>(v.second));
    // -0.5 and 0.5 are one moment; writing picks the positive form.
    EXPECT_EQ(back, c.date == -0.5 ? 0.5 : c.date);
  }
}

// Each case sits a fraction of a millisecond from a boundary, to check that DecodeLinearMs rounds
// to the nearest millisecond instead of truncating.
TEST(AutomationDateTest, RoundsToTheNearestMillisecond) {
  struct Case {
    double date;
    CivilDateTime civil;
  };
  // One millisecond expressed in days.
  const double ms = 1.0 / 86'400'000;
  // Worked example for the sixth row: the value is about -1.99999999768. trunc gives -1, and the
  // fraction 1 - 0.2 ms rounds to a full day of 86,400,000 ms. The linear value is then
  // -86,400,000 + 86,400,000 = 0, which is midnight on 30 December 1899.
  const Case cases[] = {
      {ms * 0.4, Civil(1899, 12, 30, 0, 0, 0, 0, 6)},
      {ms * 0.6, Civil(1899, 12, 30, 0, 0, 0, 1, 6)},
      {46368.0 + 1500 * ms, Civil(2026, 12, 12, 0, 0, 1, 500, 6)},
      // Rounding up past midnight moves to the next day, also before the epoch.
      {46368.0 - ms * 0.2, Civil(2026, 12, 12, 0, 0, 0, 0, 6)},
      {46368.0 - ms * 0.7, Civil(2026, 12, 11, 23, 59, 59, 999, 5)},
      {-1.0 - (1.0 - ms * 0.2), Civil(1899, 12, 30, 0, 0, 0, 0, 6)},
      {-1.0 - (1.0 - ms * 1.2), Civil(1899, 12, 29, 23, 59, 59, 999, 5)},
  };
  for (const Case& c : cases) {
    // Hex float output shows the exact double, because several inputs differ only in their last
    // bits.
    SCOPED_TRACE(testing::Message() << std::hexfloat << c.date);
    EXPECT_EQ(CivilFromAutomationDate(c.date), c.civil);
  }
}

// Covers both clamps in DecodeLinearMs: the value clamp before the integer conversion, and the
// millisecond clamp to the first millisecond of the year 100 or the last one of 9999.
TEST(AutomationDateTest, OutOfRangeClampsAndNanReadsAsZero) {
  const CivilDateTime first = Civil(100, 1, 1, 0, 0, 0, 0, 5);
  const CivilDateTime last = Civil(9999, 12, 31, 23, 59, 59, 999, 5);
  struct Case {
    double date;
    CivilDateTime civil;
  };
  // For -657434.99999999 the integer part is -657434, the first valid day, and the fraction counts
  // forward to 23:59:59.999. With one more 9 the fraction rounds to a whole day, which gives
  // midnight of 2 January 100.
  const Case cases[] = {
      {std::nan(""), Civil(1899, 12, 30, 0, 0, 0, 0, 6)},
      {std::numeric_limits<double>::infinity(), last},
      {-std::numeric_limits<double>::infinity(), first},
      {1e300, last},
      {-1e300, first},
      {2958466.0, last},
      {2958465.9999999999, last},  // would round into the year 10000
      {-657435.0, first},
      {-657434.99999999, Civil(100, 1, 1, 23, 59, 59, 999, 5)},
      {-657434.9999999999, Civil(100, 1, 2, 0, 0, 0, 0, 6)},  // rounds forward to midnight
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hexfloat << c.date);
    EXPECT_EQ(CivilFromAutomationDate(c.date), c.civil);
  }
}

// Years and months carry through FloorDiv on a month count. Days, hours, minutes and seconds carry
// through plain addition of seconds. For example, hour -6 on day 46368 is 46368 * 86400 - 21600
// seconds, which is 46367.75.
TEST(AutomationDateTest, FromCivilCarriesFieldsOver) {
  struct Case {
    int year;
    unsigned month, day;
    int hour, minute, second;
    double date;
  };
  const Case cases[] = {
      {2026, 12, 12, 12, 0, 0, 46368.5},
      {2026, 13, 1, 0, 0, 0, AutomationDateFromCivil(2027, 1, 1)},
      {2026, 0, 1, 0, 0, 0, AutomationDateFromCivil(2025, 12, 1)},
      {2026, 3, 0, 0, 0, 0, AutomationDateFromCivil(2026, 2, 28)},
      {2024, 2, 30, 0, 0, 0, AutomationDateFromCivil(2024, 3, 1)},
      {2026, 12, 12, 24, 0, 0, 46369.0},
      {2026, 12, 12, -6, 0, 0, 46367.75},
      {2026, 12, 12, 0, 0, -1, AutomationDateFromCivil(2026, 12, 11, 23, 59, 59)},
      {2026, 12, 12, 0, 90, 0, 46368.0 + 1.5 / 24},
      {1899, 12, 29, 6, 0, 0, -1.25},
      {1899, 12, 30, -18, 0, 0, -1.25},
      {40000, 1, 1, 0, 0, 0, 0.0},  // beyond the calendar's years
      {-40000, 1, 1, 0, 0, 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day << " " << c.hour
                                    << ":" << c.minute << ":" << c.second);
    EXPECT_EQ(AutomationDateFromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second),
              c.date);
  }
}

// Sweeps the valid range in steps of 997 days. Each date is built from the epoch with hour = day *
// 24, so the carry logic places it. The loop then checks the time of day, the weekday, and that
// writing the fields it read gives back the same double.
TEST(AutomationDateTest, CivilRoundTripIsStableOverTheWholeRange) {
  // Every 997th day with a changing time of day, on both sides of the epoch.
  for (std::int64_t day = -657434; day <= 2958465; day += 997) {
    // Keeps the second of day in 0..86399 even for negative days, whose C++ remainder is negative.
    // The multiplier only varies the time from one step to the next.
    const int second_of_day = static_cast<int>((day * 7919 % 86400 + 86400) % 86400);
    const double date =
        AutomationDateFromCivil(1899, 12, 30, static_cast<int>(day * 24), 0, second_of_day);
    const CivilDateTime civil = CivilFromAutomationDate(date);
    ASSERT_EQ(civil.hour * 3600 + civil.minute * 60 + civil.second,
              static_cast<unsigned>(second_of_day))
        << day;
    // Day 0 is a Saturday (6), so the weekday is (day + 6) mod 7. Adding 7 keeps the remainder
    // non-negative before the epoch.
    ASSERT_EQ(civil.weekday, static_cast<unsigned>((day % 7 + 7 + 6) % 7)) << day;
    ASSERT_EQ(AutomationDateFromCivil(civil.year, civil.month, civil.day,
                                      static_cast<int>(civil.hour), static_cast<int>(civil.minute),
                                      static_cast<int>(civil.second)),
              date)
        << day;
  }
}

// UTC0 is a POSIX TZ string with zero offset, so the local wall clock equals UTC and the results
// match the pure calendar values.
TEST(AutomationDateTest, LocalTimeInUtc) {
  ScopedTimeZone zone("UTC0");
  EXPECT_EQ(ToAutomationDate(Utc(2026, 12, 12, 12)), 46368.5);
  EXPECT_EQ(ToAutomationDate(Utc(1970, 1, 1)), 25569.0);
  EXPECT_EQ(ToAutomationDate(Utc(1899, 12, 29, 6)), -1.25);
  EXPECT_EQ(FromAutomationDate(46368.5), Utc(2026, 12, 12, 12));
  EXPECT_EQ(FromAutomationDate(-1.25), Utc(1899, 12, 29, 6));
  // NaN reads as 0.0, which is midnight on 30 December 1899.
  EXPECT_EQ(FromAutomationDate(std::nan("")), Utc(1899, 12, 30));
}

TEST(AutomationDateTest, MomentsRoundToTheMillisecond) {
  ScopedTimeZone zone("UTC0");
  const TimePoint base = Utc(2026, 12, 12, 12);
  // 1.499 ms rounds down to 1 ms.
  EXPECT_EQ(FromAutomationDate(ToAutomationDate(base + std::chrono::microseconds{1499})),
            base + milliseconds{1});
  // 1.5 ms is a tie. ToAutomationDate rounds half to even, and the truncated count 1 is odd, so it
  // goes up to 2.
  EXPECT_EQ(FromAutomationDate(ToAutomationDate(base + std::chrono::microseconds{1500})),
            base + milliseconds{2});
  // Here truncation gives base - 2 ms with a remainder of exactly half. That count is even, so it
  // stays at 2 ms earlier.
  EXPECT_EQ(FromAutomationDate(ToAutomationDate(base - std::chrono::microseconds{1500})),
            base - milliseconds{2});
  // Before 1970 the seconds count is negative; the milliseconds still count forward.
  const TimePoint old = Utc(1950, 6, 1, 0, 0, 0) - milliseconds{250};
  // FloorDiv splits -250 ms from a whole second into the previous second plus 750 ms, which is why
  // the fields read 23:59:59.750.
  EXPECT_EQ(CivilFromAutomationDate(ToAutomationDate(old)), Civil(1950, 5, 31, 23, 59, 59, 750, 3));
  EXPECT_EQ(FromAutomationDate(ToAutomationDate(old)), old);
}

TEST(AutomationDateTest, MomentsOutsideTheClockClamp) {
  ScopedTimeZone zone("UTC0");
  // 1500 and 2300 lie outside what a nanosecond system_clock holds, so the result is the clock's
  // end.
  EXPECT_EQ(FromAutomationDate(AutomationDateFromCivil(1500, 1, 1)), TimePoint::min());
  EXPECT_EQ(FromAutomationDate(AutomationDateFromCivil(2300, 1, 1)), TimePoint::max());
  EXPECT_EQ(FromAutomationDate(std::numeric_limits<double>::infinity()), TimePoint::max());
  // The clock's own ends are inside the date range and convert.
  EXPECT_EQ(CivilFromAutomationDate(ToAutomationDate(TimePoint::min())).year, 1677);
  EXPECT_EQ(CivilFromAutomationDate(ToAutomationDate(TimePoint::max())).year, 2262);
}

// Gap trace for 02:30 on 29 March: the candidate offsets are +1 h and +2 h. 02:30 minus 1 h is
// 01:30 UTC, where the offset is already +2 h, and 02:30 minus 2 h is 00:30 UTC, where it is still
// +1 h. Neither fits, so UtcFromWall uses the earlier offset and gives 01:30 UTC.
TEST(AutomationDateTest, BerlinAcrossTheSpringChange) {
  ScopedTimeZone zone("Europe/Berlin");
  // 29 March 2026: 02:00 CET becomes 03:00 CEST at 01:00 UTC.
  const double before = ToAutomationDate(Utc(2026, 3, 29, 0, 59, 59));
  const double after = ToAutomationDate(Utc(2026, 3, 29, 1, 0, 0));
  EXPECT_EQ(CivilFromAutomationDate(before), Civil(2026, 3, 29, 1, 59, 59, 0, 0));
  EXPECT_EQ(CivilFromAutomationDate(after), Civil(2026, 3, 29, 3, 0, 0, 0, 0));
  EXPECT_EQ(after, AutomationDateFromCivil(2026, 3, 29, 3));
  EXPECT_EQ(FromAutomationDate(before), Utc(2026, 3, 29, 0, 59, 59));
  EXPECT_EQ(FromAutomationDate(after), Utc(2026, 3, 29, 1, 0, 0));
  // 02:30 does not exist; it is read with the winter offset and lands at 03:30.
  EXPECT_EQ(FromAutomationDate(AutomationDateFromCivil(2026, 3, 29, 2, 30)),
            Utc(2026, 3, 29, 1, 30));
  // Noon a day before and a day after the change shows the two offsets, +1 h and +2 h, that
  // UtcFromWall takes from a day either side of a wall time.
  EXPECT_EQ(FromAutomationDate(AutomationDateFromCivil(2026, 3, 28, 12)), Utc(2026, 3, 28, 11));
  EXPECT_EQ(FromAutomationDate(AutomationDateFromCivil(2026, 3, 30, 12)), Utc(2026, 3, 30, 10));
}

// Both candidates fit 02:30 here. 02:30 minus 2 h is 00:30 UTC, where the offset is +2 h, and
// 02:30 minus 1 h is 01:30 UTC, where it is +1 h. UtcFromWall therefore takes the smaller moment,
// 00:30 UTC.
TEST(AutomationDateTest, BerlinAcrossTheAutumnChange) {
  ScopedTimeZone zone("Europe/Berlin");
  // 25 October 2026: 03:00 CEST becomes 02:00 CET at 01:00 UTC, so the
  // wall-clock hour from 02:00 happens twice.
  const double first = ToAutomationDate(Utc(2026, 10, 25, 0, 30));
  const double second = ToAutomationDate(Utc(2026, 10, 25, 1, 30));
  EXPECT_EQ(first, AutomationDateFromCivil(2026, 10, 25, 2, 30));
  // Two moments an hour apart give one automation date, because the date records only the wall
  // clock.
  EXPECT_EQ(second, first);
  EXPECT_EQ(FromAutomationDate(first), Utc(2026, 10, 25, 0, 30));
  // 03:00 fits only the later offset: 01:00 UTC already has +1 h, so it maps to 02:00 UTC.
  EXPECT_EQ(FromAutomationDate(AutomationDateFromCivil(2026, 10, 25, 3)), Utc(2026, 10, 25, 2));
  EXPECT_EQ(FromAutomationDate(AutomationDateFromCivil(2026, 10, 25, 1, 59, 59)),
            Utc(2026, 10, 24, 23, 59, 59));
}

// Walks a year in half-hour steps from 00:00:00.123 UTC in several zones. The 123 ms checks that
// milliseconds survive the offset arithmetic.
TEST(AutomationDateTest, RoundTripEveryHourOfAYearInSeveralZones) {
  for (const char* name : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "UTC0"}) {
    SCOPED_TRACE(name);
    ScopedTimeZone zone(name);
    for (TimePoint t = Utc(2026, 1, 1, 0, 0, 0) + milliseconds{123}; t < Utc(2027, 1, 1);
         t += std::chrono::minutes{30}) {
      const double date = ToAutomationDate(t);
      const TimePoint back = FromAutomationDate(date);
      // Only the repeated autumn hour can come back as its earlier twin.
      ASSERT_LE(back, t);
      ASSERT_LE(t - back, hours{1});
      // Whatever moment comes back, it must show the same wall-clock reading.
      ASSERT_EQ(ToAutomationDate(back), date);
    }
  }
}

}  // namespace
}  // namespace vpas
