// Tests of Money: exact rounding, range ends, saturation and the text form.
#include "shared/money.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace vpas {
namespace {

// The int64 range ends, which are exactly the units held by Money::Max() and Money::Min().
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Each case gives an input double and the units FromDouble must return; zero, negative zero and
// the denormals all fall below half a unit and give 0.
TEST(MoneyTest, FromDoubleRoundsTheExactValue) {
  struct Case {
    double value;
    std::int64_t units;
  };
  const Case cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {0.15, 1500},  // 1499.99999999999994... * 1e-4
      {1.005, 10050},
      {0.0001 * 3, 3},
      {-2.675, -26750},
      {12.34, 123400},
      {-0.5, -5000},
      // True ties exist only for dyadic values: half to even.
      {0.03125, 312},
      {0.09375, 938},
      {-0.03125, -312},
      {-0.09375, -938},
      // A rounded product would land on .5 here; the double itself lies above
      // or below the half-way point, and that decides.
      {0.00005, 1},
      {0.00015, 1},
      {14427.25095, 144272509},
      {61117.80025, 611178003},
      {0.00004999, 0},
      {-0.00004999, 0},
      {0.00005001, 1},
      {-0.00005001, -1},
      {std::numeric_limits<double>::denorm_min(), 0},
      {-std::numeric_limits<double>::denorm_min(), 0},
      {922337203685477.0, 9223372036854770000},
      {-922337203685477.0, -9223372036854770000},
      // Beyond 2^52 units the rounded product is whole and its rounding
      // error carries the half.
      {100000000000000.03125, 1000000000000000312},
      {100000000000000.09375, 1000000000000000938},
      {-100000000000000.03125, -1000000000000000312},
  };
  for (const Case& c : cases) {
    // Hexfloat prints the exact bits of a failing input, which decimal output could round away.
    SCOPED_TRACE(testing::Message() << std::hexfloat << c.value);
    EXPECT_EQ(Money::FromDouble(c.value).units(), c.units);
  }
}

// Inputs whose product with 10000 reaches 2^63 or lies below -2^63 clamp before any integer
// conversion; NaN alone maps to zero.
TEST(MoneyTest, FromDoubleOutsideTheRangeClamps) {
  struct Case {
    double value;
    std::int64_t units;
  };
  const Case cases[] = {
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), kMax},
      {-std::numeric_limits<double>::infinity(), kMin},
      {1e300, kMax},
      {-1e300, kMin},
      // The nearest doubles to the range ends lie just outside it.
      {922337203685477.5807, kMax},
      {-922337203685477.5808, kMin},
      // 2^63 / 10000 exactly: one past the top; its negation is the bottom.
      {922337203685477.5808, kMax},
      {-9223372036854775808.0 / 10000, kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hexfloat << c.value);
    EXPECT_EQ(Money::FromDouble(c.value).units(), c.units);
  }
}

// x * 10000 rounded half to even, worked out on the exact binary value.
std::int64_t ReferenceUnits(double x) {
  // frexp splits x into a fraction of magnitude in [0.5, 1) and a power of two; scaling that
  // fraction by 2^53 gives an exact integer mantissa, negative for negative x.
  int exponent = 0;
  const double fraction = std::frexp(x, &exponent);
  const auto mantissa = static_cast<__int128>(std::ldexp(fraction, 53));
  exponent -= 53;  // x == mantissa * 2^exponent
  const __int128 scaled = mantissa * Money::kUnitsPerWhole;
  // A non-negative exponent means x is whole, so x * 10000 needs no rounding.
  if (exponent >= 0) return static_cast<std::int64_t>(scaled << exponent);
  const int shift = -exponent;
  // Here |scaled| is below 2^67, so a shift of 100 or more leaves less than half a unit; returning
  // early also keeps every shift below 128 bits.
  if (shift >= 100) return 0;
  // The arithmetic shift floors negative values too, so remainder lies in [0, 2^shift). Example:
  // 0.03125 gives scaled 2^52 * 10000 and shift 57; quotient 312, remainder equals half, 312 is
  // even, result 312.
  __int128 quotient = scaled >> shift;  // floor
  const __int128 remainder = scaled - (quotient << shift);
  const __int128 half = static_cast<__int128>(1) << (shift - 1);
  if (remainder > half || (remainder == half && (quotient & 1) != 0)) ++quotient;
  return static_cast<std::int64_t>(quotient);
}

// Random 53-bit mantissas with exponents -80..-4 span about 3.7e-9 to 5.6e14; the fixed seed makes
// a failure repeat on every run.
TEST(MoneyTest, FromDoubleMatchesExactArithmetic) {
  std::mt19937_64 random(46368);
  std::uniform_int_distribution<std::int64_t> mantissa(std::int64_t{1} << 52, (std::int64_t{1} << 53) - 1);
  std::uniform_int_distribution<int> exponent(-80, -4);  // up to about 5.6e14
  for (int i = 0; i < 500'000; ++i) {
    double x = std::ldexp(static_cast<double>(mantissa(random)), exponent(random));
    // Every fourth value sits on or next to a half-way point.
    if (i % 4 == 0) {
      // half is a double near a half-way point; nextafter toward half itself, toward zero or
      // toward 1e300 picks it or one of its two neighbours, cycling with i / 4 % 3.
      const double half = (std::round(x * 10000) + 0.5) / 10000;
      const double toward[] = {half, 0.0, 1e300};
      x = std::nextafter(half, toward[i / 4 % 3]);
    }
    if (i % 2 == 1) x = -x;
    // ASSERT stops at the first mismatch instead of reporting up to 500,000 failures.
    ASSERT_EQ(Money::FromDouble(x).units(), ReferenceUnits(x)) << std::hexfloat << x;
  }
}

