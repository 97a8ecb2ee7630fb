// Tests of the data module's remembered look-ups: every write through the module's connection is seen by the next
// look-up, and nothing read inside a transaction or from another file is remembered.
#include <gtest/gtest.h>

#include <string>

#include "platform/sim/fake_directory.h"
#include "platform/sim/manual_clock.h"
#include "server/store/data_module.h"
#include "server/store/sqlite.h"
#include "tests/support/temp_dir.h"

namespace vpas::store {
namespace {

class DataModuleLookupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(module_.Open(path_, error)) << error;
  }
  void TearDown() override { module_.Close(); }

  // A write made by another connection, which the module's look-ups cannot see coming.
  void WriteElsewhere(const std::string& sql) {
    std::string error;
    auto other = Connection::Open(path_, OpenMode::kReadWrite, error);
    ASSERT_NE(other, nullptr) << error;
    ASSERT_TRUE(other->Exec(sql)) << other->error();
  }

  int OwnerId(const std::string& name) {
    int group = -1;
    return module_.FindOwner(name, group);
  }

  vpas::testing::TempDir dir_{"lookups"};
  std::string path_ = dir_ / "db.sqlite";
  platform::ManualClock clock_;
  platform::FakeDirectory directory_;
  TdLocal module_{clock_, directory_};
};

TEST_F(DataModuleLookupsTest, EveryWriteThroughTheModuleIsSeenByTheNextLookUp) {
  // each look-up is read (and remembered) before and after a write of its table
  ASSERT_TRUE(module_.CreateGroup("Staff"));
  ASSERT_GT(module_.CreateOwner("ann", "Ann", "Staff", "", ""), 0);
  OwnerRecord owner;
  ASSERT_TRUE(module_.ReadOwner("ann", owner));
  EXPECT_EQ(owner.FullName, "Ann");
  ASSERT_TRUE(module_.UpdateOwner("ann", "Ann Lee", "", 5, "", 0, 0, 0, Money()));
  ASSERT_TRUE(module_.ReadOwner("ANN", owner));
  EXPECT_EQ(owner.FullName, "Ann Lee");
  EXPECT_EQ(owner.Properties, 5);

  GroupRecord byName;
  GroupRecord byId;
  ASSERT_TRUE(module_.ReadGroup("Staff", byName));
  ASSERT_TRUE(module_.ReadGroup(byName.ID_Group, byId));
  ASSERT_TRUE(module_.UpdateGroup("Staff", "staff@example.org", 7, 0, 0, -1, Money()));
  ASSERT_TRUE(module_.ReadGroup("Staff", byName));
  ASSERT_TRUE(module_.ReadGroup(byName.ID_Group, byId));
  EXPECT_EQ(byName.EMail, "staff@example.org");
  EXPECT_EQ(byId.Properties, 7);

  // a renamed group is missing under its old name, a missing user appears once created
  ASSERT_TRUE(module_.RenameGroup("Teachers", "Staff"));
  EXPECT_FALSE(module_.ReadGroup("Staff", byName));
  EXPECT_EQ(OwnerId("bob"), -1);
  const int bob = module_.CreateOwner("bob", "", "Teachers", "", "");
  ASSERT_GT(bob, 0);
  EXPECT_EQ(OwnerId("bob"), bob);
  ASSERT_TRUE(module_.ReadOwner("ann", owner));
  EXPECT_EQ(owner.GroupName, "Teachers");

  ASSERT_GT(module_.FindOrCreatePrinter("Office", "Laser"), 0);
  ASSERT_EQ(module_.PrinterFlagsOf("Laser"), 1);
  ASSERT_TRUE(module_.SetPrinterFlags("Laser", 9));
  EXPECT_EQ(module_.PrinterFlagsOf("Laser"), 9);
  ASSERT_EQ(module_.PrinterGroupMaskOf("Office"), 0);
  ASSERT_TRUE(module_.SetPrinterGroupMask("Office", 12));
  EXPECT_EQ(module_.PrinterGroupMaskOf("Office"), 12);

  RuleRecord rule;
  EXPECT_FALSE(module_.ReadRule(1, rule));
  rule.RuleName = "Big jobs";
  ASSERT_TRUE(module_.WriteRule(-1, rule));
  ASSERT_TRUE(module_.ReadRule(1, rule));
  rule.Keywords = "draft";
  ASSERT_TRUE(module_.WriteRule(1, rule));
  RuleRecord read;
  ASSERT_TRUE(module_.ReadRule(1, read));
  EXPECT_EQ(read.Keywords, "draft");
  ASSERT_TRUE(module_.DeleteRule("Big jobs"));
  EXPECT_FALSE(module_.ReadRule(1, read));

  const int machine = module_.FindOrCreateMachine("\\\\pc-1");
  ASSERT_GT(machine, 0);
  EXPECT_EQ(module_.FindOrCreateMachine("PC-1"), machine);
  EXPECT_NE(module_.FindOrCreateMachine("PC-2"), machine);
}

TEST_F(DataModuleLookupsTest, WhatIsReadInsideATransactionIsNotRemembered) {
  // another connection's write shows whether an answer was remembered
  ASSERT_TRUE(module_.InOneTransaction([&] { EXPECT_EQ(OwnerId("carol"), -1); }));
  WriteElsewhere("insert into Owners (OwnerName, ID_Group) values ('carol', 1)");
  EXPECT_GT(OwnerId("carol"), 0);

  // outside a transaction the answer is kept until the module itself writes one of the tables
  EXPECT_EQ(OwnerId("dave"), -1);
  WriteElsewhere("insert into Owners (OwnerName, ID_Group) values ('dave', 1)");
  EXPECT_EQ(OwnerId("dave"), -1);
  ASSERT_GT(module_.FindOrCreateMachine("PC-9"), 0);
  EXPECT_GT(OwnerId("dave"), 0);
}

TEST_F(DataModuleLookupsTest, OpeningAnotherFileForgetsWhatWasRemembered) {
  ASSERT_GT(module_.CreateOwner("erin", "", "", "", ""), 0);
  ASSERT_GT(OwnerId("erin"), 0);
  ASSERT_EQ(module_.PrinterFlagsOf("Laser"), -1);
  module_.Close();
  EXPECT_EQ(OwnerId("erin"), -1);

  const std::string second = dir_ / "second.sqlite";
  std::string error;
  ASSERT_TRUE(module_.Open(second, error)) << error;
  EXPECT_EQ(OwnerId("erin"), -1);
  ASSERT_GT(module_.FindOrCreatePrinter("", "Laser"), 0);
  EXPECT_EQ(module_.PrinterFlagsOf("Laser"), 1);

  // opening the first file again, without a close in between
  ASSERT_TRUE(module_.Open(path_, error)) << error;
  EXPECT_EQ(module_.PrinterFlagsOf("Laser"), -1);
  EXPECT_GT(OwnerId("erin"), 0);
}

}  // namespace
}  // namespace vpas::store
