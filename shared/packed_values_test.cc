// Tests of the packed settings values: digit fields, stored examples, bit masks and round trips.
#include "shared/packed_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace vpas {
namespace {

// Checks the decimal-digit packing of QuotaSettings, QuotaOptions and RuleDefinition, and the bit
// masks PrinterFlags and PrinterGroupRuleMask. Most tests either read a stored number through
// FromInt64 or FromDouble and compare each getter with the digits it should come from, or start
// from a zero default, call setters, and compare ToInt64 with the number written out digit by
// digit. Other tests check that setters leave digits outside their field alone, that stored
// doubles are rounded and cut to 18 digits, and that out-of-range field values and bit positions
// are clamped or ignored.
TEST(PackedValuesTest, NewRowConstants) {
  const QuotaSettings user = QuotaSettings::FromInt64(kNewUserQuotaSettings);
  EXPECT_TRUE(user.InheritQuota());
  EXPECT_EQ(user.NotifyComputer(), 0);
  EXPECT_EQ(user.QuotaFlags(), 0);
  EXPECT_EQ(user.PageLimit(), 0);
  EXPECT_EQ(user.PeriodFlags(), 0);
  EXPECT_EQ(user.Period(), QuotaPeriod::kNone);
  EXPECT_EQ(user.PriorityLevel(), 0);

  // 100400000000 has 1 in digit 11 (inherit) and 04 in the period-flags digits 9 and 8, where 4 is
  // the apply-rules bit and the low period bits are 0, so Period() reads kNone.
  const QuotaSettings group = QuotaSettings::FromDouble(100400000000.0);
  EXPECT_EQ(group.ToInt64(), kNewGroupQuotaSettings);
  EXPECT_TRUE(group.InheritQuota());
  EXPECT_EQ(group.PeriodFlags(), 4);
  EXPECT_TRUE(group.ApplyRules());
  EXPECT_FALSE(group.DoNotApplyRules());
  EXPECT_EQ(group.Period(), QuotaPeriod::kNone);

  // Composing the same settings gives the constants back.
  QuotaSettings composed;
  // A default-constructed value is all zero, so setting only inherit must reproduce the user
  // constant exactly.
  composed.SetInheritQuota(true);
  EXPECT_EQ(composed.ToInt64(), kNewUserQuotaSettings);
  // Adding the apply-rules bit (4 in the period-flags digits) turns it into the group constant,
  // 100400000000 as read above.
  composed.SetApplyRules(true);
  EXPECT_EQ(composed.ToInt64(), kNewGroupQuotaSettings);
}

TEST(PackedValuesTest, QuotaSettingsFieldsSitOnTheirDigits) {
  // 1 | 7 | 09 | 250 | 19 | 042: inherit, priority 7, period flags 9
  // (monthly + do not apply rules), 250 pages, flags 19 (pop-up, mail, let
  // print), computer 42.
  const QuotaSettings s = QuotaSettings::FromInt64(170925019042);
  EXPECT_EQ(s.NotifyComputer(), 42);
  EXPECT_EQ(s.QuotaFlags(), 19);
  // Flags 19 is 16 + 2 + 1, so pop-up, mail and let-print are set while pause and delete stay
  // clear.
  EXPECT_TRUE(s.PopupNotice());
  EXPECT_TRUE(s.MailNotice());
  EXPECT_FALSE(s.PauseJob());
  EXPECT_FALSE(s.DeleteJob());
  EXPECT_TRUE(s.LetPrint());
  EXPECT_EQ(s.PageLimit(), 250);
  // Period flags 9 are monthly 1 plus do-not-apply-rules 8.
  EXPECT_EQ(s.PeriodFlags(), 9);
  EXPECT_EQ(s.Period(), QuotaPeriod::kMonthly);
  EXPECT_FALSE(s.ApplyRules());
  EXPECT_TRUE(s.DoNotApplyRules());
  EXPECT_EQ(s.PriorityLevel(), 7);
  EXPECT_TRUE(s.InheritQuota());

  struct PeriodCase {
    std::int64_t value;
    QuotaPeriod period;
  };
  // Period() uses only the two low bits of the period-flags field: 07 is 4 + 3 and 11 is 8 + 3,
  // and both read as daily once the bits 4 and 8 are masked off.
  const PeriodCase periods[] = {{0, QuotaPeriod::kNone},
                                {100000000, QuotaPeriod::kMonthly},
                                {200000000, QuotaPeriod::kWeekly},
                                {300000000, QuotaPeriod::kDaily},
                                {700000000, QuotaPeriod::kDaily},
                                {1100000000, QuotaPeriod::kDaily}};
  for (const PeriodCase& c : periods) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(QuotaSettings::FromInt64(c.value).Period(), c.period);
  }
}

