// Money: fixed-point amounts of four decimal places, as prices, costs and budgets are kept.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace vpas {

// A signed count of ten-thousandths, the same representation as an automation
// currency value. Range: -922337203685477.5808 .. 922337203685477.5807.
// Arithmetic saturates at the ends of the range instead of wrapping, so an
// overflowing sum can never turn a large debt into a credit.
// A value type: safe to copy between threads; no shared state.
class Money {
 public:
  static constexpr std::int64_t kUnitsPerWhole = 10000;

  constexpr Money() = default;

  static constexpr Money FromUnits(std::int64_t units) { return Money(units); }
  static constexpr Money Max() { return Money(std::numeric_limits<std::int64_t>::max()); }
  static constexpr Money Min() { return Money(std::numeric_limits<std::int64_t>::min()); }

  // The ten-thousandth nearest to the exact binary value of `value`, ties to
  // the even count as automation currency conversion does (0.03125 -> 0.0312,
  // 0.09375 -> 0.0938). Only such dyadic values are true ties: a decimal half
  // like 0.00005 is stored a little above or below it and rounds that way
  // (0.00005 -> 0.0001), where a rounded product would have met a false tie.
  // NaN gives zero; values beyond the range (infinities included) give Max()
  // or Min().
  static Money FromDouble(double value);

  // The double nearest to the amount. FromDouble(m.ToDouble()) == m for every
  // amount below 2^39 (about 5.5e11) in magnitude; above that a double no
  // longer holds four decimal places.
  double ToDouble() const;

  // "12.3400", "-0.5000": optional minus, whole part, '.', exactly four decimals.
  std::string ToString() const;

  // Reads "[+|-]digits[.d{1,4}]" ("12.3", "-0.5000", "7"). Returns nullopt for
  // anything else: empty text, blanks, more than four decimals (they would
  // have to be rounded), a missing whole part (".5"), a trailing '.', or an
  // amount outside the range.
  static std::optional<Money> Parse(std::string_view text);

  constexpr std::int64_t units() const { return units_; }

  friend constexpr Money operator+(Money a, Money b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a.units_, b.units_, &r)) return b.units_ > 0 ? Max() : Min();
    return Money(r);
  }
  friend constexpr Money operator-(Money a, Money b) {
    std::int64_t r = 0;
    if (__builtin_sub_overflow(a.units_, b.units_, &r)) return b.units_ < 0 ? Max() : Min();
    return Money(r);
  }
  friend constexpr Money operator-(Money a) { return Money() - a; }
  // Pages (or copies) times a unit price.
  friend constexpr Money operator*(Money a, std::int64_t n) {
    std::int64_t r = 0;
    if (__builtin_mul_overflow(a.units_, n, &r)) return (a.units_ < 0) != (n < 0) ? Min() : Max();
    return Money(r);
  }
  friend constexpr Money operator*(std::int64_t n, Money a) { return a * n; }
  constexpr Money& operator+=(Money b) { return *this = *this + b; }
  constexpr Money& operator-=(Money b) { return *this = *this - b; }

  friend constexpr auto operator<=>(const Money&, const Money&) = default;
  friend constexpr bool operator==(const Money&, const Money&) = default;

 private:
  constexpr explicit Money(std::int64_t units) : units_(units) {}

  std::int64_t units_ = 0;
};

}  // namespace vpas
