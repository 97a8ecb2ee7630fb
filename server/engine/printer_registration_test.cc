// Tests of the registration of local queues and their sessions at start and on a console's request.
#include "server/engine/printer_registration.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/sim/fake_directory.h"
#include "platform/sim/fake_spooler.h"
#include "platform/sim/manual_clock.h"
#include "server/monitor/printer_sessions.h"
#include "server/monitor/session_test_support.h"
#include "server/store/data_module.h"
#include "server/store/committed_rows.h"
#include "shared/date_time_text.h"
#include "tests/support/temp_dir.h"

namespace vpas::engine {
namespace {

using store::kLocalPrinterGroup;
using store::StatusCounters;

// A session list that records the sessions added and answers from what a test sets.
class FakeSessionRegistry final : public monitor::SessionRegistry {
 public:
  // One recorded AddPrinterSession call; the defaulted == lets a test compare the whole list at
  // once.
  struct Added {
    std::string name;
    bool monitoring = false;
    bool operator==(const Added&) const = default;
  };

  bool IsWatched(const std::string& printerName) override {
    std::lock_guard lock(mutex_);
    // Names marked by Watch and names already added both count, so a queue added once is skipped
    // by a later request.
    if (watched_.count(printerName) != 0) return true;
    for (const auto& session : added_) {
      if (session.name == printerName) return true;
    }
    return false;
  }
  bool AddPrinterSession(const std::string& printerName, bool monitoring) override {
    std::lock_guard lock(mutex_);
    // With failAdd_ set, nothing is recorded and false is returned, as when the list refuses a
    // session.
    if (failAdd_) return false;
    added_.push_back({printerName, monitoring});
    return true;
  }
  // A queue that counts as watched although no session was added here.
  void Watch(const std::string& printerName) {
    std::lock_guard lock(mutex_);
    watched_.insert(printerName);
  }
  void SetAddFails(bool fail) {
    std::lock_guard lock(mutex_);
    failAdd_ = fail;
  }
  std::vector<Added> AddedSessions() {
    std::lock_guard lock(mutex_);
    // A copy taken under the lock, so callers never read the list while an add runs.
    return added_;
  }

 private:
  std::mutex mutex_;
  std::vector<Added> added_;       // guarded by mutex_
  std::set<std::string> watched_;  // guarded by mutex_
  bool failAdd_ = false;           // guarded by mutex_
};

using Added = FakeSessionRegistry::Added;

class PrinterRegistrationTest : public ::testing::Test {
 protected:
  // The store's log lines go into log_, as the registration's do, so a test can check the whole
  // log.
  void SetUp() override {
    directory_.SetComputerName("PRINTSRV");
    spooler_.SetSpoolDir("", "/var/spool/cups/Local");
    db_.SetLogSink([this](const std::string& line) { log_.push_back(line); });
    db_.SetSpoolDirLookup([this](const std::string& server) { return spooler_.PrintServerSpoolDir(server); });
    std::string error;
    // The assert ends the test with the store's error when the file cannot be opened.
    ASSERT_TRUE(db_.Open(path_, error)) << error;
  }
  void TearDown() override { db_.Close(); }

  // Each row of the query's result on the database file at path_, as text.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) { return store::CommittedRows(path_, sql); }

  std::string GroupOf(const std::string& printer) {
    return db_.PrinterGroupNameById(db_.PrinterGroupIdOfPrinter(printer));
  }

  // A registration with no session list.
  PrinterRegistration& Unattached() { return unattached_; }

