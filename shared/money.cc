// Money conversions: exact rounding from doubles and the four-decimal text form.
#include "shared/money.h"

#include <cmath>

namespace vpas {

namespace {

constexpr double kTwoPow63 = 9223372036854775808.0;

// Adds with saturation; `base` is a whole count and `step` a small correction.
std::int64_t SaturatingAdd(std::int64_t base, std::int64_t step) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(base, step, &r)) {
    return step > 0 ? std::numeric_limits<std::int64_t>::max()
                    : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

}  // namespace

Money Money::FromDouble(double value) {
  if (std::isnan(value)) return Money();
  // The product is rounded once; fma recovers its rounding error exactly, so
  // p + e is the true value * 10000 and the decision below is exact.
  const double p = value * static_cast<double>(kUnitsPerWhole);
  if (p >= kTwoPow63) return Max();
  if (p < -kTwoPow63) return Min();
  const double e = std::fma(value, static_cast<double>(kUnitsPerWhole), -p);
  const double f = std::floor(p);
  const std::int64_t base = static_cast<std::int64_t>(f);
  const double r = p - f;  // exact, in [0, 1)
  if (r != 0.0) {
    // p has a fraction, so its ulp is below one and |e| <= ulp/2 <= r/2:
    // e can only decide the exact half-way case.
    int side = r > 0.5 ? 1 : r < 0.5 ? -1 : (e > 0 ? 1 : e < 0 ? -1 : 0);
    bool up = side > 0 || (side == 0 && (base & 1) != 0);
    return Money(SaturatingAdd(base, up ? 1 : 0));
  }
  // p is whole (always so from 2^52 on); e may then exceed one unit.
  const double ef = std::floor(e);
  const double er = e - ef;  // exact, in [0, 1)
  const std::int64_t k = static_cast<std::int64_t>(ef);
  // (base + k) & 1 without forming a sum that could overflow.
  bool up = er > 0.5 || (er == 0.5 && ((base ^ k) & 1) != 0);
  return Money(SaturatingAdd(base, k + (up ? 1 : 0)));
}

double Money::ToDouble() const {
  // One correctly rounded division gives the nearest double to the decimal.
  return static_cast<double>(units_) / static_cast<double>(kUnitsPerWhole);
}

std::string Money::ToString() const {
  // Work on the magnitude as unsigned so that Min() has one too.
  const bool negative = units_ < 0;
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(units_) : static_cast<std::uint64_t>(units_);
  const std::uint64_t whole = magnitude / kUnitsPerWhole;
  std::uint64_t fraction = magnitude % kUnitsPerWhole;
  std::string decimals(4, '0');
  for (int i = 3; i >= 0; --i) {
    decimals[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  return (negative ? "-" : "") + std::to_string(whole) + "." + decimals;
}

std::optional<Money> Money::Parse(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::string_view whole = text;
  std::string_view decimals;
  if (const auto dot = text.find('.'); dot != std::string_view::npos) {
    whole = text.substr(0, dot);
    decimals = text.substr(dot + 1);
    if (decimals.empty() || decimals.size() > 4) return std::nullopt;
  }
  if (whole.empty()) return std::nullopt;
  auto is_digits = [](std::string_view s) {
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (!is_digits(whole) || !is_digits(decimals)) return std::nullopt;

  // Accumulate the negated magnitude so that Min() itself can be read.
  std::int64_t units = 0;
  auto push_digit = [&units](char c) {
    return !__builtin_mul_overflow(units, 10, &units) &&
           !__builtin_sub_overflow(units, c - '0', &units);
  };
  for (char c : whole) {
    if (!push_digit(c)) return std::nullopt;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (!push_digit(i < decimals.size() ? decimals[i] : '0')) return std::nullopt;
  }
  if (negative) return Money(units);
  if (units == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return Money(-units);
}

}  // namespace vpas
