// Tests of the data module's print rules: writing, reading, deleting and moving, with positions kept 1..n.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/empty_spooler.h"
#include "platform/sim/fake_directory.h"
#include "platform/sim/manual_clock.h"
#include "server/store/data_module.h"
#include "server/store/schema.h"
#include "server/store/sqlite.h"
#include "tests/support/temp_dir.h"

namespace vpas::store {
namespace {

// Only the name, description and Properties are set; every other field keeps its default, so tests
// can tell which fields a write really changed.
RuleRecord Rule(const std::string& name) {
  RuleRecord rule;
  rule.RuleName = name;
  rule.RuleDescr = "description of " + name;
  // enabled, mail and pop-up notices, pause jobs of more than 10 pages
  rule.Properties = 2110210000010;
  return rule;
}

class DataModuleRulesTest : public ::testing::Test {
 protected:
  // Each test gets its own database file in a temporary directory. A failed open stops the test
  // and prints the error.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(module_.Open(path_, error)) << error;
  }
  void TearDown() override { module_.Close(); }

  // Each name is appended with position -1, so the names take positions 1..n in the order given.
  void WriteRules(const std::vector<std::string>& names) {
    for (const std::string& name : names) ASSERT_TRUE(module_.WriteRule(-1, Rule(name))) << name;
  }

  // Rule names in position order, as stored.
  std::vector<std::string> NamesByPosition() {
    std::vector<std::string> names;
    std::string error;
    // A separate connection reads what was committed, so the module's memos cannot hide what is
    // actually stored.
    auto reader = OpenReaderConnection(path_, error);
    if (!reader) return {"open failed: " + error};
    Statement query = reader->Prepare("select RuleName, RulePos from Rules order by RulePos");
    int expected = 1;
    while (query.Step() == StepResult::kRow) {
      // a doubled or missing position shows up as a marked name
      const std::string mark = query.ColumnInt(1) == expected ? "" : "@" + std::to_string(query.ColumnInt(1));
      names.push_back(query.ColumnText(0) + mark);
      ++expected;
    }
    return names;
  }

