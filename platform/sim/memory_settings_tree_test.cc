// Tests of the in-memory settings tree double and its injected failures.
#include "platform/sim/memory_settings_tree.h"

#include <gtest/gtest.h>

namespace vpas::platform {
namespace {

// The root lists only Software, and Software holds no values.
TEST(MemorySettingsTreeTest, StartsAsANewSettingsFileDoes) {
  MemorySettingsTree tree;
  EXPECT_EQ(tree.SubKeyNames(""), std::vector<std::string>{"Software"});
  EXPECT_TRUE(tree.ValueNames("Software").empty());
}

// Four failures cover one call of each change method; comparing the text form shows none of them
// changed the tree.
TEST(MemorySettingsTreeTest, FailNextFailsThatManyChangesAndLeavesTheTreeAlone) {
  MemorySettingsTree tree;
  ASSERT_TRUE(tree.WriteValue("Software\\A", "x", int32_t{1}));
  const std::string before = tree.Text();
  tree.FailNext(4);
  EXPECT_FALSE(tree.WriteValue("Software\\A", "x", int32_t{2}));
  EXPECT_FALSE(tree.CreateKey("Software\\B"));
  EXPECT_FALSE(tree.DeleteValue("Software\\A", "x"));
  EXPECT_FALSE(tree.DeleteKey("Software\\A"));
  EXPECT_EQ(tree.Text(), before);
  // reads are not writes and do not use up failures
  tree.FailNext(1);
  // The read still sees 1 and does not use up the failure, so the write right after it is the one
  // that fails.
  EXPECT_EQ(std::get<int32_t>(*tree.ReadValue("Software\\A", "x")), 1);
  EXPECT_FALSE(tree.WriteValue("Software\\A", "x", int32_t{3}));
  EXPECT_TRUE(tree.WriteValue("Software\\A", "x", int32_t{3}));
  EXPECT_EQ(std::get<int32_t>(*tree.ReadValue("Software\\A", "x")), 3);
}

// Each read path is checked while failing, including KeyExists on the Software key that the
// constructor created.
TEST(MemorySettingsTreeTest, FailReadsHidesEverythingUntilTurnedOff) {
  MemorySettingsTree tree;
  ASSERT_TRUE(tree.WriteValue("Software\\A", "x", std::string("v")));
  tree.FailReads(true);
  EXPECT_FALSE(tree.KeyExists("Software"));
  EXPECT_FALSE(tree.ReadValue("Software\\A", "x").has_value());
  EXPECT_TRUE(tree.SubKeyNames("Software").empty());
  EXPECT_TRUE(tree.ValueNames("Software\\A").empty());
  // The value written earlier is back, so FailReads hides data without dropping it.
  tree.FailReads(false);
  EXPECT_EQ(std::get<std::string>(*tree.ReadValue("Software\\A", "x")), "v");
}

}  // namespace
}  // namespace vpas::platform
