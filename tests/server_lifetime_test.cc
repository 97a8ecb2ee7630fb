// The vpas program end to end: start, respond socket, single instance, ordered stop, files it keeps.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/server_fixture.h"

namespace vpas::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// One server is started and sent a silent connection and a garbage connection, then asked twice
// whether it is ready; after the stop, its log and event counts are checked.
TEST_F(ServerTest, AnswersReadyAndStopsInOrderOnShutDown) {
  std::unique_ptr<ChildProcess> server;
  StartAndWaitReady(server);
  // a peer that never speaks and one that sends garbage hold nothing up
  std::thread silent([&] { Exchange(respondPort_, "", 1500ms); });
  // The explicit length of 12 (two escaped bytes, a space, seven letters, CR and LF) fixes exactly
  // which bytes go out. The reply must equal an empty string, so the server sent nothing back to
  // the garbage within 200 ms.
  EXPECT_EQ(Exchange(respondPort_, std::string("\x01\xff garbage\r\n", 12), 200ms), std::string());
  // The silent peer keeps its connection open for 1500 ms, so both answers arrive while it is
  // still connected and saying nothing.
  EXPECT_TRUE(Ready());
  EXPECT_TRUE(Ready());
  // The join comes after the checks so that the silent connection was open during all of them.
  silent.join();
  // The stop comes before the log is read because the stop line and its dash rule are written only
  // as the server stops.
  ShutDown(*server);

  std::string log = ReadFileText(DataDir() + "/vpas.log");
  // Without the multiline flag, '^' matches only at the start of the input, so the log must begin
  // with the start line.
  EXPECT_TRUE(std::regex_search(log, std::regex("^Vexlor Print Admin started - .+\n")));
  // '$' anchors at the end of the input: the stop line followed by three spaces and 63 dashes must
  // be the last thing in the file.
  EXPECT_TRUE(std::regex_search(log, std::regex("\nVexlor Print Admin stopped - .+\n   -{63}\n$"))) << log;
  // Each of the two event ids is expected once per run, and the third not at all.
  EXPECT_EQ(Events(15), 1);
  EXPECT_EQ(Events(16), 1);
  EXPECT_EQ(Events(18), 0);
}

// The first start on an empty data directory creates db.sqlite; the counts check the rows it
// seeds.
TEST_F(ServerTest, NewDatabaseHoldsTheFixedRows) {
  std::unique_ptr<ChildProcess> server;
  StartAndWaitReady(server);
  ShutDown(*server);
  std::string db = DataDir() + "/db.sqlite";
  EXPECT_EQ(CountRows(db, "select count(*) from PaperFormats"), 41);
  EXPECT_EQ(CountRows(db, "select count(*) from PaperFormats where ID_Paper = 3 and PaperFormatID = 9"), 1);
  // There are 41 cost rows, one for each of the 41 paper formats counted above.
  EXPECT_EQ(CountRows(db, "select count(*) from CustomPaperCost where Properties = -1 and ReferenceID = -1"), 41);
  EXPECT_EQ(CountRows(db, "select count(*) from Messages where ID_Message in (15, 16, 18, 48)"), 4);
}

TEST_F(ServerTest, SecondInstanceIsRefused) {
  std::unique_ptr<ChildProcess> server;
  StartAndWaitReady(server);
  std::string err;
  // A second process with the same data directory exits with code 1 and the message on stderr,
  // while the first keeps answering.
  EXPECT_EQ(RunToEnd({}, nullptr, &err), 1);
  EXPECT_THAT(err, HasSubstr("Vexlor Print Admin Server already running."));
  EXPECT_TRUE(Ready());
  ShutDown(*server);
}

// Both runs use the same data directory, so the log must hold two start lines, showing it is
// appended to rather than replaced.
TEST_F(ServerTest, StopSignalStopsInOrderAndTheLogGrowsAcrossRuns) {
  for (int run = 0; run < 2; ++run) {
    std::unique_ptr<ChildProcess> server;
    StartAndWaitReady(server);
    server->Signal(SIGTERM);
    // If Wait times out, it yields no value, and the ASSERT ends the test before the value is
    // read.
    auto code = server->Wait(20s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
  }
  std::string log = ReadFileText(DataDir() + "/vpas.log");
  std::regex started("Vexlor Print Admin started - ");
  // std::distance over sregex_iterator counts the non-overlapping matches, here the start lines.
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), started), std::sregex_iterator()), 2) << log;
  EXPECT_EQ(Events(15), 2);
  EXPECT_EQ(Events(16), 2);
}

