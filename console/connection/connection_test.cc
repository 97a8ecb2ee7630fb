// The console's command line, server addresses, remembered logon values and trusted fingerprints.
#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>
#include <map>

#include "console/connection/connection_options.h"
#include "console/connection/logon_memory.h"
#include "console/connection/memory_stores.h"
#include "console/connection/trust_store.h"

namespace vpas::console {
namespace {

// Runs IsDcomSwitch over a table, then does a full parse that mixes the switch with value options,
// then checks the defaults of an empty command line, and finally checks four failing lines that
// must each leave an error.
TEST(ConnectionOptionsTest, TheDcomSwitchTakesAnyLeadAndCase) {
  const struct {
    const char* argument;
    bool dcom;
  } cases[] = {{"-dcom", true},  {"/dcom", true},   {"\\DCOM", true}, {"-DcOm", true},  {"dcom", false},
               {"--dcom", false}, {"-dcom2", false}, {"+dcom", false}, {"-dco", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(IsDcomSwitch(QString::fromLatin1(c.argument)), c.dcom);
  }
  QString server, error;
  auto options = ParseConsoleArguments({"/DCOM", "--server", "printsrv", "--console-port", "10211"}, &server, &error);
  ASSERT_TRUE(options) << error.toStdString();
  EXPECT_EQ(options->kind, ConnectionKind::kDcom);
  EXPECT_EQ(options->consolePort, 10211);
  EXPECT_EQ(server, "printsrv");
  // An empty list yields the struct defaults: kWinSock and port 211.
  auto plain = ParseConsoleArguments({}, &server, &error);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->kind, ConnectionKind::kWinSock);
  EXPECT_EQ(plain->consolePort, 211);
  EXPECT_EQ(ConnectionKindName(plain->kind), "WinSock");
  // The four failures are, in order: a port out of range, a missing value, an unknown option, and
  // a port that is not a number.
  for (const QStringList& bad : {QStringList{"--console-port", "0"}, QStringList{"--respond-port"},
                                 QStringList{"--bogus"}, QStringList{"--console-port", "x"}}) {
    SCOPED_TRACE(bad.join(' ').toStdString());
    EXPECT_FALSE(ParseConsoleArguments(bad, &server, &error));
    EXPECT_FALSE(error.isEmpty());
  }
}

TEST(ConnectionOptionsTest, ServerAddressesTakeAnOptionalPort) {
  const struct {
    const char* typed;
    const char* host;
    // No accepted address can have port 0, so 0 safely marks a refusal.
    int port;  // 0: refused
  } cases[] = {{"printsrv", "printsrv", 211},
               {"printsrv:10211", "printsrv", 10211},
               {" 127.0.0.1:9 ", "127.0.0.1", 9},
               {"[::1]:10211", "::1", 10211},
               {"[::1]", "::1", 211},
               {"::1", "::1", 211},
               {"fe80::1", "fe80::1", 211},
               {"", "", 0},
               {"srv:", "", 0},
               {"srv:70000", "", 0},
               {":80", "", 0},
               {"[::1]x", "", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // 211 is passed as the default, so every case typed without a port expects 211.
    auto address = ParseServerAddress(QString::fromLatin1(c.typed), 211);
    if (c.port == 0) {
      EXPECT_FALSE(address);
      continue;
    }
    ASSERT_TRUE(address);
    EXPECT_EQ(address->host, QString::fromLatin1(c.host));
    EXPECT_EQ(address->port, c.port);
  }
}

// The members are initialised in declaration order, and each one uses the one before it: the
// temporary directory, then the settings file inside it, then the secret store and the memory over
// both.
class LogonMemoryTest : public ::testing::Test {
 protected:
  QTemporaryDir dir_;
  QSettings settings_{dir_.filePath("console.ini"), QSettings::IniFormat};
  testing::MemorySecretStore secrets_;
  LogonMemory memory_{settings_, secrets_};
};

// The test seeds the old scrambled value, then expects Store to delete it, and it reads the raw
// ini bytes to prove the password appears nowhere on disk.
TEST_F(LogonMemoryTest, ARememberedPasswordComesBackFromTheKeyringAndNeverLandsOnDisk) {
  settings_.setValue("View/PW", "scrambled-from-an-old-console");
  memory_.Store("printsrv", "s3cret", true);
  LogonMemory::Remembered remembered = memory_.Load("THISPC");
  EXPECT_EQ(remembered.server, "printsrv");
  EXPECT_EQ(remembered.password, "s3cret");
  EXPECT_TRUE(remembered.passwordRestored);
  EXPECT_FALSE(settings_.contains("View/PW"));
  QFile file(dir_.filePath("console.ini"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_FALSE(file.readAll().contains("s3cret"));

  // unticked: the keyring forgets it too
  memory_.Store("printsrv", "s3cret", false);
  remembered = memory_.Load("THISPC");
  EXPECT_TRUE(remembered.password.isEmpty());
  EXPECT_FALSE(remembered.passwordRestored);
  EXPECT_TRUE(secrets_.secrets.empty());
}

// An empty password is never written. With `answers` false, Write fails, so cboxPW is saved false;
// then, even once the keyring answers again, Load does not restore the password, because cboxPW is
// false.
TEST_F(LogonMemoryTest, NothingIsRememberedWithoutAKeyringOrForAnEmptyPassword) {
  memory_.Store("printsrv", "", true);
  EXPECT_FALSE(memory_.Load("THISPC").passwordRestored);
  EXPECT_FALSE(settings_.value("View/cboxPW").toBool());
  secrets_.answers = false;
  memory_.Store("printsrv", "s3cret", true);
  EXPECT_FALSE(settings_.value("View/cboxPW").toBool());
  secrets_.answers = true;
  EXPECT_FALSE(memory_.Load("THISPC").passwordRestored);
}

// The name is stored exactly as typed and replaced only on Load; the password is still found,
// because the keyring key is built from the stored "localhost".
TEST_F(LogonMemoryTest, LocalhostIsShownAsThisComputersName) {
  memory_.Store("localhost", "pw", true);
  EXPECT_EQ(settings_.value("View/ServName").toString(), "localhost");
  LogonMemory::Remembered remembered = memory_.Load("THISPC");
  EXPECT_EQ(remembered.server, "THISPC");
  EXPECT_EQ(remembered.password, "pw");
}

// The test expects lookups to ignore the case of the host, a key containing brackets, slashes and
// backslashes to round-trip, and a second Trust for the same host and port to replace the first.
TEST(TrustStoreTest, OneFingerprintPerServerAndPortWhateverTheCase) {
  QTemporaryDir dir;
  QSettings settings(dir.filePath("console.ini"), QSettings::IniFormat);
  SettingsTrustStore trust(settings);
  EXPECT_TRUE(trust.Find("PrintSrv:211").isEmpty());
  ASSERT_TRUE(trust.Trust("PrintSrv:211", "AA:BB"));
  ASSERT_TRUE(trust.Trust("[::1]/x\\y:211", "CC:DD"));
  EXPECT_EQ(trust.Find("printsrv:211"), "AA:BB");
  EXPECT_TRUE(trust.Find("printsrv:10211").isEmpty());
  EXPECT_EQ(trust.Find("[::1]/x\\y:211"), "CC:DD");
  ASSERT_TRUE(trust.Trust("printsrv:211", "EE:FF"));
  // A fresh store over the same QSettings sees the replaced value, so the fingerprint lives in the
  // settings rather than in the store object.
  EXPECT_EQ(SettingsTrustStore(settings).Find("PRINTSRV:211"), "EE:FF");
}

}  // namespace
}  // namespace vpas::console
