// The printer, group and job-read methods against real sessions over the simulated spooler.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/shd_file.h"
#include "server/engine/printer_management.h"
#include "server/monitor/job_copies.h"
#include "server/remote/session_methods_test_support.h"
#include "server/store/event_codes.h"
#include "shared/contract/value_codec.h"

namespace vpas::remote {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Three simulated queues: Laser and Colour are timed so their jobs stay in the queue long enough
// to be seen, and their IP_ ports show the prefix GetPortName strips; Jammed carries a fixed
// Status that the status test expects to read as a paper-jam error.
constexpr const char* kQueues =
    "[Laser]\nPort=IP_127.0.0.1\nDriver=HP LaserJet\nComment=second floor\nLocation=Room 2\n"
    "StartDelay=100\nSecondsPerPage=0.1\n"
    "[Colour]\nPort=IP_127.0.0.2\nStartDelay=100\nSecondsPerPage=0.1\n"
    "[Jammed]\nPort=IP_127.0.0.3\nStatus=10\n";

class PrinterMethodsTest : public testing::SessionMethodsTest {
 protected:
  PrinterMethodsTest() : SessionMethodsTest("remote-printers", kQueues) {}

  void SetUp() override {
    SessionMethodsTest::SetUp();
    // The hooks send the management's log lines to adminLog_ and its client-update requests to the
    // fake server, which lets the tests check both.
    management_ = std::make_unique<engine::PrinterManagement>(
        bed_->DLocal(), *sessions_, nullptr, clock_,
        engine::PrinterManagement::Hooks{[this](const std::string& line) { adminLog_.push_back(line); },
                                         [this] { server_.clientUpdate = true; }});
    // Copy events go to the store's session events; the copies work in the test directory.
    copies_ = std::make_unique<monitor::JobCopies>(monitor::JobCopyContext{
        *sim_, clock_,
        [this](int code, int printerId, int severity) { bed_->DLocal().WriteSessionEvent(code, printerId, severity); },
        [] { return false; }, dir_.path()});
    ownFiles_ = std::make_unique<ServerOwnFiles>(dir_.path(), dir_ / "run");
    // Wiring these services lets the admin, spool-file and picture methods reach the same objects
    // the tests inspect.
    services_->printerManagement = management_.get();
    services_->jobCopies = copies_.get();
    services_->spooler = sim_.get();
    services_->produced = &produced_;
    services_->ownFiles = ownFiles_.get();
    // Each picture request records whether it was flagged as not EMF before rendering, so a test
    // can check which render path was asked for.
    services_->renderPicture = [this](const std::string& path, bool isNotEmf) {
      renderedAsNotEmf_.push_back(isNotEmf);
      return copies_->RenderJobToJpeg(path, isNotEmf);
    };
  }
  void TearDown() override {
    // The connection goes first, then the management, so no method call can reach a management
    // that is gone, and both before the base tears down the sessions.
    connection_.reset();
    management_.reset();
    SessionMethodsTest::TearDown();
  }

  // Returns the new session's position in the list; whether it started is not reported back.
  int Add(const std::string& name, bool enabled) {
    bool started = false;
    return sessions_->AddPrinterSession(name, -1, enabled, started);
  }

