// The poll against a scripted server: flag sequences give reloads, captions, waits, closes and the lost state.
#include <gtest/gtest.h>

#include "console/connection/scripted_server.h"
#include "console/main/refresh_machine.h"

namespace vpas::console {
namespace {

using nlohmann::json;

// Stands in for the window: each call is recorded instead of touching widgets, with every caption
// kept in order besides the last one, and both timers starting enabled.
class RecordingView : public RefreshView {
 public:
  void SetCaptionSuffix(const QString& suffix) override {
    caption = suffix;
    captions.push_back(suffix);
  }
  void SetPollTimerEnabled(bool enabled) override { pollTimer = enabled; }
  void SetDisconnectTimerEnabled(bool enabled) override { disconnectTimer = enabled; }
  bool DisconnectTimerEnabled() const override { return disconnectTimer; }
  void ReloadAndReselect() override { ++reloads; }
  void RefreshAfterChange() override { ++refreshes; }
  void PauseForReconnect() override {
    ++pauses;
    // onPause runs once per pause, so a test can change what the server answers while a reconnect
    // wait is in progress.
    if (onPause) onPause();
  }
  void ConnectionLost() override { lost = true; }
  void CloseWindow() override { closed = true; }

  QString caption;
  std::vector<QString> captions;
  bool pollTimer = true;
  bool disconnectTimer = true;
  int reloads = 0;
  int refreshes = 0;
  int pauses = 0;
  bool lost = false;
  bool closed = false;
  std::function<void()> onPause;
};

class RefreshMachineTest : public ::testing::Test {
 protected:
  // Every flag reads false and every call a poll can make has an answer, so an idle tick never
  // fails. Of the three printers, GetSomethingChanged is true only for changedPrinter_, and
  // ClearSomethingChanged records which position it cleared.
  void SetUp() override {
    server_.Returns("GetUpdateClientFlag", false);
    server_.Returns("GetReconnectFlag", false);
    server_.Returns("GetGlobalSomethingChanged", false);
    server_.Returns("GetDisconnectFlag", false);
    server_.Returns("DownUpdateClientFlag", nullptr);
    server_.Returns("GetPrnCount", 3);
    server_.Answers("GetSomethingChanged", [this](const json& params) {
      return json{{"return", params[0].get<int>() == changedPrinter_}};
    });
    server_.Answers("ClearSomethingChanged", [this](const json& params) {
      cleared_.push_back(params[0].get<int>());
      return json::object();
    });
    server_.Returns("ClearGlobalSomethingChanged", nullptr);
  }
  // Ticks n times and returns the server calls they made.
  std::vector<std::string> Ticks(int n) {
    // Clearing first makes the returned list hold only the calls of these n ticks.
    server_.calls.clear();
    for (int i = 0; i < n; ++i) machine_.Tick();
    return server_.calls;
  }

