// Packed settings values: decimal-digit fields of quota and rule settings, printer rule bit masks.
#pragma once

#include <cstdint>

namespace vpas {

// Design note. QuotaSettings, QuotaOptions and RuleDefinition are decimal
// numbers, stored in double columns, whose digits are separate settings:
// digit k is (value div 10^k) mod 10 of the value rounded to an integer, and
// digits k..m form the number made of those digits. Each type keeps the whole
// value and every setter rewrites only its own digits, so digits this system
// does not define (and unknown flag bits inside a field) survive a console's
// read-modify-write.
//
// The value held is always within 0 .. 10^18 - 1. Reading a stored value:
// NaN and negative values (never written by this system) read as 0; larger
// values keep their low 18 digits, which leaves every defined digit exactly
// as the formula above gives it. Rounding to an integer goes to the nearest,
// ties to even.
//
// Setters clamp a field value to what its digits hold (0..9, 0..99, 0..999).
// All types are plain values: safe to copy between threads.

class PackedDecimal {
 public:
  static constexpr int kMaxDigits = 18;

  constexpr PackedDecimal() = default;

  // The number formed by `count` digits starting at digit `first`; 0 unless
  // first >= 0, count >= 1 and first + count <= kMaxDigits.
  std::int64_t Digits(int first, int count) const;
  // Rewrites those digits with `field`, clamped to 0 .. 10^count - 1; ignored
  // for positions Digits() answers 0 for.
  void SetDigits(int first, int count, std::int64_t field);

  constexpr std::int64_t ToInt64() const { return value_; }
  double ToDouble() const { return static_cast<double>(value_); }

  friend bool operator==(const PackedDecimal&, const PackedDecimal&) = default;

 protected:
  static std::int64_t Normalize(std::int64_t value);
  static std::int64_t Normalize(double value);

  std::int64_t value_ = 0;
};

// Quota period kept in bits 0-1 of PeriodFlags.
enum class QuotaPeriod { kNone = 0, kMonthly = 1, kWeekly = 2, kDaily = 3 };

// Owners.Properties and Groups.Properties.
class QuotaSettings : public PackedDecimal {
 public:
  // QuotaFlags bits.
  static constexpr int kPopupFlag = 1;      // pop-up to NotifyComputer
  static constexpr int kMailFlag = 2;       // e-mail notice
  static constexpr int kPauseFlag = 4;      // pause the job when the quota is exceeded
  static constexpr int kDeleteFlag = 8;     // delete the job
  static constexpr int kLetPrintFlag = 16;  // let the job print
  // PeriodFlags bits above the period.
  static constexpr int kApplyRulesFlag = 4;
  static constexpr int kDoNotApplyRulesFlag = 8;

  static QuotaSettings FromInt64(std::int64_t value);
  static QuotaSettings FromDouble(double value);

  // Digits 0-2: ID_Machine of the computer that gets the quota pop-up.
  int NotifyComputer() const;
  void SetNotifyComputer(int machine_id);

  // Digits 3-4, read as bits (k...Flag above).
  int QuotaFlags() const;
  void SetQuotaFlags(int flags);
  bool QuotaFlag(int flag) const;
  void SetQuotaFlag(int flag, bool on);
  bool PopupNotice() const { return QuotaFlag(kPopupFlag); }
  bool MailNotice() const { return QuotaFlag(kMailFlag); }
  bool PauseJob() const { return QuotaFlag(kPauseFlag); }
  bool DeleteJob() const { return QuotaFlag(kDeleteFlag); }
  bool LetPrint() const { return QuotaFlag(kLetPrintFlag); }

  // Digits 5-7: pages allowed per period.
  int PageLimit() const;
  void SetPageLimit(int pages);

  // Digits 8-9: the period in bits 0-1, the rule choice in bits 2 and 3.
  int PeriodFlags() const;
  void SetPeriodFlags(int flags);
  QuotaPeriod Period() const;
  void SetPeriod(QuotaPeriod period);
  bool ApplyRules() const;
  void SetApplyRules(bool on);
  bool DoNotApplyRules() const;
  void SetDoNotApplyRules(bool on);

  // Digit 10: 1..8 as consoles write it, 0 = none.
  int PriorityLevel() const;
  void SetPriorityLevel(int level);

  // Digit 11: 1 = the user follows its group's quota settings.
  bool InheritQuota() const;
  void SetInheritQuota(bool on);
};

// A new user row: only InheritQuota set.
inline constexpr std::int64_t kNewUserQuotaSettings = 100000000000;
// A new group row: PeriodFlags = 4 (apply rules), InheritQuota = 1.
inline constexpr std::int64_t kNewGroupQuotaSettings = 100400000000;

// Owners.AdvProperties and Groups.AdvProperties; new rows hold 0.
class QuotaOptions : public PackedDecimal {
 public:
  static QuotaOptions FromInt64(std::int64_t value);
  static QuotaOptions FromDouble(double value);