TEST(MoneyTest, DoubleRoundTripIsExactBelowTwoToThe39) {
  std::mt19937_64 random(20261212);
  // The units of 2^39 whole amounts, the bound the header states for exact round trips.
  const std::int64_t limit = (std::int64_t{1} << 39) * Money::kUnitsPerWhole;
  std::uniform_int_distribution<std::int64_t> any(-limit + 1, limit - 1);
  std::uniform_int_distribution<std::int64_t> small(-10'000'000, 10'000'000);
  for (int i = 0; i < 200'000; ++i) {
    // Each pass tests a random amount across the whole bound, a small one within 1000 whole, and
    // amounts walking inward from both ends of the bound.
    for (std::int64_t units : {any(random), small(random), limit - 1 - (i % 1000), -limit + 1 + (i % 1000)}) {
      const Money m = Money::FromUnits(units);
      ASSERT_EQ(Money::FromDouble(m.ToDouble()), m) << units;
    }
  }
}

TEST(MoneyTest, ToDoubleIsTheNearestDouble) {
  // 1500 / 10000 is one correctly rounded division, so it yields the same double as the literal
  // 0.15.
  EXPECT_EQ(Money::FromUnits(1500).ToDouble(), 0.15);
  EXPECT_EQ(Money::FromUnits(-26750).ToDouble(), -2.675);
  EXPECT_EQ(Money::FromUnits(1).ToDouble(), 0.0001);
  EXPECT_EQ(Money::FromUnits(0).ToDouble(), 0.0);
}

TEST(MoneyTest, ArithmeticSaturatesAtTheRangeEnds) {
  const Money max = Money::Max();
  const Money min = Money::Min();
  const Money cent = Money::FromUnits(100);
  EXPECT_EQ(max + cent, max);
  EXPECT_EQ(min - cent, min);
  EXPECT_EQ(min + -cent, min);
  EXPECT_EQ(max - -cent, max);
  // 0 - Min overflows and saturates toward Max because the subtrahend is negative; Max negates to
  // kMin + 1 without overflow.
  EXPECT_EQ(-min, max);
  EXPECT_EQ(-max, Money::FromUnits(kMin + 1));
  EXPECT_EQ(max * 2, max);
  EXPECT_EQ(max * -2, min);
  EXPECT_EQ(min * 2, min);
  // Operands of equal sign overflow to the positive end, so Min times -1 saturates at Max.
  EXPECT_EQ(min * -1, max);
  EXPECT_EQ(-3 * max, min);
  // Just inside the range nothing saturates.
  EXPECT_EQ((max - cent) + cent, max);
  // kMin + 100 minus 100 lands exactly on kMin without overflowing.
  EXPECT_EQ(Money::FromUnits(kMin + 100) - cent, min);
}

TEST(MoneyTest, ArithmeticAndOrder) {
  const Money price = Money::FromUnits(1250);  // 0.125 per page
  // 1250 units times 17 pages is 21250 units, that is 2.125.
  EXPECT_EQ((price * 17).units(), 21250);
  EXPECT_EQ((17 * price).units(), 21250);
  EXPECT_EQ((price * 0).units(), 0);
  Money total;
  total += price;
  total += price;
  total -= Money::FromUnits(500);
  // 1250 + 1250 - 500 = 2000 units.
  EXPECT_EQ(total.units(), 2000);
  EXPECT_LT(Money::FromUnits(-1), Money());
  EXPECT_GT(Money::FromUnits(1), Money());
  EXPECT_LE(price, price);
  EXPECT_NE(price, -price);
}

TEST(MoneyTest, ToStringHasFourDecimals) {
  struct Case {
    std::int64_t units;
    const char* text;
  };
  const Case cases[] = {
      {0, "0.0000"},
      {123400, "12.3400"},
      {-5000, "-0.5000"},
      {1, "0.0001"},
      {-1, "-0.0001"},
      {10000, "1.0000"},
      {-123456789, "-12345.6789"},
      {kMax, "922337203685477.5807"},
      {kMin, "-922337203685477.5808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.units);
    EXPECT_EQ(Money::FromUnits(c.units).ToString(), c.text);
    // Parse must read each printed text back to the same units, including Min, whose magnitude has
    // no positive int64.
    EXPECT_EQ(Money::Parse(c.text), Money::FromUnits(c.units));
  }
}

TEST(MoneyTest, ParseAcceptsFewerDecimalsAndASign) {
  struct Case {
    const char* text;
    std::int64_t units;
  };
  // "-0" gives 0, leading zeros are accepted, and Min parses because the digits accumulate as a
  // negated magnitude.
  const Case cases[] = {
      {"12.3", 123000},  {"12", 120000},  {"7.0001", 70001}, {"-0.5", -5000},
      {"+3.25", 32500},  {"-0", 0},       {"0007.5", 75000}, {"-922337203685477.5808", kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = Money::Parse(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->units(), c.units);
  }
}

TEST(MoneyTest, ParseRejectsOtherText) {
  // The positive amount one past Max fills the negated accumulator to kMin, which has no negation,
  // so Parse rejects it; twenty nines overflow the multiply.
  const char* const cases[] = {
      "",       "-",       "+",          ".5",     "12.",       "12.34567", "1,5",
      " 1.5",   "1.5 ",    "1e3",        "--1",    "+-1",       "0x10",     "1.2.3",
      "abc",    "1.-5",    "922337203685477.5808", "-922337203685477.5809",
      "99999999999999999999",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Money::Parse(text).has_value());
  }
}

}  // namespace
}  // namespace vpas