  testing::ScriptedServer server_;
  RecordingView view_;
  // Members are built in declaration order, so server_ and view_ exist before machine_ binds its
  // references to them.
  RefreshMachine machine_{server_, view_};
  // -1 matches none of the positions 0 to 2, so by default no printer reports a change.
  int changedPrinter_ = -1;
  std::vector<int> cleared_;
};

TEST_F(RefreshMachineTest, AnIdlePollAsksThreeFlagsEveryRefreshRateTicks) {
  machine_.RefreshRate = 5;
  // With RefreshRate 5 the first four ticks raise the counter to 1..4 and return early; the fifth
  // reaches 5, polls, and the idle path resets it to 0.
  EXPECT_TRUE(Ticks(4).empty());
  EXPECT_EQ(Ticks(1), (std::vector<std::string>{"GetUpdateClientFlag", "GetReconnectFlag",
                                                 "GetGlobalSomethingChanged"}));
  EXPECT_EQ(machine_.TickCounter, 0);
  EXPECT_TRUE(Ticks(4).empty());
  machine_.RequestRefresh();  // a click in the navigator
  // RequestRefresh sets the counter to 5; the tick raises it to 6, which is not below 5, so the
  // poll runs at once.
  EXPECT_EQ(Ticks(1).size(), 3u);
  machine_.RefreshRate = 1;  // every tick polls
  // With RefreshRate 1 each tick raises the counter to 1, polls and resets it, so three ticks make
  // three idle polls of three calls each.
  EXPECT_EQ(Ticks(3).size(), 9u);
  EXPECT_EQ(RefreshMachine::kTimerIntervalMs, 1000);
}

TEST_F(RefreshMachineTest, TheUpdateFlagReloadsOnceAndIsLoweredOnTheNextTick) {
  machine_.RefreshRate = 2;
  server_.Returns("GetUpdateClientFlag", true);
  // The second tick reaches 2 and finds the flag up; 2 is at most RefreshRate + 1, so it reloads
  // under the synchronize caption and sets the counter to 3.
  Ticks(2);
  EXPECT_EQ(view_.reloads, 1);
  EXPECT_EQ(view_.captions, (std::vector<QString>{kSynchronizeSuffix, QString()}));
  EXPECT_TRUE(view_.pollTimer);
  EXPECT_EQ(machine_.TickCounter, 3);  // past RefreshRate, so the next tick lowers the flag
  EXPECT_EQ(server_.Count("DownUpdateClientFlag"), 0);
  // The counter rises to 4, above 3, so the flag is lowered instead of reloaded, and Poll returns
  // without resetting the counter.
  Ticks(1);
  EXPECT_EQ(view_.reloads, 1);
  EXPECT_EQ(server_.Count("DownUpdateClientFlag"), 1);
  // the flag lowered: back to the normal poll, which resets the counter
  server_.Returns("GetUpdateClientFlag", false);
  // The counter, now 5, polls again; with the flag down the normal path runs.
  Ticks(1);
  EXPECT_EQ(machine_.TickCounter, 0);
  EXPECT_EQ(view_.reloads, 1);
}

TEST_F(RefreshMachineTest, ALateConsoleFindsTheFlagLoweredAndDoesNotReload) {
  // one server flag, two consoles: the early one reloads and lowers it before the late one polls
  bool updateFlag = true;
  server_.Answers("GetUpdateClientFlag", [&](const json&) { return json{{"return", updateFlag}}; });
  server_.Answers("DownUpdateClientFlag", [&](const json&) {
    updateFlag = false;
    return json::object();
  });
  RecordingView lateView;
  RefreshMachine late(server_, lateView);
  // Trace: the early console's counter reaches 1 and it reloads, setting the counter to 2; the
  // late one reaches 1, below its rate of 2, and calls nothing; the early one reaches 3 and lowers
  // the flag; the late one reaches 2 and finds the flag down.
  machine_.RefreshRate = 1;
  late.RefreshRate = 2;
  machine_.Tick();  // reloads
  late.Tick();
  machine_.Tick();  // lowers the flag
  late.Tick();      // the late console's first poll
  EXPECT_EQ(view_.reloads, 1);
  EXPECT_EQ(lateView.reloads, 0);
  EXPECT_EQ(server_.Count("GetUpdateClientFlag"), 3);  // the late console did poll, once
  EXPECT_FALSE(updateFlag);
}

TEST_F(RefreshMachineTest, AReconnectingServerHoldsThePollAndPushesTheNextOneFiveTicksOn) {
  machine_.RefreshRate = 2;
  int flagReads = 0;
  // The first read enters the wait, the second and third stay true and each cost one pause, and
  // the fourth reads false and ends it.
  server_.Answers("GetReconnectFlag", [&](const json&) { return json{{"return", ++flagReads < 4}}; });
  Ticks(2);
  EXPECT_EQ(view_.pauses, 2);  // asked again every 100 ms until it cleared
  EXPECT_EQ(view_.caption, kReconnectingSuffix);
  EXPECT_FALSE(view_.disconnectTimer);
  EXPECT_TRUE(view_.pollTimer);
  EXPECT_EQ(machine_.TickCounter, -5);
  // From -5, six ticks raise the counter only to 1, below RefreshRate 2, so none of them calls the
  // server; the seventh reaches 2.
  EXPECT_TRUE(Ticks(2 + 5 - 1).empty());
  server_.Returns("GetReconnectFlag", false);
  // The normal path clears the caption left by the wait and turns the disconnect timer back on.
  EXPECT_EQ(Ticks(1).size(), 3u);
  EXPECT_EQ(view_.caption, QString());
  EXPECT_TRUE(view_.disconnectTimer);
}

TEST_F(RefreshMachineTest, AChangedPrinterIsClearedAndRefreshesTheView) {
  machine_.RefreshRate = 1;
  server_.Returns("GetGlobalSomethingChanged", true);
  changedPrinter_ = 1;
  Ticks(1);
  EXPECT_EQ(cleared_, (std::vector<int>{1}));
  // Position 0 is asked and is unchanged, position 1 is changed, and the loop breaks before
  // position 2.
  EXPECT_EQ(server_.Count("GetSomethingChanged"), 2);  // the scan stops at the first changed printer
  EXPECT_EQ(server_.Count("ClearGlobalSomethingChanged"), 1);
  EXPECT_EQ(view_.refreshes, 1);
  changedPrinter_ = -1;
  // The global flag still reads true, so all three printers are asked and the global flag is
  // cleared, but none of them is changed.
  Ticks(1);
  EXPECT_EQ(view_.refreshes, 1);  // the global flag without a printer flag: nothing to refresh
}

TEST_F(RefreshMachineTest, AFailingPollMarksTheConnectionLostAndCallsNoMore) {
  machine_.RefreshRate = 1;
  // The first call, GetUpdateClientFlag, throws; Tick catches it and goes to Lost, so the poll
  // makes no later call.
  server_.FailAll();
  Ticks(1);
  EXPECT_TRUE(view_.lost);
  EXPECT_FALSE(view_.pollTimer);
  EXPECT_FALSE(view_.disconnectTimer);
  EXPECT_EQ(server_.calls.size(), 1u);
}

TEST_F(RefreshMachineTest, TheDisconnectFlagClosesTheWindowUnlessTheServerReconnects) {
  server_.Returns("GetDisconnectFlag", true);
  server_.Returns("GetReconnectFlag", true);
  // The disconnect flag is up but the server is reconnecting, so the window stays open.
  machine_.WatchDisconnect();
  EXPECT_FALSE(view_.closed);
  server_.Returns("GetReconnectFlag", false);
  machine_.WatchDisconnect();
  EXPECT_TRUE(view_.closed);
  EXPECT_FALSE(view_.lost);
  server_.FailAll();
  // A failing call in the watch also goes to Lost, which turns off both timers.
  machine_.WatchDisconnect();
  EXPECT_TRUE(view_.lost);
  EXPECT_FALSE(view_.pollTimer);
}

}  // namespace
}  // namespace vpas::console
