// The printer, group and job-read methods against real sessions over the simulated spooler.
#include <gtest/gtest.h>

#include "platform/sim/memory_settings_tree.h"
#include "server/monitor/printer_sessions.h"
#include "server/monitor/session_test_support.h"
#include "server/remote/fake_server_control.h"
#include "server/remote/vpacs.h"
#include "server/store/event_codes.h"
#include "shared/contract/value_codec.h"

namespace vpas::remote {
namespace {

using nlohmann::json;

constexpr const char* kQueues =
    "[Laser]\nPort=IP_127.0.0.1\nDriver=HP LaserJet\nComment=second floor\nLocation=Room 2\n"
    "StartDelay=100\nSecondsPerPage=0.1\n"
    "[Colour]\nPort=IP_127.0.0.2\nStartDelay=100\nSecondsPerPage=0.1\n";

class PrinterMethodsTest : public monitor::testing::SimSpoolerSessionTest {
 protected:
  PrinterMethodsTest() : SimSpoolerSessionTest("remote-printers", kQueues) {}

  void SetUp() override {
    SimSpoolerSessionTest::SetUp();
    sessions_ = std::make_unique<monitor::PrinterSessions>(bed_->Env());
    services_ = std::make_unique<RemoteServices>(RemoteServices{
        bed_->DLocal(), settings_, server_, clock_, throttle_,
        [](const std::function<void()>& fn) {
          fn();
          return true;
        },
        sessions_.get()});
    connection_ = std::make_unique<TVPACS>(*services_, PeerInfo{"127.0.0.1", false});
    connection_->SetLevel(contract::kAdministrativeLevel);
  }
  void TearDown() override {
    connection_.reset();
    sessions_.reset();
  }

  int Add(const std::string& name, bool enabled) {
    bool started = false;
    return sessions_->AddPrinterSession(name, -1, enabled, started);
  }
  json Ok(const std::string& method, json params = json::array()) {
    CallResult result = connection_->Call(method, params, noDataset_);
    EXPECT_EQ(result.errorCode, 0) << method << ": " << result.errorMessage;
    return result.result;
  }
  json Return(const std::string& method, json params = json::array()) {
    return Ok(method, std::move(params)).value(contract::kReturnKey, json());
  }

  platform::MemorySettingsTree tree_;
  store::SettingsStore settings_{tree_, dir_.path()};
  FakeServerControl server_{dir_.path()};
  LogonThrottle throttle_{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  std::unique_ptr<monitor::PrinterSessions> sessions_;
  std::unique_ptr<RemoteServices> services_;
  std::unique_ptr<TVPACS> connection_;
  NoDataset noDataset_;
};

TEST_F(PrinterMethodsTest, PositionAndSessionGuards) {
  ASSERT_EQ(Add("Laser", true), 0);
  ASSERT_EQ(Add("Colour", false), 1);
  EXPECT_EQ(Return("GetPrnCount"), 2);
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
    if (std::string(c.method) == "GetJobID") params.push_back(0);
    EXPECT_EQ(Return(c.method, params), c.expected);
  }
  EXPECT_EQ(Return("GetPrinterID", {0}), bed_->DLocal().PrinterIdByName("Laser"));
  EXPECT_EQ(Return("GetPrinterIDFromName", {"Colour"}), bed_->DLocal().PrinterIdByName("Colour"));
  EXPECT_EQ(Return("GetPrinterIDFromName", {"Nowhere"}), -1);
  EXPECT_FALSE(Return("GetSpoolDir", {0}).get<std::string>().empty());

