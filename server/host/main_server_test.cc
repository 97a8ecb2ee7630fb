// The server's lifetime in process: shutdown with consoles, the reconnection cycle, console bookkeeping.
#include "server/host/main_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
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

class MainServerTest : public ::testing::Test {
 protected:
  MainServerTest() {
    config_.dataDir = dir_.path();
    config_.runDir = dir_.path();
    config_.respondPort = 0;
    config_.reconnectSettle = 0ms;
    std::string error;
    EXPECT_TRUE(dLocal_.Open(dir_ / "db.sqlite", error)) << error;
  }
  ~MainServerTest() override {
    server_.reset();
    dLocal_.Close();
  }

  // Builds the server and runs `body` on the host loop, then the loop until it stops.
  void RunOnLoop(const std::function<void()>& body) {
    server_ = std::make_unique<TfrmMainServer>(parts_, config_, ProcessSettings{});
    loop_.Post([&] {
      body();
      if (!loop_.Stopped()) server_->Close();
    });
    loop_.Run();
  }

  int EventCount(int code) {
    std::string error;
    auto db = store::Connection::Open(dir_ / "db.sqlite", store::OpenMode::kReadOnly, error);
    auto query = db->Prepare("select count(*) from PrintEvents where MessageID = ?");
    query.BindInt(1, code);
    return query.Step() == store::StepResult::kRow ? query.ColumnInt(0) : -1;
  }

  std::vector<std::string> LinesMatching(const std::string& pattern) {
    std::vector<std::string> found;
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
  store::TdLocal dLocal_{clock_, directory_, spooler_};
  HostConfig config_;
  HostParts parts_{loop_, clock_, directory_, spooler_, serviceManager_, settings_, dLocal_};
  std::unique_ptr<TfrmMainServer> server_;
};

TEST_F(MainServerTest, ShutDownWithConsolesAsksThemToLeaveAndWaits) {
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
  EXPECT_GE(took, 500ms);
  EXPECT_EQ(serviceManager_.StoppingCalls(), 1);
  EXPECT_EQ(LinesMatching("^VPAConsole from PC[12] connected - ").size(), 2u);
  auto lines = server_->Log().Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[lines.size() - 2], HasSubstr("Vexlor Print Admin stopped - "));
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
  EXPECT_LT(took, 15s);
  EXPECT_TRUE(server_->Closing);
}

TEST_F(MainServerTest, LastConsoleLeavingClearsDisconnectAll) {
  RunOnLoop([&] {
    server_->Create();
    server_->ConsoleChanged(1, "PC1");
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
  std::filesystem::create_directories(dir_.path());
  vpas::testing::WriteFileText(dir_ / "vpas.INI", "[ReconnectChk]\nMsgFlag=1\nTimeValue=20\n");
  RunOnLoop([&] {
    server_->Create();
    EXPECT_EQ(server_->ReconnectSecondsLeft(), 1199);
    for (int tick = 1; tick < 1200; ++tick) server_->ReconnectTimerTick();
    EXPECT_TRUE(LinesMatching("start reconnect").empty());
    server_->ReconnectTimerTick();
    EXPECT_EQ(LinesMatching("^Vexlor Print Admin Server start reconnect printer sessions - ").size(), 1u);
    EXPECT_EQ(LinesMatching("^Vexlor Print Admin Server finish reconnect printer sessions - ").size(), 1u);
    EXPECT_FALSE(server_->Reinitialising);
    EXPECT_EQ(dLocal_.Counters().ReconnectCounter, 1);
    // the respond socket came back after the cycle
    EXPECT_NE(server_->RespondPort(), 0);
  });
}

TEST_F(MainServerTest, ReconnectionOffReportsMinusOne) {
  RunOnLoop([&] {
    server_->Create();
    EXPECT_EQ(server_->ReconnectSecondsLeft(), -1);
  });
}

}  // namespace
}  // namespace vpas::host
