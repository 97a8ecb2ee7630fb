// Tests of the session list: adding with name normalisation, positions, look-ups, the data module's view, reconnection and stopping.
#include "server/monitor/printer_sessions.h"

#include <gtest/gtest.h>

#include <set>

#include "server/monitor/session_test_support.h"
#include "server/store/event_codes.h"

namespace vpas::monitor {
namespace {

using testing::WaitFor;

// Two queues the simulated spooler offers. Tests watch "Laser" and "Colour"; a name absent here,
// such as "Ghost", gives a queue that cannot be opened.
constexpr const char* kQueues =
    "[Laser]\nPort=IP_127.0.0.1\nStartDelay=0.2\nSecondsPerPage=0.1\n"
    "[Colour]\nPort=IP_127.0.0.2\nStartDelay=0.2\nSecondsPerPage=0.1\n";

// Each test gets a fresh PrinterSessions built over the simulated spooler's test bed.
class PrinterSessionsTest : public testing::SimSpoolerSessionTest {
 protected:
  PrinterSessionsTest() : SimSpoolerSessionTest("printersessions", kQueues) {}

  // bed_ is used only after the base SetUp has run, since the list is built from its environment.
  void SetUp() override {
    SimSpoolerSessionTest::SetUp();
    sessions_ = std::make_unique<PrinterSessions>(bed_->Env());
  }
  // Releases the list when each test ends.
  void TearDown() override { sessions_.reset(); }

  // Adds without regard to whether monitoring started and returns the new position, or -1 when the
  // add fails. insertAt -1 appends.
  int Add(const std::string& name, bool enabled, int insertAt = -1) {
    bool started = false;
    return sessions_->AddPrinterSession(name, insertAt, enabled, started);
  }
  // The names in list order, so a whole ordering can be compared at once.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& session : sessions_->All()) names.push_back(session->PrinterName);
    return names;
  }