  std::unique_ptr<engine::PrinterManagement> management_;
  std::unique_ptr<monitor::JobCopies> copies_;
  std::unique_ptr<ServerOwnFiles> ownFiles_;
  ProducedFiles produced_;
  std::vector<std::string> adminLog_;
  std::vector<bool> renderedAsNotEmf_;
};

TEST_F(PrinterMethodsTest, PositionAndSessionGuards) {
  ASSERT_EQ(Add("Laser", true), 0);
  ASSERT_EQ(Add("Colour", false), 1);
  EXPECT_EQ(Return("GetPrnCount"), 2);
  // Each case names a method, the position passed as argument 0 and the return it must give.
  const struct {
    const char* method;
    int position;
    json expected;
  } cases[] = {
      {"GetPrnName", 0, "Laser"},
      {"GetPrnName", 2, ""},  // the count itself is outside the list
      {"GetPrnName", -1, ""},
      {"GetPortName", 0, "127.0.0.1"},
      {"GetDriverName", 0, "HP LaserJet"},
      {"GetComment", 0, "second floor"},
      {"GetPrnLocation", 0, "Room 2"},
      {"GetStarted", 0, true},
      {"GetStarted", 1, false},
      {"GetSpoolDir", 1, ""},  // a stopped session keeps its spool directory to itself
      {"GetPrnServerName", 1, ""},
      {"GetPrinterID", 5, -1},
      {"GetDeviceStatus", 5, -1},
      {"GetJobsCount", 1, 0},
      {"GetJobID", 0, 0},  // JobPos 0
      {"GetJobChanged", 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.position));
    json params = json::array({c.position});
    // GetJobID also needs a slot, and 0 lies below its 1-based range.
    if (std::string(c.method) == "GetJobID") params.push_back(0);
    EXPECT_EQ(Return(c.method, params), c.expected);
  }
  // Position 0 must give the store's id for the same printer.
  EXPECT_EQ(Return("GetPrinterID", {0}), bed_->DLocal().PrinterIdByName("Laser"));
  EXPECT_EQ(Return("GetPrinterIDFromName", {"Colour"}), bed_->DLocal().PrinterIdByName("Colour"));
  EXPECT_EQ(Return("GetPrinterIDFromName", {"Nowhere"}), -1);
  // A started session does report its spool directory, unlike the stopped one in the cases.
  EXPECT_FALSE(Return("GetSpoolDir", {0}).get<std::string>().empty());

  // GetPrnStatus leaves its arguments as passed when the guard fails
  EXPECT_EQ(Ok("GetPrnStatus", {9, "as", "passed"}), (json{{"VStatus", "as"}, {"VQueue", "passed"}}));
  json status = Ok("GetPrnStatus", {0, "", ""});
  // The queue text of a session with no jobs.
  EXPECT_EQ(status["VQueue"], "No document(s) in the queue");
}

TEST_F(PrinterMethodsTest, JobReadsFollowTheLiveTable) {
  ASSERT_EQ(Add("Laser", true), 0);
  // The last argument is the job's properties; its Document, User and TotalPages are what
  // GetJobFields reports below.
  SubmitJob("Laser", "report", "data", "User=ann\nMachine=PC7\nTotalPages=3\nDocument=Report.doc\n");
  // The session sees a new job only after pumping, so wait until the live count reaches 1.
  ASSERT_TRUE(PumpUntil([&] { return Return("GetJobsCount", {0}) == 1; }));
  const json jobId = Return("GetJobID", {0, 1});
  EXPECT_GT(jobId.get<int>(), 0);
  // One live job, so slot 2 lies past the count.
  EXPECT_EQ(Return("GetJobID", {0, 2}), 0);

  // Position 0 is PrnPos and 1 JobPos; 2 to 14 are the fields, with 42 at Progress (6) and 9999 at
  // PaperCost (11) to show which positions the method leaves alone.
  const json passed = {0, 1, "", "", "", "", 42, "", 0, 0, "", 9999, 0, "", 0};
  json fields = Ok("GetJobFields", passed);
  EXPECT_EQ(fields["return"], true);
  EXPECT_EQ(fields["DocName"], "Report.doc");
  EXPECT_EQ(fields["Owner"], "ann");
  EXPECT_EQ(fields["Pages"], 3);
  EXPECT_EQ(fields["Progress"], 42);      // left as passed
  EXPECT_EQ(fields["PaperCost"], 9999);  // left as passed
  EXPECT_FALSE(fields["Submitted"].get<std::string>().empty());

  // a session that is not started answers false; a bad position false
  json stopped = passed;
  stopped[0] = 5;
  EXPECT_EQ(Ok("GetJobFields", stopped)["return"], false);

  // the job-changed flag: set, read, cleared; refused while the server reconnects
  Ok("DownJobChangeFlag", {0});
  EXPECT_EQ(Return("GetJobChanged", {0}), false);
  Ok("SetJobChanged", {0});
  EXPECT_EQ(Return("GetJobChanged", {0}), true);
  Ok("DownJobChangeFlag", {0});
  // With the reconnect flag raised, SetJobChanged must leave the cleared flag as it was.
  server_.reconnect = true;
  Ok("SetJobChanged", {0});
  EXPECT_EQ(Return("GetJobChanged", {0}), false);
}