TEST(PackedValuesTest, QuotaSettingsComposedFromFields) {
  QuotaSettings s;
  s.SetNotifyComputer(42);
  s.SetQuotaFlag(QuotaSettings::kPopupFlag, true);
  s.SetQuotaFlag(QuotaSettings::kDeleteFlag, true);
  s.SetPageLimit(999);
  s.SetPeriod(QuotaPeriod::kWeekly);
  s.SetApplyRules(true);
  s.SetPriorityLevel(8);
  // Digits 8|06|999|09|042: priority 8, period flags 6 = weekly 2 + apply rules 4, 999 pages,
  // flags 9 = pop-up 1 + delete 8, computer 42; inherit is 0, so the value has only 11 digits.
  EXPECT_EQ(s.ToInt64(), 8'06'999'09'042);
  // The 11-digit value is far below 2^53, so the double holds it exactly and an exact comparison
  // is meaningful.
  EXPECT_EQ(s.ToDouble(), 80699909042.0);
  s.SetQuotaFlag(QuotaSettings::kPopupFlag, false);
  s.SetPeriod(QuotaPeriod::kDaily);
  // Pop-up off leaves flags 08, and daily 3 plus apply rules 4 gives period flags 07.
  EXPECT_EQ(s.ToInt64(), 8'07'999'08'042);
  // Out-of-range fields clamp to their digits instead of spilling over.
  s.SetNotifyComputer(1234);
  s.SetPageLimit(-5);
  s.SetPriorityLevel(12);
  // Computer 1234 clamps to 999, page limit -5 to 0 and priority 12 to 9, and no neighbouring
  // digit changes.
  EXPECT_EQ(s.ToInt64(), 9'07'000'08'999);
}

TEST(PackedValuesTest, QuotaOptionsFields) {
  const QuotaOptions o = QuotaOptions::FromDouble(1017511.0);
  EXPECT_TRUE(o.CalendarPeriods());
  EXPECT_EQ(o.NotifyPrintingUser(), true);
  EXPECT_EQ(o.WarnPercent(), 75);
  EXPECT_TRUE(o.WarnEnabled());
  EXPECT_FALSE(o.MoneyQuota());
  EXPECT_TRUE(o.SelectedPrinters());

  QuotaOptions composed;
  composed.SetSelectedPrinters(true);
  composed.SetWarnEnabled(true);
  composed.SetWarnPercent(75);
  composed.SetNotifyPrintingUser(true);
  composed.SetCalendarPeriods(true);
  // Setting these five fields on a zero value must give back the stored 1017511.
  EXPECT_EQ(composed, o);
  composed.SetMoneyQuota(true);
  composed.SetCalendarPeriods(false);
  // From 1017511 the money flag adds 100000 and clearing calendar periods removes 1, giving
  // 1117510.
  EXPECT_EQ(composed.ToInt64(), 1117510);

  // An empty column reads as 0: nothing set.
  const QuotaOptions empty;
  EXPECT_FALSE(empty.CalendarPeriods() || empty.NotifyPrintingUser() || empty.WarnEnabled() ||
               empty.MoneyQuota() || empty.SelectedPrinters());
  EXPECT_EQ(empty.WarnPercent(), 0);
}

