// Packed settings values: digit and bit access by the schema's definitions.
#include "shared/packed_values.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace vpas {

namespace {

// Integer powers 10^0 .. 10^18, all within int64, so digit arithmetic stays exact; entry k scales
// digit k.
constexpr std::int64_t kPowersOfTen[] = {1,
                                         10,
                                         100,
                                         1000,
                                         10000,
                                         100000,
                                         1000000,
                                         10000000,
                                         100000000,
                                         1000000000,
                                         10000000000,
                                         100000000000,
                                         1000000000000,
                                         10000000000000,
                                         100000000000000,
                                         1000000000000000,
                                         10000000000000000,
                                         100000000000000000,
                                         1000000000000000000};
// One entry per digit position plus 10^18, the modulus that keeps values to 18 digits.
static_assert(std::size(kPowersOfTen) == PackedDecimal::kMaxDigits + 1);

// 10^18: every held value is below it.
constexpr std::int64_t kLimit = kPowersOfTen[PackedDecimal::kMaxDigits];

// The bit for a position, as unsigned so that bit 31 is an ordinary bit.
constexpr std::uint32_t Bit(int index) { return std::uint32_t{1} << index; }

// Example: (16, 2) is valid, covering digits 16-17; (17, 2) would reach digit 18 and is rejected,
// which also keeps every table index in range.
bool ValidRange(int first, int count) {
  return first >= 0 && count >= 1 && first + count <= PackedDecimal::kMaxDigits;
}

}  // namespace

std::int64_t PackedDecimal::Digits(int first, int count) const {
  if (!ValidRange(first, count)) return 0;
  // Division drops the digits below first and the remainder keeps count digits. Example: value
  // 100400000000, Digits(8, 2) = 1004 % 100 = 4.
  return value_ / kPowersOfTen[first] % kPowersOfTen[count];
}

void PackedDecimal::SetDigits(int first, int count, std::int64_t field) {
  if (!ValidRange(first, count)) return;
  // Clamping keeps the field inside its digits, so the sum below can never carry into the next
  // field.
  field = std::clamp<std::int64_t>(field, 0, kPowersOfTen[count] - 1);
  // Adding the difference swaps only this field: with value 1234, SetDigits(1, 2, 7) replaces the
  // field 23 by 07, giving 1234 + (7 - 23) * 10 = 1074.
  value_ += (field - Digits(first, count)) * kPowersOfTen[first];
}

std::int64_t PackedDecimal::Normalize(std::int64_t value) {
  // Example: 10^18 + 5 becomes 5 and 3 * 10^18 + 42 becomes 42; values already below 10^18 are
  // kept.
  return value < 0 ? 0 : value % kLimit;
}

std::int64_t PackedDecimal::Normalize(double value) {
  // fmod is exact, so the low digits of a huge double are its true ones; the
  // comparison is false for NaN, and fmod of an infinity is NaN.
  const double rounded = std::nearbyint(value);
  // Also turns zero, negative zero and negative infinity into 0.
  if (!(rounded > 0)) return 0;
  // low is a whole double below 10^18, and 10^18 is exact as a double, so the cast to int64 is
  // exact.
  const double low = std::fmod(rounded, static_cast<double>(kLimit));
  if (std::isnan(low)) return 0;
  return static_cast<std::int64_t>(low);
}

// ---- QuotaSettings

QuotaSettings QuotaSettings::FromInt64(std::int64_t value) {
  // Normalize establishes the 0 .. 10^18 - 1 range that Digits and SetDigits rely on.
  QuotaSettings s;
  s.value_ = Normalize(value);
  return s;
}

QuotaSettings QuotaSettings::FromDouble(double value) {
  QuotaSettings s;
  s.value_ = Normalize(value);
  return s;
}

// The fields of QuotaSettings occupy digits 0-2, 3-4, 5-7, 8-9, 10 and 11, none overlapping.
int QuotaSettings::NotifyComputer() const { return static_cast<int>(Digits(0, 3)); }
void QuotaSettings::SetNotifyComputer(int machine_id) { SetDigits(0, 3, machine_id); }

int QuotaSettings::QuotaFlags() const { return static_cast<int>(Digits(3, 2)); }
void QuotaSettings::SetQuotaFlags(int flags) { SetDigits(3, 2, flags); }
bool QuotaSettings::QuotaFlag(int flag) const { return (QuotaFlags() & flag) != 0; }
void QuotaSettings::SetQuotaFlag(int flag, bool on) {
  SetQuotaFlags(on ? QuotaFlags() | flag : QuotaFlags() & ~flag);
}

int QuotaSettings::PageLimit() const { return static_cast<int>(Digits(5, 3)); }
void QuotaSettings::SetPageLimit(int pages) { SetDigits(5, 3, pages); }