TEST_F(ServerTest, TemporaryFilesAreDeletedWhenAskedTo) {
  // The directory is created first because the options and files must exist before the server's
  // first start.
  std::filesystem::create_directories(DataDir());
  WriteFileText(DataDir() + "/vpas.INI", "[TempChk]\nMsgFlag=1\n");
  // Only the two files with spool or image extensions are expected to go; the upper-case .JPG
  // shows that case does not keep a file.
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

// The server runs twice on one database, the second time with the option written in between;
// nothing may be lost and no db.bak may be left.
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

// 64 KB of bytes no program wrote on purpose.
std::string RandomBytes(uint32_t seed) {
  // A fixed seed gives the same bytes on every run, so a failure can be reproduced.
  std::mt19937 random(seed);
  std::string bytes(64 * 1024, '\0');
  // Masking with 0xFF keeps the low byte of each 32-bit draw.
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// Runs SQL on a database file through a connection of its own; false when that failed.
bool RunSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  // The close is called even when the open failed, because sqlite3_open can hand back a handle on
  // error, and closing a null handle is harmless.
  sqlite3_close(db);
  return ok;
}

// A sound database is written first, then replaced in turn by four damaged ones; each must stop
// the start with code 3 and be left byte for byte.
TEST_F(ServerTest, ADatabaseThatCannotBeOpenedStopsTheStartAndIsKept) {
  const std::string db = DataDir() + "/db.sqlite";
  std::unique_ptr<ChildProcess> server;
  StartAndWaitReady(server);
  ShutDown(*server);
  const std::string sound = ReadFileText(db);
  // At more than 8192 bytes, the half copy keeps over 4096 bytes, so it is neither empty nor
  // whole.
  ASSERT_GT(sound.size(), 8192u);
  // The scratch databases are made under dir_, outside the data directory, so the server never
  // sees them.
  const std::string newer = dir_ / "newer.sqlite";
  WriteFileText(newer, sound);
  // Only the header's user_version changes, so the tables are the server's own but claim a newer
  // schema.
  ASSERT_TRUE(RunSql(newer, "PRAGMA user_version=999"));
  const std::string foreign = dir_ / "foreign.sqlite";
  ASSERT_TRUE(RunSql(foreign, "CREATE TABLE Customers (id INTEGER PRIMARY KEY, name TEXT);"
                              "INSERT INTO Customers (name) VALUES ('Smith');"));
  const struct {
    const char* name;
    std::string bytes;
    const char* reason;  // SQLite's or the server's
  } cases[] = {
      {"truncated to half its size", sound.substr(0, sound.size() / 2), "malformed"},
      {"random bytes", RandomBytes(7), "file is not a database"},
      {"another application's database", ReadFileText(foreign), "holds the tables of another application"},
      {"a newer schema", ReadFileText(newer), "newer than version"},
  };
  // Each case overwrites db.sqlite and runs a separate process to its end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileText(db, c.bytes);
    std::string out, err;
    // Standard output is captured only to show that the word "running" never appears.
    EXPECT_EQ(RunToEnd({}, &out, &err), 3);
    EXPECT_THAT(err, HasSubstr("the accounting database " + db + " cannot be opened: "));
    EXPECT_THAT(err, HasSubstr(c.reason));
    EXPECT_THAT(err, HasSubstr("Restore a backup over it (db.bak or BCK.sqlite beside it"));
    EXPECT_THAT(err, HasSubstr("or move it away to start with a new, empty database"));
    EXPECT_THAT(out, Not(HasSubstr("running")));
    EXPECT_TRUE(ReadFileText(db) == c.bytes) << "the database file was changed";
    // No -wal or -journal file may appear beside the database after the failed start.
    EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(db + "-journal"));
  }
}

TEST_F(ServerTest, DamagedSettingsFileStopsTheStartAndIsKept) {
  std::filesystem::create_directories(DataDir());
  // The quoted value never closes, which makes the settings file unreadable.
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
  // The data directory sits below a plain file, so it can never be created.
  ChildProcess child(VPAS_BINARY, {"--data-dir", dir_ / "plainfile/data"}, dir_.path());
  EXPECT_EQ(child.Wait(20s), 3);
  EXPECT_THAT(child.Stderr(), HasSubstr("data directory unusable"));
}

// The cases run in order on one data directory, so each read sees the earlier writes.
// "Port=twenty" is refused with code 2 and leaves 25 stored.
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
    // c.args[1] is the setting argument, which names the failing case.
    SCOPED_TRACE(c.args[1]);
    std::string out;
    EXPECT_EQ(RunToEnd(c.args, &out), c.code);
    EXPECT_EQ(out, c.out);
  }
  std::string tree = ReadFileText(DataDir() + "/settings.reg");
  EXPECT_THAT(tree, HasSubstr("\"Port\"=dword:25"));
  // 65535 is accepted and read back, yet that text never appears in the stored tree.
  EXPECT_THAT(tree, Not(HasSubstr("65535")));
}

