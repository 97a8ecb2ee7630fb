// The server's lifetime in process: shutdown with consoles, the reconnection cycle, console bookkeeping.
#include "server/host/main_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <regex>

#include "platform/sim/empty_spooler.h"
#include "platform/sim/fake_directory.h"
#include "platform/sim/fake_service_manager.h"
#include "platform/sim/manual_clock.h"
#include "platform/sim/memory_settings_tree.h"
#include "server/store/sqlite.h"
#include "tests/support/temp_dir.h"

namespace vpas::host {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each test gets its own temporary directory for the database, the INI and the log, with simulated
// platform parts gathered into HostParts; the database is opened here, and the server is only
// built later in RunOnLoop.
class MainServerTest : public ::testing::Test {
 protected:
  MainServerTest() {
    config_.dataDir = dir_.path();
    config_.runDir = dir_.path();
    // The tests require a respond port other than zero once the server runs, and a reconnect
    // settle time of zero so that the reconnection cycle adds no delay to a test.
    config_.respondPort = 0;
    config_.reconnectSettle = 0ms;
    std::string error;
    // The server is built on top of this database in RunOnLoop, so a failed open is reported here
    // with the store's own message.
    EXPECT_TRUE(dLocal_.Open(dir_ / "db.sqlite", error)) << error;
  }
  ~MainServerTest() override {
    // The server goes first because parts_ hands it dLocal_, so it must not outlive the store it
    // writes to.
    server_.reset();
    dLocal_.Close();
  }

  // Builds the server and runs `body` on the host loop, then the loop until it stops.
  void RunOnLoop(const std::function<void()>& body) {
    // The server is built here rather than in the constructor, so any config_ a test sets
    // beforehand, such as disconnectGrace = 30s, reaches it.
    server_ = std::make_unique<TfrmMainServer>(parts_, config_, ProcessSettings{});
    // Capturing by reference is sound because loop_.Run() below blocks until the loop ends, so
    // `body` and this frame outlive the task.
    loop_.Post([&] {
      body();
      // Close is called only when the body has not stopped the loop itself, so loop_.Run() always
      // returns.
      if (!loop_.Stopped()) server_->Close();
    });
    loop_.Run();
  }

  int EventCount(int code) {
    std::string error;
    // A separate read-only connection counts rows in PrintEvents whose MessageID equals `code`,
    // and returns -1 when the query yields no row.
    auto db = store::Connection::Open(dir_ / "db.sqlite", store::OpenMode::kReadOnly, error);
    auto query = db->Prepare("select count(*) from PrintEvents where MessageID = ?");
    query.BindInt(1, code);
    return query.Step() == store::StepResult::kRow ? query.ColumnInt(0) : -1;
  }

  std::vector<std::string> LinesMatching(const std::string& pattern) {
    std::vector<std::string> found;
    // Matches against the server's in-memory log, not the file; the pattern is compiled again for
    // each line.
    for (const auto& line : server_->Log().Lines())
      if (std::regex_search(line, std::regex(pattern))) found.push_back(line);
    return found;
  }

  vpas::testing::TempDir dir_{"host"};
  HostLoop loop_;
  platform::ManualClock clock_;
  platform::FakeDirectory directory_;
  platform::EmptySpooler spooler_;
  platform::FakeServiceManager serviceManager_;
  platform::MemorySettingsTree tree_;
  store::SettingsStore settings_{tree_, "/nowhere"};
  store::TdLocal dLocal_{clock_, directory_};
  HostConfig config_;
  ServerState state_;
  ServerLog log_{dir_ / "vpas.log"};
  // HostParts is declared after every member it refers to, since members are built in declaration
  // order and each must exist when it is bound here.
  HostParts parts_{loop_, clock_, directory_, spooler_, serviceManager_, settings_, dLocal_, state_, log_};
  std::unique_ptr<TfrmMainServer> server_;
};

TEST_F(MainServerTest, ShutDownWithConsolesAsksThemToLeaveAndWaits) {
  // Measured on the real steady clock, not clock_, so it shows how long ShutDownRequested actually
  // blocked the loop.
  std::chrono::steady_clock::duration took{};
  RunOnLoop([&] {
    server_->Create();
    server_->ConsoleChanged(1, "PC1");
    server_->ConsoleChanged(1, "PC2");
    auto start = std::chrono::steady_clock::now();
    server_->ShutDownRequested();
    took = std::chrono::steady_clock::now() - start;
  });
  EXPECT_TRUE(server_->DisconnectAll);
  EXPECT_TRUE(server_->Closing);
  // With two consoles attached, stopping must wait at least this long for them to leave.
  EXPECT_GE(took, 500ms);
  EXPECT_EQ(serviceManager_.StoppingCalls(), 1);
  EXPECT_EQ(LinesMatching("^VPAConsole from PC[12] connected - ").size(), 2u);
  auto lines = server_->Log().Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[lines.size() - 2], HasSubstr("Vexlor Print Admin stopped - "));
  // A separator of three spaces and 63 dashes closes the log after the stop line.
  EXPECT_EQ(lines.back(), "   " + std::string(63, '-'));
  EXPECT_EQ(EventCount(12), 2);
  EXPECT_EQ(EventCount(16), 1);
}

