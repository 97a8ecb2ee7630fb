// The vpas program end to end: start, respond socket, single instance, ordered stop, files it keeps.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/server_fixture.h"

namespace vpas::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(ServerTest, AnswersReadyAndStopsInOrderOnShutDown) {
  std::unique_ptr<ChildProcess> server;
  StartAndWaitReady(server);
  // a peer that never speaks and one that sends garbage hold nothing up
  std::thread silent([&] { Exchange(respondPort_, "", 1500ms); });
  EXPECT_EQ(Exchange(respondPort_, std::string("\x01\xff garbage\r\n", 12), 200ms), std::string());
  EXPECT_TRUE(Ready());
  EXPECT_TRUE(Ready());
  silent.join();
  ShutDown(*server);

  std::string log = ReadFileText(DataDir() + "/vpas.log");
  EXPECT_TRUE(std::regex_search(log, std::regex("^Vexlor Print Admin started - .+\n")));
  EXPECT_TRUE(std::regex_search(log, std::regex("\nVexlor Print Admin stopped - .+\n   -{63}\n$"))) << log;
  EXPECT_EQ(Events(15), 1);
  EXPECT_EQ(Events(16), 1);
  EXPECT_EQ(Events(18), 0);
}

TEST_F(ServerTest, NewDatabaseHoldsTheFixedRows) {
  std::unique_ptr<ChildProcess> server;
  StartAndWaitReady(server);
  ShutDown(*server);
  std::string db = DataDir() + "/db.sqlite";
  EXPECT_EQ(CountRows(db, "select count(*) from PaperFormats"), 41);
  EXPECT_EQ(CountRows(db, "select count(*) from PaperFormats where ID_Paper = 3 and PaperFormatID = 9"), 1);
  EXPECT_EQ(CountRows(db, "select count(*) from CustomPaperCost where Properties = -1 and ReferenceID = -1"), 41);
  EXPECT_EQ(CountRows(db, "select count(*) from Messages where ID_Message in (15, 16, 18, 48)"), 4);
}

TEST_F(ServerTest, SecondInstanceIsRefused) {
  std::unique_ptr<ChildProcess> server;
  StartAndWaitReady(server);
  std::string err;
  EXPECT_EQ(RunToEnd({}, nullptr, &err), 1);
  EXPECT_THAT(err, HasSubstr("Vexlor Print Admin Server already running."));
  EXPECT_TRUE(Ready());
  ShutDown(*server);
}

TEST_F(ServerTest, StopSignalStopsInOrderAndTheLogGrowsAcrossRuns) {
  for (int run = 0; run < 2; ++run) {
    std::unique_ptr<ChildProcess> server;
    StartAndWaitReady(server);
    server->Signal(SIGTERM);
    auto code = server->Wait(20s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
  }
  std::string log = ReadFileText(DataDir() + "/vpas.log");
  std::regex started("Vexlor Print Admin started - ");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), started), std::sregex_iterator()), 2) << log;
  EXPECT_EQ(Events(15), 2);
  EXPECT_EQ(Events(16), 2);
}

TEST_F(ServerTest, TemporaryFilesAreDeletedWhenAskedTo) {
  std::filesystem::create_directories(DataDir());
  WriteFileText(DataDir() + "/vpas.INI", "[TempChk]\nMsgFlag=1\n");
  for (const char* name : {"a.spl", "B.JPG", "keep.txt"}) WriteFileText(DataDir() + "/" + name, "x");
  std::unique_ptr<ChildProcess> server;
  StartAndWaitReady(server);
  ShutDown(*server);
  EXPECT_FALSE(std::filesystem::exists(DataDir() + "/a.spl"));
  EXPECT_FALSE(std::filesystem::exists(DataDir() + "/B.JPG"));
  EXPECT_TRUE(std::filesystem::exists(DataDir() + "/keep.txt"));
  // the options are written back at the stop and keep what was read
  EXPECT_THAT(ReadFileText(DataDir() + "/vpas.INI"), HasSubstr("[TempChk]\nMsgFlag=1"));
}

TEST_F(ServerTest, CompactionAtStartKeepsEveryRow) {
  std::unique_ptr<ChildProcess> server;
  StartAndWaitReady(server);
  ShutDown(*server);
  WriteFileText(DataDir() + "/vpas.INI", "[ShowChk]\nMsgFlag=1\n");
  StartAndWaitReady(server);
  ShutDown(*server);
  EXPECT_EQ(Events(15), 2);
  EXPECT_EQ(Events(16), 2);
  EXPECT_EQ(CountRows(DataDir() + "/db.sqlite", "select count(*) from PaperFormats"), 41);
  EXPECT_FALSE(std::filesystem::exists(DataDir() + "/db.bak"));
}