TEST_F(PrinterMethodsTest, JobControlsActOnlyOnTheJobTheCallerSaw) {
  ASSERT_EQ(Add("Laser", true), 0);
  SubmitJob("Laser", "first", "data", "User=ann\nTotalPages=1\n");
  SubmitJob("Laser", "second", "data", "User=bob\nTotalPages=1\n");
  ASSERT_TRUE(PumpUntil([&] { return Return("GetJobsCount", {0}) == 2; }));
  // The ids of slots 1 and 2, used below as the job the caller says it saw.
  const int first = Return("GetJobID", {0, 1});
  const int second = Return("GetJobID", {0, 2});

  // slot 1 named with the second job's id: the slot holds another job, nothing happens
  EXPECT_EQ(Return("CancelJob", {0, 1, second}), false);
  ASSERT_TRUE(SpoolerJob(first));
  EXPECT_EQ(Return("PauseJob", {0, 1, first}), true);
  // The pause is checked in the simulated spooler's own record, not through the session.
  EXPECT_NE(SpoolerJob(first)->Status & platform::kJobPaused, 0u);
  EXPECT_EQ(Return("ResumeJob", {0, 1}), true);  // without the id, as the slot stands
  EXPECT_EQ(SpoolerJob(first)->Status & platform::kJobPaused, 0u);
  EXPECT_EQ(Return("PauseJob", {0, 3}), false);  // no job in that slot
  EXPECT_EQ(Return("PauseJob", {4, 1}), false);  // no session there

  // Argument 3 is the expected id; slot 2 holds the second job, so naming the first must leave its
  // priority alone.
  Ok("SetJobPriority", {0, 2, 40, first});  // the wrong job: left alone
  EXPECT_NE(SpoolerJob(second)->Priority, 40u);
  Ok("SetJobPriority", {0, 2, 40, second});
  EXPECT_EQ(SpoolerJob(second)->Priority, 40u);
  // the live record follows the spooler's, through the session's next look at its queue
  EXPECT_TRUE(PumpUntil([&] { return Return("GetJobPriority", {0, 2}) == 40; }));
  // the priority methods check no position: a bad one is a failure status
  EXPECT_EQ(connection_->Call("GetJobPriority", json::array({9, 1}), noDataset_).errorCode, wire::kInternalError);

  EXPECT_EQ(Return("CancelJob", {0, 2, second}), true);
  // Cancellation removes the job from the spooler asynchronously, so pump until it is gone.
  EXPECT_TRUE(PumpUntil([&] { return !SpoolerJob(second); }));
  EXPECT_EQ(Return("PausePrinter", {0}), true);
  EXPECT_EQ(Return("PurgePrinter", {0}), true);
  // No session at position 3.
  EXPECT_EQ(Return("PausePrinter", {3}), false);
}

TEST_F(PrinterMethodsTest, PrinterGroupsWithTheirEventsAndTheClientUpdateFlag) {
  EXPECT_EQ(Return("AddNewGroup", {"Floor 3"}), true);
  // AddNewGroup raises the client update flag.
  EXPECT_TRUE(server_.clientUpdate);
  // A second group with the same name is refused.
  EXPECT_EQ(Return("AddNewGroup", {"Floor 3"}), false);
  EXPECT_EQ(Return("GetPrnGroupCount"), bed_->DLocal().PrinterGroupCount());
  const int id = Return("GetPrnGroupID", {"Floor 3"});
  EXPECT_GT(id, 0);
  EXPECT_EQ(Return("SetPrnGroupProp", {"Floor 3", 6}), true);
  EXPECT_EQ(Return("GetPrnGroupProp", {"Floor 3"}), 6);
  // An unknown group answers -1 for its mask.
  EXPECT_EQ(Return("GetPrnGroupProp", {"Nowhere"}), -1);
  // an unknown name gives the "Unknown" group, made when missing
  const int unknown = Return("GetPrnGroupID", {"Nowhere"});
  EXPECT_GT(unknown, 0);
  EXPECT_EQ(unknown, bed_->DLocal().PrinterGroupIdByName("Unknown", false));
  EXPECT_EQ(Return("DeleteGroup", {"Floor 3"}), true);
  EXPECT_EQ(Return("DeleteGroup", {"Floor 3"}), false);
  // Only the two calls that changed something wrote a log line; the refused add and delete wrote
  // none.
  EXPECT_EQ(server_.log, (std::vector<std::string>{"Floor 3 - printer group append", "Floor 3 - printer group deleted"}));
  // DeleteGroup was the last call to write an event, so the last event's code and printer must be
  // the pair shown.
  EXPECT_EQ(bed_->DLocal().Feed().LastEventCodeAndPrinter(), std::make_pair(30, -1));
}