TEST(PackedValuesTest, RuleThresholdsCountAStoredOneAsZero) {
  struct Case {
    int stored;
    int effective;
  };
  // A stored threshold of 1 is effective as 0, like 0 itself, while the plain getters return the
  // stored number unchanged.
  const Case cases[] = {{0, 0}, {1, 0}, {2, 2}, {10, 10}, {999, 999}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    RuleDefinition r;
    r.SetPageThreshold(c.stored);
    r.SetSizeThreshold(c.stored);
    EXPECT_EQ(r.PageThreshold(), c.stored);
    EXPECT_EQ(r.EffectivePageThreshold(), c.effective);
    EXPECT_EQ(r.SizeThreshold(), c.stored);
    EXPECT_EQ(r.EffectiveSizeThreshold(), c.effective);
  }
}

TEST(PackedValuesTest, RuleSizeUnits) {
  struct Case {
    int unit;
    int size;
    std::int64_t bytes;
  };
  // Unit 1 counts bytes, 2 multiplies by 1024 (500 * 1024 = 512000) and 3 by 1048576 (999 *
  // 1048576 = 1047527424); units 0, 4 and 9 fall back to bytes, and size 1 gives 0 because the
  // effective threshold of a stored 1 is 0.
  const Case cases[] = {
      {1, 500, 500},      {2, 500, 512000},       {3, 500, 524288000},
      {3, 999, 1047527424}, {3, 1, 0},            {0, 500, 500},
      {4, 500, 500},      {9, 500, 500},          {2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "unit " << c.unit << " size " << c.size);
    RuleDefinition r;
    r.SetSizeUnit(c.unit);
    r.SetSizeThreshold(c.size);
    // SizeUnit() gives back the stored digit even when it is not a known unit.
    EXPECT_EQ(r.SizeUnit(), c.unit);
    EXPECT_EQ(r.EffectiveSizeThresholdBytes(), c.bytes);
  }
}

TEST(PackedValuesTest, RuleConditionActionAndState) {
  struct ConditionCase {
    int digit;
    RuleCondition condition;
  };
  // The condition digit is 10^7: 1 pages, 2 size, 3 extension; 0 and any digit above 3 read as
  // keyword.
  const ConditionCase conditions[] = {{0, RuleCondition::kKeyword}, {1, RuleCondition::kPages},
                                      {2, RuleCondition::kSize},    {3, RuleCondition::kExtension},
                                      {4, RuleCondition::kKeyword}, {9, RuleCondition::kKeyword}};
  for (const ConditionCase& c : conditions) {
    SCOPED_TRACE(c.digit);
    EXPECT_EQ(RuleDefinition::FromInt64(c.digit * 10000000LL).Condition(), c.condition);
  }
  struct ActionCase {
    int digit;
    RuleActionKind action;
  };
  // The action digit is 10^8: 2 pause through 5 print copy; 0, 1 and anything above 5 read as
  // nothing.
  const ActionCase actions[] = {
      {0, RuleActionKind::kNothing}, {1, RuleActionKind::kNothing}, {2, RuleActionKind::kPause},
      {3, RuleActionKind::kDelete},  {4, RuleActionKind::kSave},    {5, RuleActionKind::kPrintCopy},
      {6, RuleActionKind::kNothing}, {9, RuleActionKind::kNothing}};
  for (const ActionCase& c : actions) {
    SCOPED_TRACE(c.digit);
    EXPECT_EQ(RuleDefinition::FromInt64(c.digit * 100000000LL).RuleAction(), c.action);
  }
  struct StateCase {
    int digit;
    bool enabled;
  };
  // The state digit is 10^12; RuleState() returns it raw and only 2 counts as enabled, so 0, 1 and
  // 3 are all disabled.
  const StateCase states[] = {{0, false}, {1, false}, {2, true}, {3, false}};
  for (const StateCase& c : states) {
    SCOPED_TRACE(c.digit);
    const RuleDefinition r = RuleDefinition::FromInt64(c.digit * 1000000000000LL);
    EXPECT_EQ(r.RuleState(), c.digit);
    EXPECT_EQ(r.Enabled(), c.enabled);
  }
}

