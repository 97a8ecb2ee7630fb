// Tests of the hashed console logon secrets.
#include "server/store/logon_secrets.h"

#include <gtest/gtest.h>

#include "platform/sim/memory_settings_tree.h"
#include "shared/scramble.h"

namespace vpas::store {
namespace {

// Each test starts from an empty in-memory settings tree, so no secret is set until the test sets
// one.
class LogonSecretsTest : public ::testing::Test {
 protected:
  platform::MemorySettingsTree tree_;
  // Declared after tree_ so that the tree exists when the store is built on it; tests read raw
  // values from, or inject failures into, tree_ directly.
  SettingsStore store_{tree_, "/var/lib/vpas"};
};

TEST_F(LogonSecretsTest, ASetSecretVerifiesOnlyItsPassword) {
  ASSERT_TRUE(SetLogonSecret(store_, "Admin", "corr3ct horse"));
  EXPECT_TRUE(HasLogonSecret(store_, "Admin"));
  EXPECT_TRUE(VerifyLogonSecret(store_, "Admin", "corr3ct horse"));
  // The last entry is the right password plus a NUL byte: the whole 14-byte view is hashed, so the
  // NUL does not cut it back to a match.
  const std::string_view wrong[] = {"", "corr3ct horse ", "Corr3ct horse", "corr3ct",
                                    std::string_view("corr3ct horse\0", 14)};
  for (std::string_view password : wrong) {
    SCOPED_TRACE(password);
    EXPECT_FALSE(VerifyLogonSecret(store_, "Admin", password));
  }
}

TEST_F(LogonSecretsTest, AnUnsetSecretAllowsNoLogon) {
  EXPECT_FALSE(HasLogonSecret(store_, "User"));
  // An empty password is refused before the store is read, so it cannot match an unset (empty)
  // secret.
  EXPECT_FALSE(VerifyLogonSecret(store_, "User", ""));
  EXPECT_FALSE(VerifyLogonSecret(store_, "User", "anything"));
}

TEST_F(LogonSecretsTest, TheStoredValueIsASaltedHashNotThePassword) {
  const std::string password = "s3cret-pass";
  ASSERT_TRUE(SetLogonSecret(store_, "User", password));
  // Read straight from the tree, under the key and value name where the secret is stored, with no
  // help from the store.
  auto stored = tree_.ReadValue("Software\\VexlorPrintAdmin4.0\\User", "User");
  ASSERT_TRUE(stored.has_value());
  const std::string& hash = std::get<std::string>(*stored);
  EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
  EXPECT_EQ(hash.find(password), std::string::npos);
  // Neither the scrambled password nor the hash read back through unscrambling may give the
  // password away.
  EXPECT_NE(hash, Scramble(password));
  EXPECT_EQ(store_.ReadScrambledString(kProductKey, "User").find(password), std::string::npos);

  // the same password hashes differently each time: the salt is fresh
  ASSERT_TRUE(SetLogonSecret(store_, "User", password));
  EXPECT_NE(store_.ReadSettingString(kProductKey, "User"), hash);
  EXPECT_TRUE(VerifyLogonSecret(store_, "User", password));
}

TEST_F(LogonSecretsTest, AdminAndUserAreSeparate) {
  ASSERT_TRUE(SetLogonSecret(store_, "Admin", "admin-pw"));
  ASSERT_TRUE(SetLogonSecret(store_, "User", "user-pw"));
  EXPECT_FALSE(VerifyLogonSecret(store_, "Admin", "user-pw"));
  EXPECT_FALSE(VerifyLogonSecret(store_, "User", "admin-pw"));
  EXPECT_TRUE(VerifyLogonSecret(store_, "User", "user-pw"));
}

TEST_F(LogonSecretsTest, AnEmptyPasswordClearsTheSecret) {
  ASSERT_TRUE(SetLogonSecret(store_, "Admin", "pw"));
  ASSERT_TRUE(SetLogonSecret(store_, "Admin", ""));
  EXPECT_FALSE(HasLogonSecret(store_, "Admin"));
  EXPECT_FALSE(VerifyLogonSecret(store_, "Admin", ""));
  EXPECT_FALSE(VerifyLogonSecret(store_, "Admin", "pw"));
}

TEST_F(LogonSecretsTest, StoredTextsThatAreNoHashMatchNothing) {
  // Every text is non-empty, so it counts as set, yet none verifies: a Scramble output, a bare
  // password, a bare prefix, an argon2i hash, a NUL inside the text, and a text longer than
  // crypto_pwhash_STRBYTES allows.
  const std::string stored[] = {Scramble("pw"), "pw", "$argon2id$", "$argon2i$v=19$m=4096,t=3,p=1$c2FsdA$aGFzaA",
                                std::string("$argon2id$\0", 11), std::string(200, '$')};
  for (const std::string& text : stored) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(store_.WriteSettingString(text, kProductKey, "Admin"));
    EXPECT_TRUE(HasLogonSecret(store_, "Admin"));
    EXPECT_FALSE(VerifyLogonSecret(store_, "Admin", "pw"));
  }
  // An integer value reads back as an empty string, so the secret counts as unset.
  ASSERT_TRUE(store_.WriteSettingInt(1, kProductKey, "Admin"));
  EXPECT_FALSE(HasLogonSecret(store_, "Admin"));
  EXPECT_FALSE(VerifyLogonSecret(store_, "Admin", "pw"));
}

TEST_F(LogonSecretsTest, OnlyAdminAndUserAreSecrets) {
  // Names compare exactly: "admin" in lower case is refused like any other.
  for (std::string_view which : {"Perm", "admin", "", "Host"}) {
    SCOPED_TRACE(which);
    EXPECT_FALSE(SetLogonSecret(store_, which, "pw"));
    EXPECT_FALSE(VerifyLogonSecret(store_, which, "pw"));
    EXPECT_FALSE(HasLogonSecret(store_, which));
  }
  // A refused name writes nothing, not even a key under Software.
  EXPECT_TRUE(tree_.SubKeyNames("Software").empty());
}

TEST_F(LogonSecretsTest, AFailedWriteReportsFalseAndKeepsTheOldSecret) {
  ASSERT_TRUE(SetLogonSecret(store_, "Admin", "old"));
  // The next write to the tree fails, so the new hash is never stored and the old secret still
  // verifies.
  tree_.FailNext(1);
  EXPECT_FALSE(SetLogonSecret(store_, "Admin", "new"));
  EXPECT_TRUE(VerifyLogonSecret(store_, "Admin", "old"));
}

}  // namespace
}  // namespace vpas::store