TEST_F(PrinterMethodsTest, PrinterPropertiesAndTheStatusMonitor) {
  ASSERT_EQ(Add("Laser", false), 0);
  EXPECT_EQ(Return("GetPrnProp", {"Laser"}), 1);  // a new printer is managed
  EXPECT_EQ(Return("SetPrnProp", {"Laser", 5}), true);
  EXPECT_EQ(Return("GetPrnProp", {"Laser"}), 5);
  EXPECT_EQ(Return("SetPrnProp", {"Nowhere", 5}), false);
  // A printer with no supply date set answers 0.0.
  EXPECT_EQ(Return("GetSupplyDateEx", {"Laser"}), 0.0);
  EXPECT_EQ(Return("SetSupplyDateEx", {"Laser"}), true);
  const double today = Return("GetSupplyDateEx", {"Laser"});
  // A whole number, matching SetSupplyDateEx's drop of the time of day.
  EXPECT_EQ(today, static_cast<double>(static_cast<long long>(today)));  // midnight
  EXPECT_GT(today, 40000.0);

  // With 4 sessions, 1 off line and 0 used, Available must come out as 4 - 1 - 0 = 3.
  bed_->DLocal().Status().SetSessionCount(4);
  bed_->DLocal().Status().SetOffLine(1);
  bed_->DLocal().Status().ChangeConsoleCount(2);
  // The out names map positions 0 to 5: ConsoleCount returns as Sessions and SessionCount as
  // Watch; the fake server gives -1 seconds when it is not reconnecting.
  json monitor = Ok("VPASPrnMonitor", {0, 0, 0, 0, 0, 0});
  EXPECT_EQ(monitor, (json{{"OffLine", 1}, {"Available", 3}, {"Sessions", 2}, {"Watch", 4}, {"Used", 0},
                           {"TimeToReconnect", -1}}));

  sessions_->Shared().GlobalSomethingChanged = true;
  EXPECT_EQ(Return("GetGlobalSomethingChanged"), true);
  Ok("ClearGlobalSomethingChanged");
  EXPECT_EQ(Return("GetGlobalSomethingChanged"), false);
}


TEST_F(PrinterMethodsTest, StatusFromSeveralBitsAndTheJobFieldsGuards) {
  ASSERT_EQ(Add("Jammed", true), 0);
  ASSERT_EQ(Add("Colour", false), 1);
  // The Jammed queue's fixed status must give this text.
  EXPECT_EQ(Ok("GetPrnStatus", {0, "", ""})["VStatus"], "Error - Paper Jam");

  // Every position gets a distinct value, so any field the method leaves alone shows up unchanged.
  const json passed = {0, 1, "d", "o", "c", "s", 1, "t", 2, 3, "p", 4, 5, "k", 6};
  json notStarted = passed;
  notStarted[0] = 1;
  // Position 1 holds a stopped session, which answers false.
  EXPECT_EQ(Ok("GetJobFields", notStarted)["return"], false);
  // a started session that does not know its printer answers true and leaves every field
  sessions_->At(0)->PrinterID = -1;
  const json fields = Ok("GetJobFields", passed);
  EXPECT_EQ(fields["return"], true);
  EXPECT_EQ(fields["DocName"], "d");
  EXPECT_EQ(fields["Copies"], 6);
}

// The subjects of the log lines the printer changes wrote, without their date-time.
std::vector<std::string> Subjects(const std::vector<std::string>& lines) {
  std::vector<std::string> subjects;
  // Cuts at the last " - ", which drops the trailing stamp: "Back - removed succesfully - stamp"
  // becomes "Back - removed succesfully"; a line with no " - " is kept whole.
  for (const std::string& line : lines) subjects.push_back(line.substr(0, line.rfind(" - ")));
  return subjects;
}