TEST(PackedValuesTest, RuleDefinitionComposedFromFields) {
  // Enabled, e-mail, no pop-ups, save a copy, when larger than 20 MB.
  RuleDefinition r;
  r.SetEnabled(true);
  r.SetMailNotice(true);
  r.SetRuleAction(RuleActionKind::kSave);
  r.SetCondition(RuleCondition::kSize);
  r.SetSizeUnit(RuleDefinition::kMegabytesUnit);
  r.SetSizeThreshold(20);
  // Digits from the top: state 2 (10^12), mail 1 (10^11), the two pop-up digits 0 (10^10, 10^9),
  // action 4 save, condition 2 size, unit 3 megabytes, size threshold 020 on digits 3 to 5 and
  // page threshold 000 on digits 0 to 2.
  EXPECT_EQ(r.ToInt64(), 2'1'0'0'4'2'3'020'000);
  // 20 * 1048576 = 20971520 bytes.
  EXPECT_EQ(r.EffectiveSizeThresholdBytes(), 20 * 1048576);

  const RuleDefinition read = RuleDefinition::FromDouble(r.ToDouble());
  EXPECT_EQ(read, r);
  EXPECT_TRUE(read.MailNotice());
  EXPECT_FALSE(read.PopupToSender());
  EXPECT_FALSE(read.PopupToComputers());

  r.SetEnabled(false);
  r.SetPopupToSender(true);
  r.SetPopupToComputers(true);
  r.SetPageThreshold(5);
  // Disabling writes 1, not 0, into the state digit; both pop-up digits become 1 and page
  // threshold 005 fills the low three digits.
  EXPECT_EQ(r.ToInt64(), 1'1'1'1'4'2'3'020'005);
}

TEST(PackedValuesTest, SettersKeepDigitsOutsideTheirField) {
  // Digits above the defined ones (13..17) and unknown bits inside a field
  // survive rewriting every field.
  const std::int64_t stored = 987654321098765432;
  // In 987654321098765432 the page limit is 987 and the priority 2, all within range, so rewriting
  // each field with its own reading must change nothing, the digits above the fields included.
  QuotaSettings q = QuotaSettings::FromInt64(stored);
  q.SetNotifyComputer(q.NotifyComputer());
  q.SetQuotaFlags(q.QuotaFlags());
  q.SetPageLimit(q.PageLimit());
  q.SetPeriod(q.Period());
  q.SetApplyRules(q.ApplyRules());
  q.SetDoNotApplyRules(q.DoNotApplyRules());
  q.SetPriorityLevel(q.PriorityLevel());
  EXPECT_EQ(q.ToInt64(), stored);
  // Clearing the page limit zeroes only digits 5 to 7: ...98765432 becomes ...00065432.
  q.SetPageLimit(0);
  EXPECT_EQ(q.ToInt64(), 987654321000065432);
  // PeriodFlags 32 carries an unknown bit (32); setting the period keeps it.
  QuotaSettings p = QuotaSettings::FromInt64(3200000000);
  // Period flags 32 hold no period bits, so daily adds 3 to make 35 and do-not-apply-rules then
  // adds 8 to make 43; bit 32 survives both.
  p.SetPeriod(QuotaPeriod::kDaily);
  EXPECT_EQ(p.PeriodFlags(), 35);
  p.SetDoNotApplyRules(true);
  EXPECT_EQ(p.PeriodFlags(), 43);

  RuleDefinition r = RuleDefinition::FromInt64(stored);
  // The state digit of the stored value is 4; enabling rewrites only that digit, to 2.
  r.SetEnabled(true);
  EXPECT_EQ(r.ToInt64(), 987652321098765432);
}

TEST(PackedValuesTest, StoredValuesAreNormalised) {
  struct Case {
    double stored;
    std::int64_t value;
  };
  // Doubles round to the nearest integer with ties to even, so 99999999999.6 goes up; negatives,
  // NaN and infinities become 0; values of 10^18 or more keep their low 18 digits, so 1e18 becomes
  // 0 and the nearest double to 12345678901234567890, which is 12345678901234567168, keeps
  // 345678901234567168.
  const Case cases[] = {
      {100000000000.0, 100000000000},
      {100000000000.4, 100000000000},
      {99999999999.6, 100000000000},
      {2.5, 2},  // ties to even
      {3.5, 4},
      {-1.0, 0},
      {-0.4, 0},
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), 0},
      {-std::numeric_limits<double>::infinity(), 0},
      // Above 18 digits only the low 18 are kept, exactly as they are stored.
      {1e18, 0},
      {1e18 + 2048.0, 2048},
      {12345678901234567890.0, 345678901234567168},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stored);
    EXPECT_EQ(QuotaSettings::FromDouble(c.stored).ToInt64(), c.value);
  }
  EXPECT_EQ(QuotaOptions::FromInt64(-5).ToInt64(), 0);
  // The int64 maximum 9223372036854775807 loses its top digit and keeps 223372036854775807, while
  // the negative -5 above reads as 0.
  EXPECT_EQ(RuleDefinition::FromInt64(std::numeric_limits<std::int64_t>::max()).ToInt64(),
            223372036854775807);
}