  std::unique_ptr<PrinterSessions> sessions_;
};

// Each case gives the name as added and the name kept. For "X on Y", Y is kept when it is a UNC
// path and X otherwise. A bare UNC path has its server part upper-cased. Every added session
// starts in the "Unknown" group, stopped and unmonitored, because enabled is false.
TEST_F(PrinterSessionsTest, NamesAreNormalisedWhenAdded) {
  const struct {
    const char* given;
    const char* kept;
  } cases[] = {
      {"Laser on \\\\srv\\Laser", "\\\\SRV\\Laser"},  // display name, " on ", UNC path: the UNC path
      {"HP LaserJet on IP_10.0.0.1", "HP LaserJet"},  // display name, " on ", port: the display name
      {"\\\\print01\\Colour", "\\\\PRINT01\\Colour"},
      {"Plain", "Plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const int index = Add(c.given, false);
    ASSERT_NE(index, -1);
    auto session = sessions_->At(index);
    EXPECT_EQ(session->PrinterName, c.kept);
    EXPECT_EQ(session->SessionIndex, index);
    // The printer row is found by the kept name, so the database holds the normalised name and not
    // the one given.
    EXPECT_EQ(session->PrinterID, bed_->DLocal().PrinterIdByName(c.kept));
    EXPECT_EQ(session->GetPrinterGroupName(), "Unknown");
    EXPECT_EQ(session->PrinterGroupID, bed_->DLocal().PrinterGroupIdByName("Unknown", false));
    EXPECT_EQ(session->GetStatusText(), "Stopped");
    EXPECT_FALSE(session->MonitoringEnabled);
    EXPECT_FALSE(session->Running);
  }
}

// C inserted at 1 pushes B to 2, and D asked for at 99 lands at 3. After every insertion and
// removal, each session's SessionIndex equals its position.
TEST_F(PrinterSessionsTest, PositionsAndLookUps) {
  ASSERT_EQ(Add("A", false), 0);
  ASSERT_EQ(Add("B", false), 1);
  ASSERT_EQ(Add("C", false, 1), 1);  // inserted between A and B
  ASSERT_EQ(Add("D", false, 99), 3);  // past the end: appended
  EXPECT_EQ(Names(), (std::vector<std::string>{"A", "C", "B", "D"}));
  for (int position = 0; position < 4; ++position) {
    SCOPED_TRACE(position);
    EXPECT_EQ(sessions_->At(position)->SessionIndex, position);
  }
  EXPECT_EQ(sessions_->IndexOfName("B"), 2);
  EXPECT_EQ(sessions_->IndexOfName("b"), -1);  // exact comparison
  const int idOfB = bed_->DLocal().PrinterIdByName("B");
  EXPECT_EQ(sessions_->PrinterNameOf(idOfB), "B");
  EXPECT_EQ(sessions_->PositionOfPrinterId(idOfB), 2);
  // 9999 has no session: name look-ups give an empty string and position look-ups give -1.
  EXPECT_EQ(sessions_->PrinterNameOf(9999), "");
  EXPECT_EQ(sessions_->PositionOfPrinterId(9999), -1);
  EXPECT_TRUE(sessions_->IsWatched("C"));
  EXPECT_FALSE(sessions_->IsWatched("E"));
  EXPECT_EQ(sessions_->SessionNameOf(idOfB), "B");
  // Positions outside the list on either side give null.
  EXPECT_EQ(sessions_->At(4), nullptr);
  EXPECT_EQ(sessions_->At(-1), nullptr);

  // Removing C at position 1 shifts B and D down by one, and their SessionIndex follows. A
  // position at or past the count, or a negative one, removes nothing and returns false.
  ASSERT_TRUE(sessions_->RemovePrinterSession(1));
  EXPECT_EQ(Names(), (std::vector<std::string>{"A", "B", "D"}));
  EXPECT_EQ(sessions_->At(1)->SessionIndex, 1);
  EXPECT_EQ(sessions_->At(2)->SessionIndex, 2);
  EXPECT_FALSE(sessions_->RemovePrinterSession(3));
  EXPECT_FALSE(sessions_->RemovePrinterSession(-1));
}

// An enabled add of a queue the spooler has sets started. The session is then running and Ready,
// uses the simulated spooler's directory, and writes one session-started event under its printer
// id.
TEST_F(PrinterSessionsTest, AnEnabledSessionStartsWatchingItsQueue) {
  bool started = false;
  const int index = sessions_->AddPrinterSession("Laser", -1, true, started);
  ASSERT_EQ(index, 0);
  EXPECT_TRUE(started);
  auto session = sessions_->At(index);
  EXPECT_TRUE(session->Running);
  EXPECT_TRUE(session->MonitoringEnabled);
  EXPECT_EQ(session->GetStatusText(), "Ready");
  EXPECT_EQ(session->GetSpoolDir(), sim_->SpoolDir());
  EXPECT_EQ(bed_->Events(store::kEventSessionStarted, session->PrinterID), 1);

  // a queue the spooler does not have: the entry stays, not started
  const int missing = sessions_->AddPrinterSession("Ghost", -1, true, started);
  // An unknown queue still gets a list entry and a printer row, but started stays false and a
  // queue-open-failed event is written under that row.
  ASSERT_EQ(missing, 1);
  EXPECT_FALSE(started);
  EXPECT_FALSE(sessions_->At(missing)->Running);
  EXPECT_EQ(bed_->Events(store::kEventQueueOpenFailed, bed_->DLocal().PrinterIdByName("Ghost")), 1);

  // and the list's session accounts its jobs
  SubmitJob("Laser", "a", "data", "User=ann\nTotalPages=2\n");
  // The simulation is pumped until one record exists; that record carries the session's printer
  // id.
  ASSERT_TRUE(PumpUntil([&] { return bed_->Recorder().Count() == 1; }));
  EXPECT_EQ(bed_->Recorder().Records()[0].printerId, session->PrinterID);
}

// With the local database closed, even an enabled add returns -1 and the list stays empty.
TEST_F(PrinterSessionsTest, AFailingDatabaseAddsNothing) {
  bed_->DLocal().Close();
  EXPECT_EQ(Add("Laser", true), -1);
  EXPECT_EQ(sessions_->Count(), 0);
}

TEST_F(PrinterSessionsTest, PricesFollowTheDataModule) {
  // Registers the list with the data module so prices and event texts are resolved through it. The
  // registration is cleared at the end, before TearDown destroys the list.
  bed_->DLocal().SetSessionDirectory(sessions_.get());
  ASSERT_EQ(Add("Laser", false), 0);
  const int printerId = sessions_->At(0)->PrinterID;
  // A listed printer starts with the module's default prices in every slot; an id with no session
  // yields no table.
  ASSERT_TRUE(sessions_->PricesOf(printerId));
  const store::PriceTable defaults = bed_->DLocal().DefaultPrices();
  for (size_t slot = 0; slot < defaults.size(); ++slot) {
    SCOPED_TRACE(slot);
    EXPECT_EQ((*sessions_->PricesOf(printerId))[slot].Single, defaults[slot].Single);
    EXPECT_EQ((*sessions_->PricesOf(printerId))[slot].Color, defaults[slot].Color);
  }
  EXPECT_FALSE(sessions_->PricesOf(printerId + 100));

  // a price set of the printer's own reaches its session at once
  bed_->DLocal().SetPrice(-1, printerId, true, Money::FromUnits(7), Money::FromUnits(9), 0);
  const auto prices = sessions_->PricesOf(printerId);
  ASSERT_TRUE(prices);
  EXPECT_EQ((*prices)[8].Single, Money::FromUnits(7));
  EXPECT_EQ((*prices)[8].Color, Money::FromUnits(9));

  // the event feed names the printer through the list
  ASSERT_TRUE(bed_->DLocal().WriteEvent(store::kEventPrinterPaused, printerId, 2));
  ASSERT_TRUE(bed_->DLocal().Feed().LastEvent());
  EXPECT_EQ(bed_->DLocal().Feed().LastEvent()->PrinterText, "Laser");
  bed_->DLocal().SetSessionDirectory(nullptr);
}

// Colour is added stopped and Laser running. Laser gets a held job that the old session lists as
// old job 1. old is reset so the test keeps no reference to the session being replaced.
TEST_F(PrinterSessionsTest, ReplacingASessionCarriesItsStateOver) {
  ASSERT_EQ(Add("Colour", false), 0);
  bool started = false;
  ASSERT_EQ(sessions_->AddPrinterSession("Laser", -1, true, started), 1);
  ASSERT_TRUE(started);
  auto old = sessions_->At(1);
  SubmitJob("Laser", "held", "data", "User=ann\nTotalPages=2\nHold=1\n");
  ASSERT_TRUE(PumpUntil([&] { return old->GetOldCount() == 1; }));
  const uint32_t jobId = old->OldJob(1)->JobId;
  old.reset();

  // a stopped, unwatched session is left alone
  EXPECT_FALSE(sessions_->ReplaceSession(0).replaced);

  // The report says the session was replaced and started, its identity was found, and the name and
  // printer row are unchanged. The list order stays the same and the fresh session takes the same
  // position.
  const PrinterSessions::Replacement result = sessions_->ReplaceSession(1);
  EXPECT_TRUE(result.replaced);
  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.hadNoIdentity);
  EXPECT_EQ(result.printerName, "Laser");
  EXPECT_EQ(result.printerId, bed_->DLocal().PrinterIdByName("Laser"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"Colour", "Laser"}));
  auto fresh = sessions_->At(1);
  EXPECT_TRUE(fresh->Running);
  EXPECT_TRUE(fresh->MonitoringEnabled);  // added with monitoring off, the saved flag put back
  EXPECT_EQ(fresh->SessionIndex, 1);
  // The old job list carries over: the held job keeps its JobId in the new session.
  ASSERT_TRUE(fresh->OldJob(1));
  EXPECT_EQ(fresh->OldJob(1)->JobId, jobId);