TEST_F(PrinterMethodsTest, StoppedSessionsKeepTheirPlaceAndRemovedOnesMoveTheRestUp) {
  ASSERT_EQ(Add("Laser", true), 0);
  // Four stopped sessions at positions 1 to 4.
  for (const char* name : {"Front", "Back", "Side", "Top"}) Add(name, false);
  // Five sessions, four of them off line, to check how a removal moves the counters.
  bed_->DLocal().Status().SetSessionCount(5);
  bed_->DLocal().Status().SetOffLine(4);

  // Stopping keeps the session at position 0 and clears bit 1 of the printer's flags; starting
  // sets it again.
  Ok("StopPrnLookup", {0});
  EXPECT_EQ(Return("GetStarted", {0}), false);
  EXPECT_EQ(Return("GetPrnName", {0}), "Laser");
  EXPECT_EQ(Return("GetPrnName", {1}), "Front");
  EXPECT_EQ(Return("GetPrnProp", {"Laser"}).get<int>() & 1, 0);
  EXPECT_EQ(Return("StartPrnLookup", {0}), true);
  EXPECT_EQ(Return("GetStarted", {0}), true);
  EXPECT_EQ(Return("GetPrnProp", {"Laser"}).get<int>() & 1, 1);
  // No session at position 7.
  EXPECT_EQ(Return("StartPrnLookup", {7}), false);

  const int backId = bed_->DLocal().PrinterIdByName("Back");
  const StatusCounters before = bed_->DLocal().Status().Counters();
  // Removes "Back" at position 2; the sessions behind it move up one place.
  EXPECT_EQ(Return("DelPrnEx", {2, true}), true);
  EXPECT_EQ(Return("GetPrnCount"), 4);
  EXPECT_EQ(Return("GetPrnName", {2}), "Side");
  EXPECT_EQ(Return("GetPrnName", {3}), "Top");
  // After the removal only positions 0 to 3 exist.
  EXPECT_EQ(Return("GetPrnName", {4}), "");
  EXPECT_EQ(Return("GetPrnProp", {"Back"}), -1);  // marked removed; its history stays
  EXPECT_EQ(bed_->Events(store::kEventPrinterRemoved, backId), 1);
  EXPECT_TRUE(server_.clientUpdate);
  const StatusCounters counters = bed_->DLocal().Status().Counters();
  EXPECT_EQ(counters.SessionCount, before.SessionCount - 1);
  // the restarted session may still find its printer on line meanwhile, which lowers OffLine too
  EXPECT_LE(counters.OffLine, before.OffLine - 1);
  // Whatever OffLine became, Available must stay SessionCount minus OffLine minus Used.
  EXPECT_EQ(counters.Available, counters.SessionCount - counters.OffLine - counters.Used);
  // -1 and 4 are both outside the shortened list.
  EXPECT_EQ(Return("DelPrnEx", {-1, true}), false);
  EXPECT_EQ(Return("DelPrnEx", {4, true}), false);
  // One admin line only: the refused removals wrote nothing.
  EXPECT_EQ(Subjects(adminLog_), (std::vector<std::string>{"Back - removed succesfully"}));
}