TEST(PackedValuesTest, DigitsFollowTheDefinition) {
  // A fixed seed makes the 10000 draws repeat on every run.
  std::mt19937_64 random(100400000000);
  std::uniform_int_distribution<std::int64_t> any(0, 999999999999999999);
  for (int i = 0; i < 10000; ++i) {
    const std::int64_t value = any(random);
    const QuotaSettings s = QuotaSettings::FromInt64(value);
    std::int64_t power = 1;
    std::int64_t composed = 0;
    // Digits(k, 1) must equal digit k of the value at each position, and those digits times their
    // powers must add back up to the value.
    for (int k = 0; k < PackedDecimal::kMaxDigits; ++k, power *= 10) {
      const std::int64_t digit = value / power % 10;
      ASSERT_EQ(s.Digits(k, 1), digit) << value << " digit " << k;
      composed += digit * power;
    }
    ASSERT_EQ(composed, value);
    // Digits(5, 3) reads digits 5 to 7 as one number, the page-limit field.
    ASSERT_EQ(s.Digits(5, 3), value / 100000 % 1000);
    // Values that fit a double exactly come back through it unchanged.
    const std::int64_t small = value % 10000000000000;
    ASSERT_EQ(QuotaSettings::FromDouble(QuotaSettings::FromInt64(small).ToDouble()).ToInt64(),
              small);
  }
  const QuotaSettings s = QuotaSettings::FromInt64(123);
  // A negative start, a zero width or a field reaching past digit 17 reads 0.
  EXPECT_EQ(s.Digits(-1, 2), 0);
  EXPECT_EQ(s.Digits(0, 0), 0);
  EXPECT_EQ(s.Digits(17, 2), 0);
  QuotaSettings t = s;
  // The same out-of-range writes are ignored and leave t equal to s, while a one-digit write at
  // position 17 sets the top digit.
  t.SetDigits(17, 2, 5);
  t.SetDigits(-1, 1, 5);
  EXPECT_EQ(t, s);
  t.SetDigits(17, 1, 9);
  EXPECT_EQ(t.ToInt64(), 900000000000000123);
}