  // the job that waited through the replacement is accounted once when it goes
  ASSERT_TRUE(fresh->WithPrinter([&](platform::PrinterHandle& printer) { printer.SetJobCommand(jobId, platform::JobCommand::kCancel); }));
  ASSERT_TRUE(PumpUntil([&] { return bed_->Recorder().CountOf(jobId) == 1; }));
  EXPECT_EQ(bed_->Events(store::kEventSessionStopped), 0);  // replacement writes no events of its own
}

// StopAll(true) runs over two running sessions and one that never started. Every session ends
// stopped, but only the two that ran lose their SessionIndex (-1), are marked Finished and write a
// session-stopped event.
TEST_F(PrinterSessionsTest, StopAllStopsEveryRunningSession) {
  bool started = false;
  ASSERT_NE(sessions_->AddPrinterSession("Laser", -1, true, started), -1);
  ASSERT_NE(sessions_->AddPrinterSession("Colour", -1, true, started), -1);
  ASSERT_NE(Add("Idle", false), -1);
  sessions_->StopAll(true);
  for (const auto& session : sessions_->All()) {
    SCOPED_TRACE(session->PrinterName);
    EXPECT_FALSE(session->Running);
    EXPECT_EQ(session->GetStatusText(), "Stopped");
  }
  EXPECT_EQ(sessions_->At(0)->SessionIndex, -1);
  EXPECT_EQ(sessions_->At(1)->SessionIndex, -1);
  EXPECT_EQ(sessions_->At(2)->SessionIndex, 2);  // never started: StopLookup leaves it as it is
  EXPECT_TRUE(sessions_->At(0)->Finished);
  EXPECT_EQ(bed_->Events(store::kEventSessionStopped), 2);
}