  // Digit 0: 1 = periods start at the current day, week (Sunday) or month;
  // 0 = rolling periods.
  bool CalendarPeriods() const;
  void SetCalendarPeriods(bool on);
  // Digit 1: pop-up to the user who printed when the quota is exceeded.
  bool NotifyPrintingUser() const;
  void SetNotifyPrintingUser(bool on);
  // Digits 2-3: 0..99.
  int WarnPercent() const;
  void SetWarnPercent(int percent);
  // Digit 4: warn when usage reaches WarnPercent of the limit.
  bool WarnEnabled() const;
  void SetWarnEnabled(bool on);
  // Digit 5: 1 = the quota is the money budget Credit, 0 = the page limit.
  bool MoneyQuota() const;
  void SetMoneyQuota(bool on);
  // Digit 6: 1 = count only jobs on the printers in PrnRejectList.
  bool SelectedPrinters() const;
  void SetSelectedPrinters(bool on);
};

// Condition kept in digit 7 of a rule; stored values other than 1..3 read as
// kKeyword.
enum class RuleCondition { kPages = 1, kSize = 2, kExtension = 3, kKeyword = 4 };

// Action kept in digit 8 of a rule; stored values other than 2..5 read as
// kNothing.
enum class RuleActionKind { kNothing = 1, kPause = 2, kDelete = 3, kSave = 4, kPrintCopy = 5 };

// Rules.Properties.
class RuleDefinition : public PackedDecimal {
 public:
  static constexpr int kBytesUnit = 1;
  static constexpr int kKilobytesUnit = 2;
  static constexpr int kMegabytesUnit = 3;
  static constexpr int kEnabledState = 2;
  static constexpr int kDisabledState = 1;

  static RuleDefinition FromInt64(std::int64_t value);
  static RuleDefinition FromDouble(double value);

  // Digits 0-2 as stored, and as the rule uses them (a stored 1 counts as 0).
  int PageThreshold() const;
  int EffectivePageThreshold() const;
  void SetPageThreshold(int pages);

  // Digits 3-5 in SizeUnit, as stored and as used (a stored 1 counts as 0).
  int SizeThreshold() const;
  int EffectiveSizeThreshold() const;
  void SetSizeThreshold(int size);

  // Digit 6: k...Unit above; any other value means bytes without a unit text.
  int SizeUnit() const;
  void SetSizeUnit(int unit);
  // The effective size threshold in bytes (SizeUnit applied).
  std::int64_t EffectiveSizeThresholdBytes() const;

  // Digit 7.
  RuleCondition Condition() const;
  void SetCondition(RuleCondition condition);

  // Digit 8.
  RuleActionKind RuleAction() const;
  void SetRuleAction(RuleActionKind action);

  // Digits 9, 10, 11: the rule's notices.
  bool PopupToSender() const;
  void SetPopupToSender(bool on);
  bool PopupToComputers() const;
  void SetPopupToComputers(bool on);
  bool MailNotice() const;
  void SetMailNotice(bool on);

  // Digit 12: 2 = enabled, 1 = disabled; only an enabled rule is evaluated.
  int RuleState() const;
  bool Enabled() const;
  void SetEnabled(bool on);
};

// Printers.Properties: -1 = removed from management; otherwise bit 0 =
// monitored and bit k (k >= 1) = the rule at RulePos k applies. A value
// without rule bits (0 or 1) follows the group's PrinterGroupRuleMask.
class PrinterFlags {
 public:
  static constexpr std::int32_t kRemoved = -1;
  static constexpr std::int32_t kNewPrinter = 1;

  constexpr PrinterFlags() = default;
  constexpr explicit PrinterFlags(std::int32_t value) : value_(value) {}

  bool Removed() const { return value_ == kRemoved; }
  // False for a removed printer.
  bool Monitored() const;
  // True for 0 and 1; false for a removed printer.
  bool FollowsGroupMask() const;
  // Whether bit `rule_pos` is set; false for a removed printer and for
  // positions outside 1..31.
  bool RuleBitSet(int rule_pos) const;

  // A removed printer becomes 0 first; rule bits are kept (13 off -> 12).
  // The stored form cannot tell a value with all 32 bits set from -1, so
  // such a value reads as removed.
  void SetMonitoring(bool on);
  // Same for a rule bit; positions outside 1..31 are ignored.
  void SetRuleBit(int rule_pos, bool on);

  constexpr std::int32_t value() const { return value_; }

  friend bool operator==(const PrinterFlags&, const PrinterFlags&) = default;

 private:
  std::int32_t value_ = kNewPrinter;  // a default-made value is a new printer's
};

// PrnGroups.Properties: -1 = no rule applies, 0 = every rule applies,
// otherwise bit k (k >= 0) = the rule at RulePos k + 1 applies (one position
// shifted against PrinterFlags). New groups hold 0.
class PrinterGroupRuleMask {
 public:
  static constexpr std::int32_t kNoRule = -1;
  static constexpr std::int32_t kEveryRule = 0;

  constexpr PrinterGroupRuleMask() = default;
  constexpr explicit PrinterGroupRuleMask(std::int32_t value) : value_(value) {}

  // False for rule_pos < 1. With a bit mask, positions beyond 32 (which no
  // bit can name) do not apply; with 0 every position >= 1 applies.
  bool RuleApplies(int rule_pos) const;

  constexpr std::int32_t value() const { return value_; }

  friend bool operator==(const PrinterGroupRuleMask&, const PrinterGroupRuleMask&) = default;

 private:
  std::int32_t value_ = kEveryRule;
};

}  // namespace vpas
