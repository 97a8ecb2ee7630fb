// The event log and its console feed, and how the module behaves when another process holds the database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/sim/empty_spooler.h"
#include "platform/sim/fake_directory.h"
#include "platform/sim/manual_clock.h"
#include "server/store/data_module.h"
#include "server/store/fake_session_directory.h"
#include "server/store/schema.h"
#include "server/store/sqlite.h"
#include "tests/support/temp_dir.h"

namespace vpas::store {
namespace {

using namespace std::chrono_literals;

// Each test gets its own database file in a fresh temporary directory, opened before the test body
// runs; a failed open stops the test with the module's error text.
class DataModuleEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(module_.Open(path_, error)) << error;
  }

  // Counts through a reader connection of its own on path_, so it sees only what the module's
  // writes left in the file; -1 when the statement yields no row.
  int Rows(const std::string& sql) {
    std::string error;
    auto reader = OpenReaderConnection(path_, error);
    Statement query = reader->Prepare(sql);
    return query.Step() == StepResult::kRow ? query.ColumnInt(0) : -1;
  }

  vpas::testing::TempDir dir_{"events"};
  std::string path_ = dir_ / "db.sqlite";
  platform::ManualClock clock_;
  platform::FakeDirectory directory_;
  platform::EmptySpooler spooler_;
  // Declared after clock_ and directory_, so it is built after them and destroyed before them, as
  // the module requires of the platform parts it borrows.
  TdLocal module_{clock_, directory_};
};

TEST_F(DataModuleEventsTest, FeedGivesEventsOldestFirstWithTheirTexts) {
  // An empty group name means none was given, so the new printer lands in "Unknown"; 0 would mean
  // failure.
  int printerId = module_.FindOrCreatePrinter("", "Laser");
  ASSERT_GT(printerId, 0);
  // Printer -1 marks a server event, whose feed entry names the server itself
  // (kServerEventPrinterText).
  ASSERT_TRUE(module_.WriteEvent(15, -1, 2));
  ASSERT_TRUE(module_.WriteSessionEvent(23, printerId, 2));
  // An unknown code still gets its PrintEvents row and feed entry, only with empty message and
  // description texts.
  ASSERT_TRUE(module_.WriteEvent(999, -1, 3));  // a code the catalogue does not know

  FeedEvent event;
  ASSERT_TRUE(module_.Feed().NextEvent(event));
  EXPECT_EQ(event.PrinterText, "Vexlor Print Admin Server");
  EXPECT_EQ(event.Code, "15");
  EXPECT_FALSE(event.Message.empty());
  EXPECT_FALSE(event.DateTime.empty());
  ASSERT_TRUE(module_.Feed().NextEvent(event));
  EXPECT_EQ(event.PrinterText, "Laser");
  EXPECT_EQ(event.Code, "23");
  ASSERT_TRUE(module_.Feed().NextEvent(event));
  EXPECT_EQ(event.Code, "999");
  EXPECT_EQ(event.Message, "");
  EXPECT_EQ(event.Description, "");
  EXPECT_FALSE(module_.Feed().NextEvent(event));

  // The newest entry here is code 999 for printer -1.
  EXPECT_EQ(module_.Feed().LastEventCodeAndPrinter(), std::make_optional(std::make_pair(999, -1)));
  EXPECT_EQ(Rows("select count(*) from PrintEvents"), 3);
  EXPECT_EQ(Rows("select count(*) from PrintEvents where MessageID = 23 and PrinterID = " +
                 std::to_string(printerId) + " and Type = 2"),
            1);
  EXPECT_TRUE(module_.ClearEvents());
  EXPECT_EQ(Rows("select count(*) from PrintEvents"), 0);
}

TEST_F(DataModuleEventsTest, EveryReaderSeesEveryEventFromItsOwnPosition) {
  ASSERT_TRUE(module_.WriteEvent(15, -1, 2));
  std::uint64_t early = 0;
  // FeedEnd is the position just past the newest entry, so a reader starting there sees only
  // events written later.
  std::uint64_t late = module_.Feed().FeedEnd();  // a console that connected after the first event
  ASSERT_TRUE(module_.WriteEvent(12, -1, 2));

  FeedEvent event;
  std::vector<std::string> earlyCodes;
  while (module_.Feed().NextEventAt(early, event)) earlyCodes.push_back(event.Code);
  EXPECT_EQ(earlyCodes, (std::vector<std::string>{"15", "12"}));
  ASSERT_TRUE(module_.Feed().NextEventAt(late, event));
  EXPECT_EQ(event.Code, "12");
  EXPECT_FALSE(module_.Feed().NextEventAt(late, event));
  EXPECT_FALSE(module_.Feed().NextEventAt(early, event));

  // the feed stays bounded: a reader that fell behind resumes at the oldest entry kept
  for (std::size_t i = 0; i < EventFeed::kFeedCapacity + 5; ++i) ASSERT_TRUE(module_.WriteEvent(13, -1, 2));
  std::uint64_t behind = 0;
  std::size_t seen = 0;
  while (module_.Feed().NextEventAt(behind, event)) ++seen;
  EXPECT_EQ(seen, EventFeed::kFeedCapacity);
  EXPECT_EQ(behind, module_.Feed().FeedEnd());
}

TEST_F(DataModuleEventsTest, SessionNamesTheEventsPrinter) {
  FakeSessionDirectory sessions;
  // Printer 7 has no Printers row; the text comes from the session list alone.
  sessions.SetSessionName(7, "\\\\SRV\\Colour");
  module_.SetSessionDirectory(&sessions);
  ASSERT_TRUE(module_.WriteEvent(21, 7, 3));
  FeedEvent event;
  ASSERT_TRUE(module_.Feed().NextEvent(event));
  EXPECT_EQ(event.PrinterText, "\\\\SRV\\Colour");
}

TEST_F(DataModuleEventsTest, ClosedDatabaseWritesNoFeedEntry) {
  // WriteEvent writes the row before the feed entry, so with the database closed it fails and the
  // feed stays empty.
  module_.Close();
  EXPECT_FALSE(module_.WriteEvent(15, -1, 2));
  FeedEvent event;
  EXPECT_FALSE(module_.Feed().NextEvent(event));
}

// Another process holding the write lock is waited for within the busy
// time-out; past it the operation gives its failure result, and nothing is lost.
TEST_F(DataModuleEventsTest, BusyDatabaseIsRetriedThenFails) {
  // The other connection holds the write lock for about 200 ms, well within 2 s, so CreateGroup
  // waits and succeeds.
  module_.SetBusyTimeout(2000ms);
  std::string error;
  auto other = Connection::Open(path_, OpenMode::kReadWrite, error);
  ASSERT_TRUE(other) << error;
  ASSERT_TRUE(other->Exec("BEGIN IMMEDIATE"));
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    other->Exec("COMMIT");
  });
  EXPECT_TRUE(module_.CreateGroup("Sales"));
  release.join();

  // Now the lock is held until the COMMIT below, longer than 100 ms, so CreateGroup gives false;
  // after the commit the same call succeeds and "Sales" is still stored.
  module_.SetBusyTimeout(100ms);
  ASSERT_TRUE(other->Exec("BEGIN IMMEDIATE"));
  EXPECT_FALSE(module_.CreateGroup("Finance"));
  ASSERT_TRUE(other->Exec("COMMIT"));
  EXPECT_TRUE(module_.CreateGroup("Finance"));
  EXPECT_NE(module_.GroupIdByName("Sales"), -1);
}

}  // namespace
}  // namespace vpas::store