TEST_F(PrinterMethodsTest, AddedPrintersGroupMovesAndRenames) {
  ASSERT_EQ(Return("AddNewGroup", {"Floor 2"}), true);
  // The added printer's session takes position 0 and starts.
  EXPECT_EQ(Return("AddPrnExt", {"Colour", "Floor 2"}), 0);
  EXPECT_EQ(Return("GetStarted", {0}), true);
  EXPECT_EQ(Return("GetPrnGroup", {0}), "Floor 2");
  const int colourId = bed_->DLocal().PrinterIdByName("Colour");
  EXPECT_EQ(bed_->Events(store::kEventPrinterAdded, colourId), 1);
  // Adding the printer also raises SessionCount to 1.
  EXPECT_EQ(bed_->DLocal().Status().Counters().SessionCount, 1);
  // a second session on the same queue would account its jobs twice
  EXPECT_EQ(Return("AddPrnExt", {"Colour", "Floor 2"}), -1);
  EXPECT_EQ(Return("GetPrnCount"), 1);

  // an unknown group puts the printer into "Unknown", made when missing
  EXPECT_EQ(Return("ChangePrnGroup", {0, "Nowhere"}), true);
  EXPECT_EQ(Return("GetPrnGroup", {0}), "Unknown");
  EXPECT_EQ(bed_->DLocal().PrinterGroupIdOfPrinter("Colour"), bed_->DLocal().PrinterGroupIdByName("Unknown", false));
  EXPECT_EQ(bed_->Events(store::kEventPrinterMoved, colourId), 1);
  // No session at position 3.
  EXPECT_EQ(Return("ChangePrnGroup", {3, "Floor 2"}), false);

  // renaming onto an existing name fails; a rename carries the sessions with it
  EXPECT_EQ(Return("RenamePrnGroup", {"Unknown", "Floor 2"}), false);
  // Cleared so the next check shows that the rename itself raised the flag.
  server_.clientUpdate = false;
  EXPECT_EQ(Return("RenamePrnGroup", {"Unknown", "Basement"}), true);
  EXPECT_EQ(Return("GetPrnGroup", {0}), "Basement");
  EXPECT_TRUE(server_.clientUpdate);
  EXPECT_EQ(bed_->Events(store::kEventPrinterGroupRenamed), 1);
  // The admin log keeps the order of the add, the move and the rename.
  EXPECT_EQ(Subjects(adminLog_), (std::vector<std::string>{"Colour - append succesfully",
                                                          "Colour - was moved to another group.",
                                                          "Unknown - printer group renamed to Basement"}));
}

TEST_F(PrinterMethodsTest, SpoolDirectoryOfAStartedSessionOnly) {
  ASSERT_EQ(Add("Laser", true), 0);
  ASSERT_EQ(Add("Colour", false), 1);
  const std::string before = bed_->DLocal().PrinterSpoolInfoOf("Colour").SpoolDir;
  // Position 1 is stopped, so the change is refused and the stored directory stays as it was.
  EXPECT_EQ(Return("SetSpoolDir", {1, "/srv/spool"}), false);
  EXPECT_EQ(bed_->DLocal().PrinterSpoolInfoOf("Colour").SpoolDir, before);

  // A real directory under the test directory, created before it is set.
  const std::string moved = dir_ / "spool2";
  fs::create_directories(moved);
  EXPECT_EQ(Return("SetSpoolDir", {0, moved}), true);
  EXPECT_EQ(Return("GetSpoolDir", {0}), moved);
  EXPECT_EQ(bed_->DLocal().PrinterSpoolInfoOf("Laser").SpoolDir, moved);
  // the session without a watcher was restarted to get one, in its place
  EXPECT_EQ(Return("GetStarted", {0}), true);
  EXPECT_EQ(Return("GetPrnName", {0}), "Laser");

  // The handle answer is the printer id as a double.
  EXPECT_EQ(Return("GetPrinterHandle", {0}), static_cast<double>(bed_->DLocal().PrinterIdByName("Laser")));
  EXPECT_EQ(Return("GetPrinterHandle", {1}), 0.0);  // not started: no queue open
  // A position outside the list gives 1.0.
  EXPECT_EQ(Return("GetPrinterHandle", {9}), 1.0);
}

