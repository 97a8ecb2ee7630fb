// Tests of the settings accessors and the server settings' defaults.
#include "server/store/settings_store.h"

#include <gtest/gtest.h>

#include "platform/sim/memory_settings_tree.h"
#include "shared/scramble.h"

namespace vpas::store {
namespace {

// Each test gets a fresh in-memory tree and a store whose data directory has no trailing slash;
// the folder tests rely on that.
class SettingsStoreTest : public ::testing::Test {
 protected:
  platform::MemorySettingsTree tree_;
  SettingsStore store_{tree_, "/var/lib/vpas"};
};

TEST_F(SettingsStoreTest, EachSettingLivesInASubkeyOfItsOwnName) {
  ASSERT_TRUE(store_.WriteSettingString("smtp.example.org", kProductKey, "Host"));
  // Reads the tree directly to check the layout: the value sits in the subkey named after it, and
  // nothing is written on the product key itself.
  auto value = tree_.ReadValue("Software\\VexlorPrintAdmin4.0\\Host", "Host");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(std::get<std::string>(*value), "smtp.example.org");
  EXPECT_FALSE(tree_.ReadValue("Software\\VexlorPrintAdmin4.0", "Host").has_value());
  EXPECT_EQ(store_.ReadSettingString(kProductKey, "Host"), "smtp.example.org");
}

TEST_F(SettingsStoreTest, AValueDirectlyUnderTheProductKeyIsNotASetting) {
  // Values of both types placed straight under the product key must be ignored. The text reads
  // empty, and PJL_Port keeps 9100 rather than the stored 1.
  ASSERT_TRUE(tree_.WriteValue("Software\\VexlorPrintAdmin4.0", "Host", std::string("wrong place")));
  ASSERT_TRUE(tree_.WriteValue("Software\\VexlorPrintAdmin4.0", "PJL_Port", int32_t{1}));
  EXPECT_EQ(store_.ReadSettingString(kProductKey, "Host"), "");
  EXPECT_EQ(store_.PjlPort(), 9100);
}

TEST_F(SettingsStoreTest, MissingPartsGiveTheAccessorDefaults) {
  EXPECT_EQ(store_.ReadSettingString(kProductKey, "Host"), "");
  EXPECT_EQ(store_.ReadSettingInt(kProductKey, "Port"), -1);
  // the subkey exists but holds no value of that name
  ASSERT_TRUE(tree_.WriteValue("Software\\VexlorPrintAdmin4.0\\Port", "Other", int32_t{25}));
  EXPECT_EQ(store_.ReadSettingInt(kProductKey, "Port"), -1);
  // reading never creates keys
  EXPECT_FALSE(tree_.KeyExists("Software\\VexlorPrintAdmin4.0\\Host"));
}

TEST_F(SettingsStoreTest, AValueOfTheOtherTypeReadsAsMissing) {
  // Each name is written with the wrong type. The mismatch reads as missing, and the text "9101"
  // under PJL_Port is not parsed, so 9100 holds.
  ASSERT_TRUE(store_.WriteSettingString("25", kProductKey, "Port"));
  ASSERT_TRUE(store_.WriteSettingInt(7, kProductKey, "Host"));
  EXPECT_EQ(store_.ReadSettingInt(kProductKey, "Port"), -1);
  EXPECT_EQ(store_.ReadSettingString(kProductKey, "Host"), "");
  ASSERT_TRUE(store_.WriteSettingString("9101", kProductKey, "PJL_Port"));
  EXPECT_EQ(store_.PjlPort(), 9100);
}

TEST_F(SettingsStoreTest, AnUnreadableTreeGivesTheDefaults) {
  ASSERT_TRUE(store_.WriteSettingString("x", kProductKey, "Host"));
  ASSERT_TRUE(store_.WriteSettingInt(25, kProductKey, "Port"));
  // The stored values stay in the tree but cannot be reached; each accessor answers with its
  // default, and a scrambled read gives empty text.
  tree_.FailReads(true);
  EXPECT_EQ(store_.ReadSettingString(kProductKey, "Host"), "");
  EXPECT_EQ(store_.ReadSettingInt(kProductKey, "Port"), -1);
  EXPECT_EQ(store_.PjlPort(), 9100);
  EXPECT_EQ(store_.ReadScrambledString(kProductKey, "Perm"), "");
  // without a readable Software key nothing is written
  EXPECT_FALSE(store_.WriteSettingString("y", kProductKey, "Host"));
}

TEST_F(SettingsStoreTest, WritesNeedTheSoftwareKeyAndCreateTheRest) {
  // A parent other than the product key is created on demand below an existing Software key.
  EXPECT_TRUE(store_.WriteSettingInt(3, "OtherProduct", "Level"));
  EXPECT_EQ(std::get<int32_t>(*tree_.ReadValue("Software\\OtherProduct\\Level", "Level")), 3);
  // Once Software is deleted, both writes must refuse rather than recreate it, which the final
  // KeyExists check confirms.
  ASSERT_TRUE(tree_.DeleteKey("Software"));
  EXPECT_FALSE(store_.WriteSettingString("x", kProductKey, "Host"));
  EXPECT_FALSE(store_.WriteSettingInt(1, kProductKey, "Port"));
  EXPECT_FALSE(tree_.KeyExists("Software"));
}

TEST_F(SettingsStoreTest, AFailedWriteReportsFalse) {
  // One injected failure makes the write report false and leaves nothing that reads back.
  tree_.FailNext(1);
  EXPECT_FALSE(store_.WriteSettingString("x", kProductKey, "Host"));
  EXPECT_EQ(store_.ReadSettingString(kProductKey, "Host"), "");
  tree_.FailNext(1);
  // The scrambled write goes through WriteSettingString and reports the same failure.
  EXPECT_FALSE(store_.WriteScrambledString("7", kProductKey, "Perm"));
}

TEST_F(SettingsStoreTest, IntegerSettingsWithTheirOwnDefaults) {
  // Each case pairs a value name with its accessor, held as a member-function pointer, and the
  // value that accessor gives when nothing is stored.
  struct Case {
    std::string_view name;
    int32_t (SettingsStore::*read)();
    int32_t whenMissing;
  };
  const Case cases[] = {{"PJL_Port", &SettingsStore::PjlPort, 9100},
                       {"SNMP_Port", &SettingsStore::SnmpPort, 161},
                       {"Duplex", &SettingsStore::Duplex, 70}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((store_.*c.read)(), c.whenMissing);
    // 0 and -1 come back unchanged, because these accessors fall back only when the value is
    // missing, unlike PictureTimeLimit.
    ASSERT_TRUE(store_.WriteSettingInt(0, kProductKey, c.name));
    EXPECT_EQ((store_.*c.read)(), 0);
    ASSERT_TRUE(store_.WriteSettingInt(-1, kProductKey, c.name));
    EXPECT_EQ((store_.*c.read)(), -1);  // a stored -1 is a value, not a missing one
  }
  // The mail port has no default and stays -1 when missing.
  EXPECT_EQ(store_.ReadMailSettings().Port, -1);
}

TEST_F(SettingsStoreTest, TextSettingsFallBackWhenEmpty) {
  struct Case {
    std::string_view name;
    std::string (SettingsStore::*read)();
    std::string_view whenEmpty;
  };
  const Case cases[] = {{"SNMP_Get_Community", &SettingsStore::SnmpGetCommunity, "public"},
                        {"SNMP_Set_Community", &SettingsStore::SnmpSetCommunity, "public"},
                        {"NotifySubject", &SettingsStore::NotifySubject, "Your print limit will exceed soon!"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((store_.*c.read)(), c.whenEmpty);
    // An empty stored string counts as unset and gives the default; any non-empty text is returned
    // as stored.
    ASSERT_TRUE(store_.WriteSettingString("", kProductKey, c.name));
    EXPECT_EQ((store_.*c.read)(), c.whenEmpty);
    ASSERT_TRUE(store_.WriteSettingString("private", kProductKey, c.name));
    EXPECT_EQ((store_.*c.read)(), "private");
  }
}

TEST_F(SettingsStoreTest, AutoResPageEngineIsOnOnlyForOne) {
  // The cases run in order against one store, so each write stays for the next case; only the
  // first case sees the value never written. -99 only labels the trace of that case.
  const std::pair<std::optional<int32_t>, bool> cases[] = {
      {std::nullopt, false}, {1, true}, {0, false}, {2, false}, {-1, false}};
  for (const auto& [stored, on] : cases) {
    SCOPED_TRACE(stored.value_or(-99));
    if (stored) {
      ASSERT_TRUE(store_.WriteSettingInt(*stored, kProductKey, "AutoResPageEngine"));
    }
    EXPECT_EQ(store_.AutoResPageEngine(), on);
  }
}

TEST_F(SettingsStoreTest, FolderSettingsFallBackToTheDataDirectory) {
  // With no stored folder, a slash is added to the data directory, and a directory already ending
  // in "/" gets no second one.
  EXPECT_EQ(store_.ReadFolderSetting(kProductKey, "SaveRulePath"), "/var/lib/vpas/");
  platform::MemorySettingsTree otherTree;
  SettingsStore slashed(otherTree, "/srv/vpas/");
  EXPECT_EQ(slashed.ReadFolderSetting(kProductKey, "SaveRulePath"), "/srv/vpas/");
  ASSERT_TRUE(store_.WriteSettingString("/srv/copies", kProductKey, "SaveRulePath"));
  // A stored folder comes back exactly as written, without the slash SaveRulePath would add.
  EXPECT_EQ(store_.ReadFolderSetting(kProductKey, "SaveRulePath"), "/srv/copies");
}

TEST_F(SettingsStoreTest, TheSaveRulePathAlwaysEndsInASlash) {
  EXPECT_EQ(store_.SaveRulePath(), "/var/lib/vpas/");
  ASSERT_TRUE(store_.WriteSettingString("/srv/copies", kProductKey, "SaveRulePath"));
  // SaveRulePath adds the slash on read, and WriteSaveRulePath adds it on write only when it is
  // absent.
  EXPECT_EQ(store_.SaveRulePath(), "/srv/copies/");
  ASSERT_TRUE(store_.WriteSaveRulePath("/srv/rules"));
  EXPECT_EQ(store_.ReadSettingString(kProductKey, "SaveRulePath"), "/srv/rules/");
  ASSERT_TRUE(store_.WriteSaveRulePath("/srv/rules/"));
  EXPECT_EQ(store_.ReadSettingString(kProductKey, "SaveRulePath"), "/srv/rules/");
  // Storing the empty path brings back the data-directory default.
  ASSERT_TRUE(store_.WriteSaveRulePath(""));
  EXPECT_EQ(store_.SaveRulePath(), "/var/lib/vpas/");

  platform::MemorySettingsTree otherTree;
  SettingsStore noDataDir(otherTree, "");
  // With an empty data directory the folder comes from the system, so only its being non-empty and
  // its final slash are checked.
  std::string fallback = noDataDir.SaveRulePath();
  EXPECT_FALSE(fallback.empty());
  EXPECT_EQ(fallback.back(), '/');
}

TEST_F(SettingsStoreTest, MailSettingsRoundTrip) {
  // "ignored" goes into NotifySubject, which WriteMailSettings does not store, so the read gives
  // the default subject.
  MailSettings mail{"smtp.example.org", "printadmin", "print@example.org", "Print Admin", "Quota", "ignored",
                    "Your job was held.", 587};
  ASSERT_TRUE(store_.WriteMailSettings(mail));
  MailSettings back = store_.ReadMailSettings();
  EXPECT_EQ(back.Host, "smtp.example.org");
  EXPECT_EQ(back.UserID, "printadmin");
  EXPECT_EQ(back.FromAddr, "print@example.org");
  EXPECT_EQ(back.FromName, "Print Admin");
  EXPECT_EQ(back.Subject, "Quota");
  EXPECT_EQ(back.Body, "Your job was held.");
  EXPECT_EQ(back.Port, 587);
  // the quota pop-up's subject is not part of the mail form
  EXPECT_EQ(back.NotifySubject, "Your print limit will exceed soon!");
  // NotifySubject has its own setting, so writing that setting directly is how it changes here.
  ASSERT_TRUE(store_.WriteSettingString("Careful", kProductKey, "NotifySubject"));
  EXPECT_EQ(store_.ReadMailSettings().NotifySubject, "Careful");
}

TEST_F(SettingsStoreTest, ScrambledValuesAreStoredScrambled) {
  ASSERT_TRUE(store_.WriteScrambledString("65535", kProductKey, "Perm"));
  std::string stored = store_.ReadSettingString(kProductKey, "Perm");
  // The stored text is exactly what Scramble returns, not the plain text, and ReadScrambledString
  // turns it back.
  EXPECT_EQ(stored, Scramble("65535"));
  EXPECT_EQ(store_.ReadScrambledString(kProductKey, "Perm"), "65535");

  ASSERT_TRUE(store_.WriteScrambledString("", kProductKey, "Perm"));
  // An empty value still leaves non-empty stored text, of the length Scramble gives, and reads
  // back empty.
  EXPECT_EQ(store_.ReadSettingString(kProductKey, "Perm").size(), 15u);
  EXPECT_EQ(store_.ReadScrambledString(kProductKey, "Perm"), "");

  ASSERT_TRUE(store_.WriteSettingString("0123456789ABCDEF", kProductKey, "Perm"));
  EXPECT_EQ(store_.ReadScrambledString(kProductKey, "Perm"), "1");  // '0' XOR 1
}

}  // namespace
}  // namespace vpas::store