  // GetPrnStatus leaves its arguments as passed when the guard fails
  EXPECT_EQ(Ok("GetPrnStatus", {9, "as", "passed"}), (json{{"VStatus", "as"}, {"VQueue", "passed"}}));
  json status = Ok("GetPrnStatus", {0, "", ""});
  EXPECT_EQ(status["VQueue"], "No document(s) in the queue");
}

TEST_F(PrinterMethodsTest, JobReadsFollowTheLiveTable) {
  ASSERT_EQ(Add("Laser", true), 0);
  SubmitJob("Laser", "report", "data", "User=ann\nMachine=PC7\nTotalPages=3\nDocument=Report.doc\n");
  ASSERT_TRUE(PumpUntil([&] { return Return("GetJobsCount", {0}) == 1; }));
  const json jobId = Return("GetJobID", {0, 1});
  EXPECT_GT(jobId.get<int>(), 0);
  EXPECT_EQ(Return("GetJobID", {0, 2}), 0);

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
  server_.reconnect = true;
  Ok("SetJobChanged", {0});
  EXPECT_EQ(Return("GetJobChanged", {0}), false);
}

TEST_F(PrinterMethodsTest, JobControlsActOnlyOnTheJobTheCallerSaw) {
  ASSERT_EQ(Add("Laser", true), 0);
  SubmitJob("Laser", "first", "data", "User=ann\nTotalPages=1\n");
  SubmitJob("Laser", "second", "data", "User=bob\nTotalPages=1\n");
  ASSERT_TRUE(PumpUntil([&] { return Return("GetJobsCount", {0}) == 2; }));
  const int first = Return("GetJobID", {0, 1});
  const int second = Return("GetJobID", {0, 2});

  // slot 1 named with the second job's id: the slot holds another job, nothing happens
  EXPECT_EQ(Return("CancelJob", {0, 1, second}), false);
  ASSERT_TRUE(SpoolerJob(first));
  EXPECT_EQ(Return("PauseJob", {0, 1, first}), true);
  EXPECT_NE(SpoolerJob(first)->Status & platform::kJobPaused, 0u);
  EXPECT_EQ(Return("ResumeJob", {0, 1}), true);  // without the id, as the slot stands
  EXPECT_EQ(SpoolerJob(first)->Status & platform::kJobPaused, 0u);
  EXPECT_EQ(Return("PauseJob", {0, 3}), false);  // no job in that slot
  EXPECT_EQ(Return("PauseJob", {4, 1}), false);  // no session there

  Ok("SetJobPriority", {0, 2, 40, first});  // the wrong job: left alone
  EXPECT_NE(SpoolerJob(second)->Priority, 40u);
  Ok("SetJobPriority", {0, 2, 40, second});
  EXPECT_EQ(SpoolerJob(second)->Priority, 40u);
  EXPECT_EQ(Return("GetJobPriority", {0, 2}), 40);
  // the priority methods check no position: a bad one is a failure status
  EXPECT_EQ(connection_->Call("GetJobPriority", json::array({9, 1}), noDataset_).errorCode, wire::kInternalError);

  EXPECT_EQ(Return("CancelJob", {0, 2, second}), true);
  EXPECT_TRUE(PumpUntil([&] { return !SpoolerJob(second); }));
  EXPECT_EQ(Return("PausePrinter", {0}), true);
  EXPECT_EQ(Return("PurgePrinter", {0}), true);
  EXPECT_EQ(Return("PausePrinter", {3}), false);
}

TEST_F(PrinterMethodsTest, PrinterGroupsWithTheirEventsAndTheClientUpdateFlag) {
  EXPECT_EQ(Return("AddNewGroup", {"Floor 3"}), true);
  EXPECT_TRUE(server_.clientUpdate);
  EXPECT_EQ(Return("AddNewGroup", {"Floor 3"}), false);
  EXPECT_EQ(Return("GetPrnGroupCount"), bed_->DLocal().PrinterGroupCount());
  const int id = Return("GetPrnGroupID", {"Floor 3"});
  EXPECT_GT(id, 0);
  EXPECT_EQ(Return("SetPrnGroupProp", {"Floor 3", 6}), true);
  EXPECT_EQ(Return("GetPrnGroupProp", {"Floor 3"}), 6);
  EXPECT_EQ(Return("GetPrnGroupProp", {"Nowhere"}), -1);
  // an unknown name gives the "Unknown" group, made when missing
  const int unknown = Return("GetPrnGroupID", {"Nowhere"});
  EXPECT_GT(unknown, 0);
  EXPECT_EQ(unknown, bed_->DLocal().PrinterGroupIdByName("Unknown", false));
  EXPECT_EQ(Return("DeleteGroup", {"Floor 3"}), true);
  EXPECT_EQ(Return("DeleteGroup", {"Floor 3"}), false);
  EXPECT_EQ(server_.log, (std::vector<std::string>{"Floor 3 - printer group append", "Floor 3 - printer group deleted"}));
  EXPECT_EQ(bed_->DLocal().Feed().LastEventCodeAndPrinter(), std::make_pair(30, -1));
}

TEST_F(PrinterMethodsTest, PrinterPropertiesAndTheStatusMonitor) {
  ASSERT_EQ(Add("Laser", false), 0);
  EXPECT_EQ(Return("GetPrnProp", {"Laser"}), 1);  // a new printer is managed
  EXPECT_EQ(Return("SetPrnProp", {"Laser", 5}), true);
  EXPECT_EQ(Return("GetPrnProp", {"Laser"}), 5);
  EXPECT_EQ(Return("SetPrnProp", {"Nowhere", 5}), false);
  EXPECT_EQ(Return("GetSupplyDateEx", {"Laser"}), 0.0);
  EXPECT_EQ(Return("SetSupplyDateEx", {"Laser"}), true);
  const double today = Return("GetSupplyDateEx", {"Laser"});
  EXPECT_EQ(today, static_cast<double>(static_cast<long long>(today)));  // midnight
  EXPECT_GT(today, 40000.0);

  bed_->DLocal().Status().SetSessionCount(4);
  bed_->DLocal().Status().SetOffLine(1);
  bed_->DLocal().Status().ChangeConsoleCount(2);
  json monitor = Ok("VPASPrnMonitor", {0, 0, 0, 0, 0, 0});
  EXPECT_EQ(monitor, (json{{"OffLine", 1}, {"Available", 3}, {"Sessions", 2}, {"Watch", 4}, {"Used", 0},
                           {"TimeToReconnect", -1}}));

  sessions_->Shared().GlobalSomethingChanged = true;
  EXPECT_EQ(Return("GetGlobalSomethingChanged"), true);
  Ok("ClearGlobalSomethingChanged");
  EXPECT_EQ(Return("GetGlobalSomethingChanged"), false);
}

}  // namespace
}  // namespace vpas::remote