// Each step is a separate process, and the later steps depend on the stored values before them.
// The lower-case name shows that lookup ignores case, and a stored path gains a trailing slash.
TEST_F(ServerTest, EverySettingIsShownAsTheServerUsesIt) {
  const std::string dataDirFolder = DataDir() + "/";
  const struct {
    std::string arg;
    std::string out;
  } steps[] = {
      // nothing stored: the defaults the server falls back on
      {"SaveRulePath", dataDirFolder + "\n"},
      {"saverulepath", dataDirFolder + "\n"},
      {"NotifySubject", "Your print limit will exceed soon!\n"},
      {"PJL_Port", "9100\n"},
      {"SNMP_Port", "161\n"},
      {"Duplex", "70\n"},
      {"SNMP_Get_Community", "public\n"},
      {"SNMP_Set_Community", "public\n"},
      {"PopupCommand", "smbclient -M\n"},
      {"ServiceUnitDir", "/etc/systemd/system\n"},
      {"Port", "-1\n"},
      {"AutoResPageEngine", "-1\n"},
      {"Host", "\n"},
      {"NotASetting", "\n"},
      // stored values, and empty ones that the server reads as their defaults
      {"SaveRulePath=/srv/rule copies", ""},
      {"SaveRulePath", "/srv/rule copies/\n"},
      {"NotifySubject=", ""},
      {"NotifySubject", "Your print limit will exceed soon!\n"},
      {"SNMP_Get_Community=", ""},
      {"SNMP_Get_Community", "public\n"},
      {"PopupCommand=/usr/local/bin/notify-user --quiet", ""},
      {"PopupCommand", "/usr/local/bin/notify-user --quiet\n"},
      {"ServiceUnitDir=/tmp/units", ""},
      {"ServiceUnitDir", "/tmp/units\n"},
      {"Duplex=55", ""},
      {"Duplex", "55\n"},
      {"NotASetting=12", ""},
      {"NotASetting", "12\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.arg);
    std::string out, err;
    // Stderr is streamed on failure to show why the process did not exit with 0.
    EXPECT_EQ(RunToEnd({"--setting", step.arg}, &out, &err), 0) << err;
    EXPECT_EQ(out, step.out);
  }
}

// Each case starts from an empty data directory. Random bytes are moved aside unchanged and the
// exact default options are written; text with one bad line is kept whole.
TEST_F(ServerTest, AnOptionsFileThatIsNotTextIsMovedAsideAndACleanOneWritten) {
  const std::string ini = DataDir() + "/vpas.INI";
  const std::string damagedLine = "The options file " + ini + " is damaged: moved aside to " + ini +
                                  ".damaged, the default options are used - ";
  const struct {
    const char* name;
    std::string bytes;
    bool damaged;
  } cases[] = {
      {"64 KB of random bytes", RandomBytes(11), true},
      {"options with a stray bad line", "[TempChk]\nMsgFlag=1\n\x01\xff stray line\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing everything keeps a .damaged file from the first case out of the second.
    std::filesystem::remove_all(DataDir());
    std::filesystem::create_directories(DataDir());
    WriteFileText(ini, c.bytes);
    std::unique_ptr<ChildProcess> server;
    StartAndWaitReady(server);
    ShutDown(*server);
    const std::string after = ReadFileText(ini);
    const std::string log = ReadFileText(DataDir() + "/vpas.log");
    if (c.damaged) {
      EXPECT_TRUE(ReadFileText(ini + ".damaged") == c.bytes) << "the damaged file was not kept as it was";
      EXPECT_EQ(after,
                "[PrinterCount]\nCount=0\n[SendMsgTo]\nComputers=\n[SendMsgChk]\nMsgFlag=0\n"
                "[ReconnectChk]\nMsgFlag=0\nTimeValue=20\n[BeepChk]\nMsgFlag=0\n[ShowChk]\nMsgFlag=0\n"
                "[TempChk]\nMsgFlag=0\n");
      EXPECT_THAT(log, HasSubstr(damagedLine));
    } else {
      EXPECT_FALSE(std::filesystem::exists(ini + ".damaged"));
      // The whole original text, stray line included, must survive in the file written back.
      EXPECT_THAT(after, HasSubstr(c.bytes));
      EXPECT_THAT(log, Not(HasSubstr("is damaged")));
    }
  }
}

TEST_F(ServerTest, PasswordsAreStoredOnlyAsHashes) {
  std::string out;
  // The password goes in on standard input, and the fourth argument supplies it.
  EXPECT_EQ(RunToEnd({"--set-admin-password"}, &out, nullptr, "Correct horse\n"), 0);
  EXPECT_EQ(RunToEnd({"--set-user-password"}, &out, nullptr, "battery staple\n"), 0);
  std::string tree = ReadFileText(DataDir() + "/settings.reg");
  // The argon2id marker must appear, and neither plain password may.
  EXPECT_THAT(tree, HasSubstr("$argon2id$"));
  EXPECT_THAT(tree, Not(HasSubstr("Correct horse")));
  EXPECT_THAT(tree, Not(HasSubstr("battery staple")));
}

TEST_F(ServerTest, InstallRegistersTheServiceWhichThenRunsInServiceMode) {
  std::string unitDir = dir_ / "units";
  std::filesystem::create_directories(unitDir);
  // The unit folder is pointed at scratch space first, so the install writes there.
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

  // Uninstalling twice must succeed both times, the second with no unit file left.
  EXPECT_EQ(RunToEnd({"-uninstall", "/silent"}), 0);
  EXPECT_FALSE(std::filesystem::exists(unitDir + "/vpas.service"));
  EXPECT_EQ(RunToEnd({"\\UnInstall"}), 0);
}

// A connection to the loopback address of `family` the test holds open; -1 when it failed.
int ConnectLoopback(int family, uint16_t port) {
  // SOCK_CLOEXEC keeps the descriptor out of any server processes the test starts later.
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = -1;
  if (family == AF_INET6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // On a failed connect the descriptor is closed, so the caller sees only -1.
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendText(int fd, const std::string& text) {
  // Empty text counts as sent without a call. MSG_NOSIGNAL gives an error instead of SIGPIPE on a
  // closed peer, and a short send counts as failure.
  return text.empty() || ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// True once the server closed the connection (end of stream or reset).
bool ClosedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A zero timeout makes this a non-blocking check, so the caller decides how long to keep
  // polling.
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  // Peeking reads 0 on an orderly close or -1 on a reset; pending data instead returns 1, leaves
  // the data in place and means the connection is still open.
  return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

// What arrives within `wait`, up to the end of the stream.
std::string ReadReply(int fd, std::chrono::milliseconds wait) {
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Reading stops at 5 bytes, the length of "Ready"; for example, "Rea" then "dy" ends the loop
  // without waiting out the deadline.
  while (reply.size() < 5) {
    // The time left is recomputed on each pass, so the whole wait never exceeds `wait`.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[64];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  return reply;
}

// A speaker connects first, then 100 connections flood the port. Once the server has cut the flood
// down, both a newcomer and the speaker must still be answered.
TEST_F(ServerTest, ConnectionsThatSayNothingNeverPushOutOneThatTalks) {
  std::unique_ptr<ChildProcess> server;
  StartAndWaitReady(server);
  constexpr int kFlood = 100;
  const struct {
    const char* name;
    int floodFamily;
    std::string before;  // sent before the flood
    std::string after;   // sent once the server has dealt with it
  } cases[] = {
      {"a query sent at once", AF_INET, "Ready?", ""},
      {"half a query before the flood", AF_INET, "Rea", "dy?"},
      {"silent while another loopback address floods", AF_INET6, "", "Ready?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int speaker = ConnectLoopback(AF_INET, respondPort_);
    ASSERT_GE(speaker, 0);
    ASSERT_TRUE(SendText(speaker, c.before));
    std::vector<int> flood;
    for (int i = 0; i < kFlood; ++i) {
      const int fd = ConnectLoopback(c.floodFamily, respondPort_);
      if (fd >= 0) flood.push_back(fd);
    }
    // If not one IPv6 loopback connection succeeded, the machine has no ::1, and the case is
    // skipped rather than failed.
    if (c.floodFamily == AF_INET6 && flood.empty()) {
      ::close(speaker);
      std::cout << "no ::1 on this machine: \"" << c.name << "\" skipped\n";
      continue;
    }
    // All 100 connections must be made, or the count of closed ones below would mean nothing.
    ASSERT_EQ(flood.size(), static_cast<size_t>(kFlood));
    // the server has accepted them all once it closed all but the 32 its limit keeps
    std::vector<bool> closed(flood.size(), false);
    EXPECT_TRUE(WaitFor(
        [&] {
          int count = 0;
          for (size_t i = 0; i < flood.size(); ++i) {
            // A connection seen closed stays marked, so it is not probed again on later passes.
            if (!closed[i]) closed[i] = ClosedByServer(flood[i]);
            count += closed[i] ? 1 : 0;
          }
          // With kFlood at 100 and a limit of 32, at least 68 connections must be closed.
          return count >= kFlood - 32;
        },
        10s));
    // a newcomer that asks at once is answered too while the flood is held
    EXPECT_TRUE(Ready());
    ASSERT_TRUE(SendText(speaker, c.after));
    EXPECT_EQ(ReadReply(speaker, 2s), "Ready");
    ::close(speaker);
    // The flood is closed only after the speaker's answer, so the limit held during the whole
    // exchange.
    for (int fd : flood) ::close(fd);
  }
  ShutDown(*server);
}

}  // namespace
}  // namespace vpas::testing