TEST_F(ServerTest, DatabaseThatIsNotSqliteIsReportedAndKept) {
  std::filesystem::create_directories(DataDir());
  std::string garbage(4096, 'G');
  WriteFileText(DataDir() + "/db.sqlite", garbage);
  std::unique_ptr<ChildProcess> server;
  StartAndWaitReady(server);
  ShutDown(*server);
  EXPECT_EQ(ReadFileText(DataDir() + "/db.sqlite"), garbage);
  EXPECT_THAT(server->Stderr(), HasSubstr("accounting database cannot be opened"));
  EXPECT_THAT(ReadFileText(DataDir() + "/vpas.log"), HasSubstr("Unable to locate database - "));
}

TEST_F(ServerTest, DamagedSettingsFileStopsTheStartAndIsKept) {
  std::filesystem::create_directories(DataDir());
  std::string damaged = "[Software\\VexlorPrintAdmin4.0\\Host]\n\"Host\"=\"unterminated\n";
  WriteFileText(DataDir() + "/settings.reg", damaged);
  std::string err;
  EXPECT_EQ(RunToEnd({}, nullptr, &err), 4);
  EXPECT_THAT(err, HasSubstr("settings.reg"));
  EXPECT_EQ(ReadFileText(DataDir() + "/settings.reg"), damaged);
}

TEST_F(ServerTest, UnusableDataDirectoryIsAClearError) {
  WriteFileText(dir_ / "plainfile", "x");
  std::string err;
  ChildProcess child(VPAS_BINARY, {"--data-dir", dir_ / "plainfile/data"}, dir_.path());
  EXPECT_EQ(child.Wait(20s), 3);
  EXPECT_THAT(child.Stderr(), HasSubstr("data directory unusable"));
}

TEST_F(ServerTest, SettingsFromTheCommandLineKeepTheirTypes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {{"--setting", "Port"}, 0, "-1\n"},
      {{"--setting", "PJL_Port"}, 0, "9100\n"},
      {{"--setting", "NotifySubject"}, 0, "Your print limit will exceed soon!\n"},
      {{"--setting", "Port=25"}, 0, ""},
      {{"--setting", "Port"}, 0, "25\n"},
      {{"--setting", "Port=twenty"}, 2, ""},
      {{"--setting", "Host=mail.example.org"}, 0, ""},
      {{"--setting", "Host"}, 0, "mail.example.org\n"},
      {{"--setting", "Perm=65535"}, 0, ""},
      {{"--setting", "Perm"}, 0, "65535\n"},
      {{"--setting", "Admin=secret"}, 2, ""},
      {{"--setting", "Admin"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::string out;
    EXPECT_EQ(RunToEnd(c.args, &out), c.code);
    EXPECT_EQ(out, c.out);
  }
  std::string tree = ReadFileText(DataDir() + "/settings.reg");
  EXPECT_THAT(tree, HasSubstr("\"Port\"=dword:25"));
  EXPECT_THAT(tree, Not(HasSubstr("65535")));
}

TEST_F(ServerTest, PasswordsAreStoredOnlyAsHashes) {
  std::string out;
  EXPECT_EQ(RunToEnd({"--set-admin-password"}, &out, nullptr, "Correct horse\n"), 0);
  EXPECT_EQ(RunToEnd({"--set-user-password"}, &out, nullptr, "battery staple\n"), 0);
  std::string tree = ReadFileText(DataDir() + "/settings.reg");
  EXPECT_THAT(tree, HasSubstr("$argon2id$"));
  EXPECT_THAT(tree, Not(HasSubstr("Correct horse")));
  EXPECT_THAT(tree, Not(HasSubstr("battery staple")));
}

TEST_F(ServerTest, InstallRegistersTheServiceWhichThenRunsInServiceMode) {
  std::string unitDir = dir_ / "units";
  std::filesystem::create_directories(unitDir);
  ASSERT_EQ(RunToEnd({"--setting", "ServiceUnitDir=" + unitDir}), 0);
  std::string out;
  // the switches come in every form the configurator and administrators use
  ASSERT_EQ(RunToEnd({"/INSTALL"}, &out), 0);
  std::string unit = ReadFileText(unitDir + "/vpas.service");
  EXPECT_THAT(unit, HasSubstr("Type=notify"));
  EXPECT_THAT(unit, HasSubstr("--data-dir \"" + DataDir() + "\""));

  std::unique_ptr<ChildProcess> server;
  StartAndWaitReady(server);
  ShutDown(*server);
  EXPECT_THAT(server->Stdout(), HasSubstr("in service mode"));

  EXPECT_EQ(RunToEnd({"-uninstall", "/silent"}), 0);
  EXPECT_FALSE(std::filesystem::exists(unitDir + "/vpas.service"));
  EXPECT_EQ(RunToEnd({"\\UnInstall"}), 0);
}

}  // namespace
}  // namespace vpas::testing