  vpas::testing::TempDir dir_{"rules"};
  std::string path_ = dir_ / "db.sqlite";
  platform::ManualClock clock_;
  platform::FakeDirectory directory_;
  platform::EmptySpooler spooler_;
  // Only the clock and the directory are passed to the module; spooler_ is not given to it.
  TdLocal module_{clock_, directory_};
};

// Four appends must land at 1..4, the counter must follow, and reading position 3 must return C
// with all of its fields.
TEST_F(DataModuleRulesTest, AppendedRulesTakeTheNextPositions) {
  WriteRules({"A", "B", "C", "D"});
  EXPECT_EQ(NamesByPosition(), (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(module_.Status().Counters().RuleCount, 4);
  RuleRecord read;
  ASSERT_TRUE(module_.ReadRule(3, read));
  EXPECT_EQ(read.RuleName, "C");
  EXPECT_EQ(read.RuleDescr, "description of C");
  EXPECT_EQ(read.Properties, Rule("C").Properties);
}

TEST_F(DataModuleRulesTest, DeletingARuleMovesTheLaterOnesUp) {
  const struct {
    const char* deleted;
    bool result;
    std::vector<std::string> left;
  } cases[] = {
      {"B", true, {"A", "C", "D"}},
      {"A", true, {"B", "C", "D"}},
      {"D", true, {"A", "B", "C"}},
      {"nobody", false, {"A", "B", "C", "D"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deleted);
    // Position 1 is deleted until a read there fails. Each delete moves the rest up, so position 1
    // keeps being refilled until the table is empty. This gives every case the same starting
    // table.
    for (RuleRecord r; module_.ReadRule(1, r);) ASSERT_TRUE(module_.DeleteRule(r.RuleName));
    WriteRules({"A", "B", "C", "D"});
    EXPECT_EQ(module_.DeleteRule(c.deleted), c.result);
    EXPECT_EQ(NamesByPosition(), c.left);
    EXPECT_EQ(module_.Status().Counters().RuleCount, static_cast<int>(c.left.size()));
    RuleRecord read;
    // A read one past the new end must fail, which shows the gap closed instead of the last
    // position being kept.
    EXPECT_FALSE(module_.ReadRule(static_cast<int>(c.left.size()) + 1, read));
  }
}

TEST_F(DataModuleRulesTest, MovesSwapARuleWithItsNeighbour) {
  const struct {
    const char* label;
    bool up;
    int position;
    const char* name;
    bool result;
    std::vector<std::string> order;
  } cases[] = {
      {"up from 3", true, 3, "C", true, {"A", "C", "B", "D"}},
      {"up from 2", true, 2, "B", true, {"B", "A", "C", "D"}},
      {"down from 1", false, 1, "A", true, {"B", "A", "C", "D"}},
      {"down from 3", false, 3, "C", true, {"A", "B", "D", "C"}},
      {"up from the top", true, 1, "A", false, {"A", "B", "C", "D"}},
      {"down from the bottom", false, 4, "D", false, {"A", "B", "C", "D"}},
      {"name not at that position", true, 3, "B", false, {"A", "B", "C", "D"}},
      {"unknown name", false, 2, "nobody", false, {"A", "B", "C", "D"}},
      {"position out of range", true, 9, "D", false, {"A", "B", "C", "D"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts again from A B C D, so one case's move cannot affect the next.
    for (RuleRecord r; module_.ReadRule(1, r);) ASSERT_TRUE(module_.DeleteRule(r.RuleName));
    WriteRules({"A", "B", "C", "D"});
    // Every refused move must leave the order untouched. "name not at that position" asks for B at
    // 3, where C sits, so the name check must reject it.
    EXPECT_EQ(c.up ? module_.MoveRuleUp(c.position, c.name) : module_.MoveRuleDown(c.position, c.name), c.result);
    EXPECT_EQ(NamesByPosition(), c.order);
  }
}

TEST_F(DataModuleRulesTest, WritingAtAPositionOverwritesThatRuleOnly) {
  // Overwriting position 2 must replace B's fields, keep A and C, and leave the counter at 3.
  WriteRules({"A", "B", "C"});
  RuleRecord changed = Rule("B2");
  changed.Keywords = "salary, secret";
  changed.Extentions = "*.jpg, *.pdf";
  changed.Comment = "night shift";
  changed.NotifyMsg = "Large job";
  changed.Mail = "admin@example.org";
  changed.Computer = "WS1;WS2";
  changed.Printer = "\\\\SRV\\copy";
  changed.SavePath = "/var/lib/vpas/saved";
  ASSERT_TRUE(module_.WriteRule(2, changed));
  EXPECT_EQ(NamesByPosition(), (std::vector<std::string>{"A", "B2", "C"}));
  EXPECT_EQ(module_.Status().Counters().RuleCount, 3);
  RuleRecord read;
  ASSERT_TRUE(module_.ReadRule(2, read));
  EXPECT_EQ(read.Keywords, changed.Keywords);
  EXPECT_EQ(read.Extentions, changed.Extentions);
  EXPECT_EQ(read.Comment, changed.Comment);
  EXPECT_EQ(read.NotifyMsg, changed.NotifyMsg);
  EXPECT_EQ(read.Mail, changed.Mail);
  EXPECT_EQ(read.Computer, changed.Computer);
  EXPECT_EQ(read.Printer, changed.Printer);
  EXPECT_EQ(read.SavePath, changed.SavePath);
  EXPECT_EQ(read.Properties, changed.Properties);
}

TEST_F(DataModuleRulesTest, WritingWhereNoRuleIsFails) {
  WriteRules({"A"});
  // 2 is past the end, so the update changes no row; 0 and -2 are refused before any query runs.
  for (int position : {2, 0, -2}) {
    SCOPED_TRACE(position);
    EXPECT_FALSE(module_.WriteRule(position, Rule("X")));
  }
  EXPECT_EQ(NamesByPosition(), (std::vector<std::string>{"A"}));
  RuleRecord read;
  // Neither a missing position nor 0 may read as a rule.
  EXPECT_FALSE(module_.ReadRule(2, read));
  EXPECT_FALSE(module_.ReadRule(0, read));
}

TEST_F(DataModuleRulesTest, AwkwardTextsRoundTripAndLongOnesAreCut) {
  // Quotes, a percent sign, a backslash and non-ASCII bytes must round-trip unchanged through the
  // bound parameters.
  const std::string awkward = "it's 100% \"odd\" \\ gr\xC3\xBC\xC3\x9F" "e";
  RuleRecord rule = Rule(awkward);
  rule.Keywords = awkward;
  ASSERT_TRUE(module_.WriteRule(-1, rule));
  RuleRecord read;
  ASSERT_TRUE(module_.ReadRule(1, read));
  EXPECT_EQ(read.RuleName, awkward);
  EXPECT_EQ(read.Keywords, awkward);

  // The cut lengths read back show the column limits: 70 name characters come back as 50, 150 as
  // 100, 80 as 60 and 120 as 100.
  RuleRecord longRule = Rule(std::string(70, 'n'));
  longRule.RuleDescr = std::string(150, 'd');
  longRule.Computer = std::string(80, 'c');
  longRule.SavePath = std::string(120, 's');
  ASSERT_TRUE(module_.WriteRule(-1, longRule));
  ASSERT_TRUE(module_.ReadRule(2, read));
  EXPECT_EQ(read.RuleName, std::string(50, 'n'));
  EXPECT_EQ(read.RuleDescr, std::string(100, 'd'));
  EXPECT_EQ(read.Computer, std::string(60, 'c'));
  EXPECT_EQ(read.SavePath, std::string(100, 's'));
  // the over-long name finds its rule through the same cut
  EXPECT_TRUE(module_.MoveRuleUp(2, std::string(70, 'n')));
  // After the move the long rule is at 1. Deleting it moves the awkward rule back to 1, which is
  // the only row left.
  EXPECT_TRUE(module_.DeleteRule(std::string(70, 'n')));
  EXPECT_EQ(NamesByPosition(), (std::vector<std::string>{awkward}));
}

TEST_F(DataModuleRulesTest, TheRuleCountFollowsTheTable) {
  WriteRules({"A", "B"});
  std::string error;
  {
    auto db = Connection::Open(path_, OpenMode::kReadWrite, error);
    ASSERT_NE(db, nullptr) << error;
    // The row is added behind the module's back, so only a fresh count can see it.
    ASSERT_TRUE(db->Exec("insert into Rules (RuleName, RulePos) values ('C', 3)"));
  }
  module_.LoadRuleCount();
  EXPECT_EQ(module_.Status().Counters().RuleCount, 3);
  module_.Close();
  // With the module closed the count fails, so the counter falls to 0.
  module_.LoadRuleCount();
  EXPECT_EQ(module_.Status().Counters().RuleCount, 0);
}

}  // namespace
}  // namespace vpas::store