TEST_F(MainServerTest, ShutDownWithoutConsolesDoesNotWait) {
  // a grace period far longer than any stop: taking it would show at once
  config_.disconnectGrace = 30s;
  std::chrono::steady_clock::duration took{};
  RunOnLoop([&] {
    server_->Create();
    auto start = std::chrono::steady_clock::now();
    server_->ShutDownRequested();
    took = std::chrono::steady_clock::now() - start;
  });
  // Half the grace period is the bound: taking the grace fails, while a slow machine still has
  // plenty of room.
  EXPECT_LT(took, 15s);
  EXPECT_TRUE(server_->Closing);
}

TEST_F(MainServerTest, LastConsoleLeavingClearsDisconnectAll) {
  RunOnLoop([&] {
    server_->Create();
    server_->ConsoleChanged(1, "PC1");
    // Setting the flag by hand shows that the last console leaving clears it, and not merely that
    // it was never set.
    server_->DisconnectAll = true;
    server_->ConsoleChanged(-1, "PC1");
    EXPECT_FALSE(server_->DisconnectAll);
  });
  EXPECT_EQ(LinesMatching("^VPAConsole from PC1 disconnected - ").size(), 1u);
  EXPECT_EQ(EventCount(13), 1);
}

// With a 20-minute period the counter starts at 1 and the cycle runs on the
// tick that finds it at 1200, the 1200th tick after start.
TEST_F(MainServerTest, ReconnectionRunsOnTheTickThatReachesThePeriod) {
  // The directory must exist before the INI file is written into it.
  std::filesystem::create_directories(dir_.path());
  // Create reads this INI from the data directory; without it reconnection stays off, as
  // ReconnectionOffReportsMinusOne shows.
  vpas::testing::WriteFileText(dir_ / "vpas.INI", "[ReconnectChk]\nMsgFlag=1\nTimeValue=20\n");
  RunOnLoop([&] {
    server_->Create();
    // 1200 seconds minus the starting count of 1 leaves 1199.
    EXPECT_EQ(server_->ReconnectSecondsLeft(), 1199);
    // Ticks 1 through 1199 bring the counter to 1200 without running the cycle.
    for (int tick = 1; tick < 1200; ++tick) server_->ReconnectTimerTick();
    EXPECT_TRUE(LinesMatching("start reconnect").empty());
    server_->ReconnectTimerTick();
    EXPECT_EQ(LinesMatching("^Vexlor Print Admin Server start reconnect printer sessions - ").size(), 1u);
    EXPECT_EQ(LinesMatching("^Vexlor Print Admin Server finish reconnect printer sessions - ").size(), 1u);
    EXPECT_FALSE(server_->Reinitialising);
    // One completed cycle adds exactly one to the reconnect counter.
    EXPECT_EQ(dLocal_.Status().Counters().ReconnectCounter, 1);
    // the respond socket came back after the cycle
    EXPECT_NE(server_->RespondPort(), 0);
  });
}

// The conversion saturates instead of overflowing: 35791394 × 60 = 2147483640 fits in int, while
// 35791395 × 60 = 2147483700 exceeds 2147483647 and is held at that maximum; the negative extreme
// is held at int's minimum.
TEST(ReconnectPeriodTest, MinutesBecomeSecondsWithoutWrappingRound) {
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  const struct {
    int32_t minutes;
    int seconds;
  } cases[] = {
      {1, 60},
      {20, 1200},
      {525600, 31536000},
      {35791394, 2147483640},  // the last period the counter can count exactly
      {35791395, kMax},
      {std::numeric_limits<int32_t>::max(), kMax},
      {0, 0},
      {-1, -60},
      {std::numeric_limits<int32_t>::min(), kMin},
  };
  for (const auto& c : cases) {
    // Labels any failure with the number of minutes that produced it.
    SCOPED_TRACE(c.minutes);
    EXPECT_EQ(ReconnectPeriodSeconds(c.minutes), c.seconds);
  }
}