  vpas::testing::TempDir dir_{"registration"};
  std::string path_ = dir_ / "db.sqlite";
  // A manual clock keeps the time fixed, so expected log lines can be built from clock_.Now().
  platform::ManualClock clock_{std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 54)};
  platform::FakeDirectory directory_;
  platform::FakeSpooler spooler_;
  store::TdLocal db_{clock_, directory_};
  FakeSessionRegistry sessions_;
  std::vector<std::string> log_;
  // Both registrations share the store, the spooler and the log; only this one has a session list.
  PrinterRegistration registration_{db_, spooler_, &sessions_, clock_,
                                    [this](const std::string& line) { log_.push_back(line); }};
  PrinterRegistration unattached_{db_, spooler_, nullptr, clock_,
                                  [this](const std::string& line) { log_.push_back(line); }};
};

TEST_F(PrinterRegistrationTest, RegisterPrintersAtStart) {
  // groups in this order give the session order: Remote, Unknown, local
  db_.FindOrCreatePrinter("Remote", "\\\\srv\\Remote");
  // Flags 7 has bit 1 set, so this session starts monitoring; Idle's 4 does not, giving {"Idle",
  // false}.
  db_.SetPrinterFlags("\\\\srv\\Remote", 7);
  db_.FindOrCreatePrinter("", "Colour");
  db_.FindOrCreatePrinter("", "Idle");
  db_.SetPrinterFlags("Idle", 4);
  // In the local group but not listed by the spooler, so registration marks it -1.
  db_.FindOrCreatePrinter(kLocalPrinterGroup, "Vanished");
  db_.FindOrCreatePrinter(kLocalPrinterGroup, "Returning");
  // Removed before the start but listed again, so it is expected back with flags 1 and a session.
  db_.MarkPrinterRemoved("Returning");
  // Removed and not listed: it stays -1 and gets no session.
  db_.FindOrCreatePrinter(kLocalPrinterGroup, "Gone");
  db_.MarkPrinterRemoved("Gone");
  // The backslash connection is only put in listed, so it gets no Printers row and its id is -1.
  spooler_.SetLocalPrinters({"Laser", "Colour", "Returning", "\\\\SRV\\Connected"});

  std::string error;
  ASSERT_TRUE(registration_.RegisterPrinters(error)) << error;

  EXPECT_EQ(GroupOf("Laser"), kLocalPrinterGroup);
  EXPECT_EQ(GroupOf("Colour"), kLocalPrinterGroup);
  EXPECT_EQ(GroupOf("Returning"), kLocalPrinterGroup);
  EXPECT_EQ(db_.PrinterFlagsOf("Returning"), 1);
  EXPECT_EQ(db_.PrinterIdByName("\\\\SRV\\Connected"), -1);
  EXPECT_EQ(db_.PrinterFlagsOf("Vanished"), -1);
  EXPECT_EQ(db_.PrinterFlagsOf("Gone"), -1);
  // Sessions follow the managed rows' group order; Vanished and Gone get none.
  EXPECT_EQ(sessions_.AddedSessions(), (std::vector<Added>{{"\\\\SRV\\Remote", true},
                                                   {"Idle", false},
                                                   {"Colour", true},
                                                   {"Returning", true},
                                                   {"Laser", true}}));
  // Six counts the five sessions plus Vanished; Gone, already removed before the start, is not
  // among the managed rows.
  StatusCounters counters = db_.Status().Counters();
  // the vanished printer was among the managed rows when they were counted
  EXPECT_EQ(counters.SessionCount, 6);
  EXPECT_EQ(counters.OffLine, 6);
  EXPECT_EQ(counters.Available, 0);
  EXPECT_EQ(Rows("select PrinterName, Properties from Printers where PrinterName = 'Vanished'"),
            (std::vector<std::vector<std::string>>{{"Vanished", "-1"}}));
}

// The local group does not exist before this start, so localGroup is -1 and Elsewhere, which no
// queue lists, keeps flags 1 and a session.
TEST_F(PrinterRegistrationTest, RegisterPrintersKeepsPrintersWhenTheLocalGroupIsNew) {
  db_.FindOrCreatePrinter("", "Elsewhere");
  spooler_.SetLocalPrinters({"Laser"});
  std::string error;
  ASSERT_TRUE(registration_.RegisterPrinters(error)) << error;
  EXPECT_EQ(db_.PrinterFlagsOf("Elsewhere"), 1);
  // Laser sits in the group created during the loop.
  EXPECT_EQ(db_.PrinterGroupIdByName(kLocalPrinterGroup, false), db_.PrinterGroupIdOfPrinter("Laser"));
  EXPECT_EQ(sessions_.AddedSessions(), (std::vector<Added>{{"Elsewhere", true}, {"Laser", true}}));
}

// Without a session list the rows and counters are still written.
TEST_F(PrinterRegistrationTest, RegisterPrintersWithoutSessionList) {
  spooler_.SetLocalPrinters({"Laser"});
  std::string error;
  ASSERT_TRUE(Unattached().RegisterPrinters(error)) << error;
  EXPECT_EQ(db_.PrinterFlagsOf("Laser"), 1);
  EXPECT_EQ(db_.Status().Counters().SessionCount, 1);
}

TEST_F(PrinterRegistrationTest, RegisterNewLocalPrinters) {
  db_.FindOrCreatePrinter("Office", "Watched");
  // Counts as watched although no session was added, so this queue is skipped.
  sessions_.Watch("Watched");
  db_.FindOrCreatePrinter("Office", "Quiet");
  // Quiet's row exists with flags 4 and no one watches it, so it gets a session.
  db_.SetPrinterFlags("Quiet", 4);
  spooler_.SetLocalPrinters({"Watched", "Quiet", "New on USB001"});
  // Starting from 1, the two added sessions give 3.
  db_.Status().SetSessionCount(1);

  bool clientUpdate = false;
  std::string error;
  ASSERT_TRUE(registration_.RegisterNewLocalPrinters(clientUpdate, error)) << error;

  EXPECT_TRUE(clientUpdate);
  EXPECT_EQ(sessions_.AddedSessions(), (std::vector<Added>{{"Quiet", true}, {"New", true}}));
  EXPECT_EQ(db_.Status().Counters().SessionCount, 3);
  EXPECT_EQ(db_.PrinterFlagsOf("Quiet"), 5);
  // The row was found, not created, so Quiet stays in Office.
  EXPECT_EQ(GroupOf("Quiet"), "Office");
  EXPECT_EQ(GroupOf("New"), kLocalPrinterGroup);
  EXPECT_EQ(db_.PrinterFlagsOf("New"), 1);
  const std::string moment = DateTimeText(clock_.Now());
  EXPECT_EQ(log_, (std::vector<std::string>{"Quiet - append succesfully - " + moment,
                                            "New - append succesfully - " + moment}));
  const std::string quiet = std::to_string(db_.PrinterIdByName("Quiet"));
  const std::string added = std::to_string(db_.PrinterIdByName("New"));
  EXPECT_EQ(Rows("select MessageID, PrinterID, Type from PrintEvents order by ID_Event"),
            (std::vector<std::vector<std::string>>{{"27", quiet, "2"}, {"27", added, "2"}}));
  EXPECT_EQ(db_.Feed().LastEventCodeAndPrinter(), std::make_pair(27, db_.PrinterIdByName("New")));

  // a second request finds every queue watched
  clientUpdate = false;
  ASSERT_TRUE(registration_.RegisterNewLocalPrinters(clientUpdate, error)) << error;
  EXPECT_FALSE(clientUpdate);
  // The two sessions added above now count as watched, so no third is added.
  EXPECT_EQ(sessions_.AddedSessions().size(), 2u);
}

TEST_F(PrinterRegistrationTest, RegisterNewLocalPrintersWhenNoSessionCanBeAdded) {
  spooler_.SetLocalPrinters({"Laser"});
  bool clientUpdate = false;
  std::string error;
  // without a session list every queue counts as unwatched, yet none is added
  ASSERT_TRUE(Unattached().RegisterNewLocalPrinters(clientUpdate, error)) << error;
  EXPECT_TRUE(clientUpdate);
  EXPECT_GT(db_.PrinterIdByName("Laser"), 0);

  // From here every add fails: Colour is still registered, yet no count, log line or event follows
  // it.
  sessions_.SetAddFails(true);
  spooler_.SetLocalPrinters({"Laser", "Colour"});
  clientUpdate = false;
  ASSERT_TRUE(registration_.RegisterNewLocalPrinters(clientUpdate, error)) << error;
  EXPECT_TRUE(clientUpdate);
  EXPECT_GT(db_.PrinterIdByName("Colour"), 0);
  // No session was added by either request, so the counter was never raised from 0.
  EXPECT_EQ(db_.Status().Counters().SessionCount, 0);
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(Rows("select count(*) from PrintEvents"), (std::vector<std::vector<std::string>>{{"0"}}));
}

TEST_F(PrinterRegistrationTest, ClosedDatabaseFailsWithAReason) {
  spooler_.SetLocalPrinters({"Laser", "New"});
  // Both methods must fail on the open-check before reading the spooler or adding sessions.
  db_.Close();
  std::string error;
  EXPECT_FALSE(registration_.RegisterPrinters(error));
  EXPECT_FALSE(error.empty());
  bool clientUpdate = false;
  error.clear();
  EXPECT_FALSE(registration_.RegisterNewLocalPrinters(clientUpdate, error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(sessions_.AddedSessions().empty());
}

// Against the simulated spooler and the real session list: every local queue gets a started session.
class RegistrationWithSessionsTest : public monitor::testing::SimSpoolerSessionTest {
 protected:
  // The simulated spooler is configured with two queues, Laser and Colour, each on its own port.
  RegistrationWithSessionsTest()
      : SimSpoolerSessionTest("registration-sessions",
                              "[Laser]\nPort=IP_127.0.0.1\nStartDelay=0.2\nSecondsPerPage=0.1\n"
                              "[Colour]\nPort=IP_127.0.0.2\nStartDelay=0.2\nSecondsPerPage=0.1\n") {}
};

TEST_F(RegistrationWithSessionsTest, RegisterPrintersCreatesASessionPerManagedPrinter) {
  monitor::PrinterSessions sessions(bed_->Env());
  // The store is given the real session list for this test and detached at its end.
  bed_->DLocal().SetSessionDirectory(&sessions);
  PrinterRegistration registration(bed_->DLocal(), *sim_, &sessions, clock_, {});
  std::string error;
  ASSERT_TRUE(registration.RegisterPrinters(error)) << error;
  std::set<std::string> names;
  for (const auto& session : sessions.All()) {
    SCOPED_TRACE(session->PrinterName);
    names.insert(session->PrinterName);
    EXPECT_TRUE(session->Running);
    EXPECT_EQ(session->GetPrinterGroupName(), kLocalPrinterGroup);
  }
  EXPECT_EQ(names, (std::set<std::string>{"Laser", "Colour"}));
  // Registration set OffLine to 2; the test waits until the running sessions have brought it down
  // to 0.
  EXPECT_TRUE(monitor::testing::WaitFor([&] { return bed_->DLocal().Status().Counters().OffLine == 0; }));
  bed_->DLocal().SetSessionDirectory(nullptr);
}

}  // namespace
}  // namespace vpas::engine