int QuotaSettings::PeriodFlags() const { return static_cast<int>(Digits(8, 2)); }
void QuotaSettings::SetPeriodFlags(int flags) { SetDigits(8, 2, flags); }
// Bits 0-1 map straight onto QuotaPeriod's four values; e.g. PeriodFlags 6 gives 2, weekly, with
// apply rules set.
QuotaPeriod QuotaSettings::Period() const { return static_cast<QuotaPeriod>(PeriodFlags() & 3); }
void QuotaSettings::SetPeriod(QuotaPeriod period) {
  // Clears the period bits and writes the new one, leaving bits 2 and 3 alone; the & 3 keeps an
  // enum value outside 0..3 from touching them.
  SetPeriodFlags((PeriodFlags() & ~3) | (static_cast<int>(period) & 3));
}
bool QuotaSettings::ApplyRules() const { return (PeriodFlags() & kApplyRulesFlag) != 0; }
void QuotaSettings::SetApplyRules(bool on) {
  SetPeriodFlags(on ? PeriodFlags() | kApplyRulesFlag : PeriodFlags() & ~kApplyRulesFlag);
}
bool QuotaSettings::DoNotApplyRules() const { return (PeriodFlags() & kDoNotApplyRulesFlag) != 0; }
void QuotaSettings::SetDoNotApplyRules(bool on) {
  SetPeriodFlags(on ? PeriodFlags() | kDoNotApplyRulesFlag : PeriodFlags() & ~kDoNotApplyRulesFlag);
}

int QuotaSettings::PriorityLevel() const { return static_cast<int>(Digits(10, 1)); }
void QuotaSettings::SetPriorityLevel(int level) { SetDigits(10, 1, level); }

// Only a stored 1 counts; any other digit reads as not inherited.
bool QuotaSettings::InheritQuota() const { return Digits(11, 1) == 1; }
void QuotaSettings::SetInheritQuota(bool on) { SetDigits(11, 1, on ? 1 : 0); }

// ---- QuotaOptions

QuotaOptions QuotaOptions::FromInt64(std::int64_t value) {
  QuotaOptions o;
  o.value_ = Normalize(value);
  return o;
}

QuotaOptions QuotaOptions::FromDouble(double value) {
  QuotaOptions o;
  o.value_ = Normalize(value);
  return o;
}

bool QuotaOptions::CalendarPeriods() const { return Digits(0, 1) == 1; }
void QuotaOptions::SetCalendarPeriods(bool on) { SetDigits(0, 1, on ? 1 : 0); }
bool QuotaOptions::NotifyPrintingUser() const { return Digits(1, 1) == 1; }
void QuotaOptions::SetNotifyPrintingUser(bool on) { SetDigits(1, 1, on ? 1 : 0); }
int QuotaOptions::WarnPercent() const { return static_cast<int>(Digits(2, 2)); }
void QuotaOptions::SetWarnPercent(int percent) { SetDigits(2, 2, percent); }
bool QuotaOptions::WarnEnabled() const { return Digits(4, 1) == 1; }
void QuotaOptions::SetWarnEnabled(bool on) { SetDigits(4, 1, on ? 1 : 0); }
bool QuotaOptions::MoneyQuota() const { return Digits(5, 1) == 1; }
void QuotaOptions::SetMoneyQuota(bool on) { SetDigits(5, 1, on ? 1 : 0); }
bool QuotaOptions::SelectedPrinters() const { return Digits(6, 1) == 1; }
void QuotaOptions::SetSelectedPrinters(bool on) { SetDigits(6, 1, on ? 1 : 0); }

// ---- RuleDefinition

RuleDefinition RuleDefinition::FromInt64(std::int64_t value) {
  RuleDefinition r;
  r.value_ = Normalize(value);
  return r;
}

RuleDefinition RuleDefinition::FromDouble(double value) {
  RuleDefinition r;
  r.value_ = Normalize(value);
  return r;
}

int RuleDefinition::PageThreshold() const { return static_cast<int>(Digits(0, 3)); }
int RuleDefinition::EffectivePageThreshold() const {
  // A stored 1 acts as no threshold: 1 gives 0, 0 stays 0, and 2..999 pass through.
  return PageThreshold() == 1 ? 0 : PageThreshold();
}
void RuleDefinition::SetPageThreshold(int pages) { SetDigits(0, 3, pages); }

int RuleDefinition::SizeThreshold() const { return static_cast<int>(Digits(3, 3)); }
int RuleDefinition::EffectiveSizeThreshold() const {
  return SizeThreshold() == 1 ? 0 : SizeThreshold();
}
void RuleDefinition::SetSizeThreshold(int size) { SetDigits(3, 3, size); }

int RuleDefinition::SizeUnit() const { return static_cast<int>(Digits(6, 1)); }
void RuleDefinition::SetSizeUnit(int unit) { SetDigits(6, 1, unit); }
// Unit 2 scales by 1024 and unit 3 by 1048576; any other digit leaves bytes. Example: threshold 5
// in unit 3 gives 5242880 bytes; even 999 MB stays below 2^30.
std::int64_t RuleDefinition::EffectiveSizeThresholdBytes() const {
  std::int64_t scale = 1;
  if (SizeUnit() == kKilobytesUnit) scale = 1024;
  if (SizeUnit() == kMegabytesUnit) scale = 1048576;
  return EffectiveSizeThreshold() * scale;
}