// secondsLeft is what ReconnectSecondsLeft reports right after Create; cyclesOnFirstTick marks
// periods of zero or less, which start a cycle on every tick.
struct PeriodCase {
  const char* timeValue;
  int secondsLeft;
  bool cyclesOnFirstTick;
};

// gtest prints this in place of the raw struct bytes when a case fails.
void PrintTo(const PeriodCase& c, std::ostream* os) { *os << "TimeValue=" << c.timeValue; }

class ReconnectPeriodFromIniTest : public MainServerTest, public ::testing::WithParamInterface<PeriodCase> {};

// Before the cap, 2147483647 minutes wrapped round to a period the first ticks ended.
TEST_P(ReconnectPeriodFromIniTest, LongPeriodsAreHeldAtTheLimitAndShortOnesCycleAtOnce) {
  std::filesystem::create_directories(dir_.path());
  vpas::testing::WriteFileText(dir_ / "vpas.INI",
                               std::string("[ReconnectChk]\nMsgFlag=1\nTimeValue=") + GetParam().timeValue + "\n");
  RunOnLoop([&] {
    server_->Create();
    // The expected value is the period less one: 2147483640 − 1 = 2147483639, 20 minutes gives
    // 1199, 0 gives −1, and −5 gives −300 − 1 = −301.
    EXPECT_EQ(server_->ReconnectSecondsLeft(), GetParam().secondsLeft);
    // Ten ticks give ten cycles for periods of zero or less, and none for any positive period.
    for (int tick = 0; tick < 10; ++tick) server_->ReconnectTimerTick();
  });
  const size_t cycles = LinesMatching("start reconnect printer sessions").size();
  if (GetParam().cyclesOnFirstTick) {
    EXPECT_EQ(cycles, 10u);
  } else {
    EXPECT_EQ(cycles, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(TimeValues, ReconnectPeriodFromIniTest,
                         ::testing::Values(PeriodCase{"2147483647", std::numeric_limits<int>::max() - 1, false},
                                           PeriodCase{"35791395", std::numeric_limits<int>::max() - 1, false},
                                           PeriodCase{"35791394", 2147483639, false},
                                           PeriodCase{"20", 1199, false},
                                           PeriodCase{"0", -1, true},
                                           PeriodCase{"-5", -301, true}),
                         [](const ::testing::TestParamInfo<PeriodCase>& info) {
                           std::string name = info.param.timeValue;
                           // Test names may hold only letters, digits and underscores, so a
                           // leading minus is spelled out: "-5" becomes "minus5".
                           return name.front() == '-' ? "minus" + name.substr(1) : name;
                         });

// A server killed without its stop keeps every line it logged, each once.
TEST_F(MainServerTest, LogLinesReachTheFileAsTheyAreLogged) {
  std::filesystem::create_directories(dir_.path());
  // A line from an earlier run shows that the server appends to the log instead of replacing it.
  vpas::testing::WriteFileText(dir_ / "vpas.log", "earlier run\n");
  std::string whileRunning;
  RunOnLoop([&] {
    server_->Create();
    server_->ConsoleChanged(1, "PC1");
    // The file is read before Close, so it shows what was written while the server was still
    // running.
    whileRunning = vpas::testing::ReadFileText(dir_ / "vpas.log");
  });
  EXPECT_THAT(whileRunning, ::testing::StartsWith("earlier run\nVexlor Print Admin started - "));
  EXPECT_THAT(whileRunning, ::testing::EndsWith("VPAConsole from PC1 connected - " +
                                                DateTimeText(clock_.Now()) + "\n"));

  std::string joined;
  for (const auto& line : server_->Log().Lines()) joined += line + "\n";
  // After the stop, the file equals the in-memory lines, which also hold "earlier run"; this shows
  // no line is written twice.
  EXPECT_EQ(vpas::testing::ReadFileText(dir_ / "vpas.log"), joined);
  EXPECT_EQ(LinesMatching("^Vexlor Print Admin started - ").size(), 1u);
  EXPECT_EQ(LinesMatching("^earlier run$").size(), 1u);
}

TEST_F(MainServerTest, ReconnectionOffReportsMinusOne) {
  RunOnLoop([&] {
    server_->Create();
    // With no INI the reconnection timer is off and reports −1.
    EXPECT_EQ(server_->ReconnectSecondsLeft(), -1);
  });
}

}  // namespace
}  // namespace vpas::host