TEST(PrinterFlagsTest, ReadsTheMask) {
  struct Case {
    std::int32_t value;
    bool removed, monitored, follows_group;
  };
  // -1 alone means removed; 0 and 1 follow the group mask because no rule bit is set, 1 also being
  // monitored; 2, 13 and -2 carry rule bits, and -2 has bit 0 clear so it is not monitored.
  const Case cases[] = {
      {-1, true, false, false}, {0, false, false, true},   {1, false, true, true},
      {2, false, false, false}, {13, false, true, false},  {-2, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const PrinterFlags f(c.value);
    EXPECT_EQ(f.Removed(), c.removed);
    EXPECT_EQ(f.Monitored(), c.monitored);
    EXPECT_EQ(f.FollowsGroupMask(), c.follows_group);
  }
  EXPECT_EQ(PrinterFlags().value(), PrinterFlags::kNewPrinter);
  // A new printer is 1: monitored and following the group mask.
  EXPECT_EQ(PrinterFlags::kNewPrinter, 1);
}

TEST(PrinterFlagsTest, RuleBits) {
  const PrinterFlags f(13);  // monitored, rules 2 and 3
  // 13 is 8 + 4 + 1: bit 0 is monitoring and rule n is bit n, so rules 2 and 3 are set.
  EXPECT_FALSE(f.RuleBitSet(1));
  EXPECT_TRUE(f.RuleBitSet(2));
  EXPECT_TRUE(f.RuleBitSet(3));
  EXPECT_FALSE(f.RuleBitSet(4));
  EXPECT_FALSE(f.RuleBitSet(0));  // bit 0 is monitoring, not a rule
  EXPECT_FALSE(f.RuleBitSet(-1));
  // With the sign bit set, rule 31 reads as set, while positions 32, 64, 0 and -1 read false.
  const PrinterFlags top(static_cast<std::int32_t>(0x80000001u));
  EXPECT_TRUE(top.RuleBitSet(31));
  EXPECT_FALSE(top.RuleBitSet(32));
  EXPECT_FALSE(top.RuleBitSet(64));
  // A removed printer (-1) reports no rule bits although every bit is set.
  EXPECT_FALSE(PrinterFlags(-1).RuleBitSet(2));
}

TEST(PrinterFlagsTest, SetMonitoringKeepsRuleBits) {
  struct Case {
    std::int32_t before;
    bool on;
    std::int32_t after;
  };
  // Monitoring changes only bit 0, except that a removed -1 first becomes 0 and so ends as 1 or 0.
  const Case cases[] = {
      {13, false, 12}, {12, true, 13}, {13, true, 13}, {-1, true, 1},
      {-1, false, 0},  {0, true, 1},   {1, false, 0},  {-2, true, -1},  // all bits: reads as removed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << (c.on ? " on" : " off"));
    PrinterFlags f(c.before);
    f.SetMonitoring(c.on);
    EXPECT_EQ(f.value(), c.after);
  }
  PrinterFlags g(-1);
  // On a removed -1, setting rule 3 starts from 0 and gives 8.
  g.SetRuleBit(3, true);
  EXPECT_EQ(g.value(), 8);
  g.SetRuleBit(31, true);
  EXPECT_TRUE(g.RuleBitSet(31));
  // Positions 32 and 0 are ignored, so only bits 31 and 3 are set.
  g.SetRuleBit(32, true);
  g.SetRuleBit(0, true);
  EXPECT_EQ(g.value(), static_cast<std::int32_t>(0x80000008u));
  g.SetRuleBit(3, false);
  g.SetRuleBit(31, false);
  // Clearing both rule bits leaves 0, which follows the group mask again.
  EXPECT_EQ(g.value(), 0);
  EXPECT_TRUE(g.FollowsGroupMask());
}

TEST(PrinterGroupRuleMaskTest, RuleAppliesIsShiftedByOne) {
  struct Case {
    std::int32_t value;
    int rule_pos;
    bool applies;
  };
  // Rule position n tests bit n - 1; a 0 mask lets any positive position apply, even 100; -1 lets
  // none apply; with mask 5, positions 0, -3 and 33 do not apply; -2 has bit 0 clear, so rule 1
  // does not apply but rule 2 does.
  const Case cases[] = {
      {-1, 1, false}, {-1, 32, false}, {0, 1, true},   {0, 32, true},  {0, 100, true},
      {0, 0, false},  {1, 1, true},    {1, 2, false},  {6, 1, false},  {6, 2, true},
      {6, 3, true},   {6, 4, false},   {5, 0, false},  {5, -3, false}, {5, 33, false},
      {static_cast<std::int32_t>(0x80000000u), 32, true},
      {static_cast<std::int32_t>(0x80000000u), 31, false},
      {-2, 1, false}, {-2, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " pos " << c.rule_pos);
    EXPECT_EQ(PrinterGroupRuleMask(c.value).RuleApplies(c.rule_pos), c.applies);
  }
  // The same bit pattern names different rules in a printer and in a group.
  EXPECT_TRUE(PrinterGroupRuleMask(2).RuleApplies(2));
  EXPECT_FALSE(PrinterGroupRuleMask(2).RuleApplies(1));
  EXPECT_TRUE(PrinterFlags(2).RuleBitSet(1));
  EXPECT_FALSE(PrinterFlags(2).RuleBitSet(2));
  // A default group mask is 0, which lets every rule apply.
  EXPECT_EQ(PrinterGroupRuleMask().value(), 0);
}

}  // namespace
}  // namespace vpas