TEST_F(PrinterMethodsTest, SavedCopiesPicturesAndReprintsStayOutOfTheServersOwnFiles) {
  ASSERT_EQ(Add("Laser", true), 0);
  ASSERT_EQ(Add("Colour", true), 1);
  // A RAW PostScript job, the case where only the PostScript renderer is used.
  SubmitJob("Laser", "page", "%!PS-Adobe-3.0\n%%BeginProlog\n%%EndProlog\n/Helvetica findfont 20 scalefont setfont 72 720 moveto (Hi) show showpage\n",
            "User=ann\nDocument=Page\nDatatype=RAW\nTotalPages=1\n");
  ASSERT_TRUE(PumpUntil([&] { return Return("GetJobsCount", {0}) == 1; }));
  sessions_->At(0)->SetSpoolName(1, monitor::kSpoolByJobNumber);
  const int jobId = Return("GetJobID", {0, 1});
  // A third argument that does not match the slot's job gives false.
  EXPECT_EQ(Return("IfJobIsPS", {0, 1}), true);
  EXPECT_EQ(Return("IfJobIsPS", {0, 1, jobId + 1}), false);

  // a target that leads into the server's own files is refused, whichever way it is named
  const std::string database = dir_ / "db.sqlite";
  // The size is recorded to prove later that no refused save wrote to the database.
  const auto databaseSize = fs::file_size(database);
  fs::create_symlink(database, dir_ / "link.spl");
  // The database named plainly, through "..", through a symlink, plus the key file and the socket:
  // each must answer 2.
  for (const std::string& target : {database, dir_ / "sim/../db.sqlite", dir_ / "link.spl",
                                    dir_ / "vpas.key", dir_ / "run/vpas.sock"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Return("SavePrnJob", {0, 1, target, "Laser"}), 2);
  }
  EXPECT_EQ(fs::file_size(database), databaseSize);
  // The refused save must not have created the key file either.
  EXPECT_FALSE(fs::exists(dir_ / "vpas.key"));
  // The expected id does not match the slot's job, which is refused with the same 2.
  EXPECT_EQ(Return("SavePrnJob", {0, 1, dir_ / "x.spl", "Laser", jobId + 1}), 2);
  EXPECT_EQ(Return("SavePrnJob", {0, 2, dir_ / "x.spl", "Laser"}), 2);  // above the job count

  // the console's Open and Preview: a copy in the data directory, its picture, both fetched
  const std::string copy = dir_ / "131226_101500.spl";
  // 0 is success; the copy lands in the data directory.
  EXPECT_EQ(Return("SavePrnJob", {0, 1, copy, "Laser", jobId}), 0);
  EXPECT_EQ(Ok("TransferFile", {copy, false})["RetFlag"], true);
  // The copy is known as coming from Laser; a file the server did not produce has no owner.
  EXPECT_EQ(Return("CheckJobOwner", {"", copy}), "Laser");
  EXPECT_EQ(Return("CheckJobOwner", {"", database}), "");
  // The copy is queued on Colour, whose session then sees one job.
  EXPECT_EQ(Return("LoadSPLFileToPrinter", {"Colour", copy}), true);
  EXPECT_TRUE(PumpUntil([&] { return Return("GetJobsCount", {1}) == 1; }));
  // The database is refused as a spool file to print.
  EXPECT_EQ(Return("LoadSPLFileToPrinter", {"Colour", database}), false);

  const std::string outside = (fs::temp_directory_path() / "vpas-outside.spl").string();
  // A file outside the data directory is refused.
  EXPECT_EQ(Return("ConvertSPL2JPG", {outside, 0, 1}), false);
  // The id must match the job the copy came from.
  EXPECT_EQ(Return("ConvertSPL2JPG", {copy, 0, 1, jobId + 1}), false);
  EXPECT_EQ(Return("ConvertSPL2JPG", {copy, 0, 1, jobId}), true);
  EXPECT_EQ(renderedAsNotEmf_, std::vector<bool>{true});  // RAW: Ghostscript alone
  const std::string picture = dir_ / "131226_101500.jpg";
  // The picture is written next to the copy, with a .jpg extension.
  EXPECT_GT(fs::file_size(picture), 0u);
  EXPECT_EQ(Ok("TransferFile", {picture, false})["RetFlag"], true);
  // a picture nobody produced stays out of reach
  vpas::testing::WriteFileText(dir_ / "other.jpg", "x");
  EXPECT_EQ(Ok("TransferFile", {dir_ / "other.jpg", false})["RetFlag"], false);

  // the job's spool file is gone: 1
  fs::remove(sim_->SpoolDir() + "/" + platform::SpoolFileName(static_cast<std::uint32_t>(jobId)));
  // 1 means the job's spool file is gone, which is told apart from 2, a refused target.
  EXPECT_EQ(Return("SavePrnJob", {0, 1, dir_ / "late.spl", "Laser"}), 1);
}

}  // namespace
}  // namespace vpas::remote