RuleCondition RuleDefinition::Condition() const {
  const auto digit = Digits(7, 1);
  // Digits 0 and 4..9 all read as kKeyword, so SetCondition(kKeyword) stores 4 and it reads back
  // unchanged.
  return digit >= 1 && digit <= 3 ? static_cast<RuleCondition>(digit) : RuleCondition::kKeyword;
}
void RuleDefinition::SetCondition(RuleCondition condition) {
  SetDigits(7, 1, static_cast<int>(condition));
}

RuleActionKind RuleDefinition::RuleAction() const {
  const auto digit = Digits(8, 1);
  // Digits 0, 1 and 6..9 read as kNothing; SetRuleAction(kNothing) stores 1.
  return digit >= 2 && digit <= 5 ? static_cast<RuleActionKind>(digit) : RuleActionKind::kNothing;
}
void RuleDefinition::SetRuleAction(RuleActionKind action) {
  SetDigits(8, 1, static_cast<int>(action));
}

bool RuleDefinition::PopupToSender() const { return Digits(9, 1) == 1; }
void RuleDefinition::SetPopupToSender(bool on) { SetDigits(9, 1, on ? 1 : 0); }
bool RuleDefinition::PopupToComputers() const { return Digits(10, 1) == 1; }
void RuleDefinition::SetPopupToComputers(bool on) { SetDigits(10, 1, on ? 1 : 0); }
bool RuleDefinition::MailNotice() const { return Digits(11, 1) == 1; }
void RuleDefinition::SetMailNotice(bool on) { SetDigits(11, 1, on ? 1 : 0); }

int RuleDefinition::RuleState() const { return static_cast<int>(Digits(12, 1)); }
bool RuleDefinition::Enabled() const { return RuleState() == kEnabledState; }
// Stores 2 or 1; a stored 0 or 3..9 reads as not enabled, while RuleState still reports the raw
// digit.
void RuleDefinition::SetEnabled(bool on) { SetDigits(12, 1, on ? kEnabledState : kDisabledState); }

// ---- PrinterFlags

bool PrinterFlags::Monitored() const {
  // The cast to uint32 keeps the same bits, so bit 31 tests like any other bit.
  return !Removed() && (static_cast<std::uint32_t>(value_) & Bit(0)) != 0;
}

bool PrinterFlags::FollowsGroupMask() const {
  // Masking off bit 0 leaves only the rule bits; none set means the printer follows its group's
  // mask. Example: 13 has rule bits 2 and 3 and does not follow; 1 does.
  return !Removed() && (static_cast<std::uint32_t>(value_) & ~Bit(0)) == 0;
}

bool PrinterFlags::RuleBitSet(int rule_pos) const {
  // Position 0 is the monitored bit, not a rule, hence the lower bound of 1.
  if (Removed() || rule_pos < 1 || rule_pos > 31) return false;
  return (static_cast<std::uint32_t>(value_) & Bit(rule_pos)) != 0;
}

void PrinterFlags::SetMonitoring(bool on) {
  // Removed is -1, every bit set; starting from 0 keeps those bits from reading as monitoring and
  // rule flags.
  if (Removed()) value_ = 0;
  auto bits = static_cast<std::uint32_t>(value_);
  bits = on ? bits | Bit(0) : bits & ~Bit(0);
  // Converting back to int32 reproduces the bit pattern, so a value with bit 31 set comes back
  // negative.
  value_ = static_cast<std::int32_t>(bits);
}

void PrinterFlags::SetRuleBit(int rule_pos, bool on) {
  // The position is checked before a removed value is cleared, so an ignored position leaves -1
  // untouched.
  if (rule_pos < 1 || rule_pos > 31) return;
  if (Removed()) value_ = 0;
  auto bits = static_cast<std::uint32_t>(value_);
  bits = on ? bits | Bit(rule_pos) : bits & ~Bit(rule_pos);
  value_ = static_cast<std::int32_t>(bits);
}

// ---- PrinterGroupRuleMask

bool PrinterGroupRuleMask::RuleApplies(int rule_pos) const {
  // -1 excludes every rule before anything else, and positions 0 or below never apply.
  if (rule_pos < 1 || value_ == kNoRule) return false;
  if (value_ == kEveryRule) return true;
  // Above 32 the bit index would be 32 or more, which no int32 bit can name.
  if (rule_pos > 32) return false;
  // Bit k holds position k + 1: mask 5 (bits 0 and 2) applies positions 1 and 3.
  return (static_cast<std::uint32_t>(value_) & Bit(rule_pos - 1)) != 0;
}

}  // namespace vpas