// Every attach returns watcher 3, so both sessions share one watcher. sessions_ is rebuilt after
// the hooks are set, so the new list uses them.
TEST_F(PrinterSessionsTest, AWatcherIsStoppedWhenItsLastSessionStops) {
  std::vector<int> stopped;
  std::mutex mutex;
  bed_->Env().attachWatcher = [](const std::string&, const std::string&, int) { return 3; };
  // The stopped indices are recorded under a mutex, because the test reads them as well.
  bed_->Env().stopWatcher = [&](int index) {
    std::lock_guard lock(mutex);
    stopped.push_back(index);
  };
  sessions_ = std::make_unique<PrinterSessions>(bed_->Env());
  bool started = false;
  ASSERT_EQ(sessions_->AddPrinterSession("Laser", -1, true, started), 0);
  ASSERT_EQ(sessions_->AddPrinterSession("Colour", -1, true, started), 1);
  EXPECT_EQ(sessions_->At(0)->WatcherIndex, 3);
  // Gives the first position using that watcher, or -1 when no session uses it.
  EXPECT_EQ(sessions_->SessionUsingWatcher(3), 0);
  EXPECT_EQ(sessions_->SessionUsingWatcher(4), -1);

  // Stopping the first session's look-up clears its watcher index. The watcher is still used at
  // position 1, so stopWatcher is not called.
  ASSERT_TRUE(sessions_->At(0)->StopLookup(false));
  EXPECT_EQ(sessions_->At(0)->WatcherIndex, -1);
  EXPECT_EQ(sessions_->SessionUsingWatcher(3), 1);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(stopped.empty());
  }
  // Once its last user stops, watcher 3 is stopped exactly once.
  ASSERT_TRUE(sessions_->At(1)->StopLookup(false));
  std::lock_guard lock(mutex);
  EXPECT_EQ(stopped, std::vector<int>{3});
}

}  // namespace
}  // namespace vpas::monitor
