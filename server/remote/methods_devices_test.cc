// The device query methods against real sessions over the simulated spooler, a real snmpd and a fake PJL device on loopback.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/monitor/device_status.h"
#include "server/monitor/pjl_request.h"
#include "server/monitor/pjl_test_support.h"
#include "server/monitor/snmpd_test_support.h"
#include "server/remote/session_methods_test_support.h"

namespace vpas::remote {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Laser is started, Parked is not; both name the loopback device.
constexpr const char* kQueues =
    "[Laser]\nPort=IP_127.0.0.1:9100\nStartDelay=100\nSecondsPerPage=0.1\n"
    "[Parked]\nPort=IP_127.0.0.1\nStartDelay=100\nSecondsPerPage=0.1\n";

// The parameters below use Laser at position 0 and Parked at position 1, the values
// AddPrinterSession is asserted to return. Only Laser is started.
class DeviceMethodsTest : public testing::SessionMethodsTest {
 protected:
  DeviceMethodsTest() : SessionMethodsTest("remote-devices", kQueues) {}

  void SetUp() override {
    SessionMethodsTest::SetUp();
    bool started = false;
    ASSERT_EQ(sessions_->AddPrinterSession("Laser", -1, true, started), 0);
    ASSERT_EQ(sessions_->AddPrinterSession("Parked", -1, false, started), 1);
  }
};

class SnmpMethodsTest : public DeviceMethodsTest {
 protected:
  void SetUp() override {
    // The test is skipped rather than failed when the snmpd binary cannot be run.
    if (::access(monitor::testing::kSnmpd, X_OK) != 0) {
      GTEST_SKIP() << monitor::testing::kSnmpd
                   << " is missing (Debian package snmpd): the SNMP tests need a real agent";
    }
    DeviceMethodsTest::SetUp();
    // An ASSERT failing in the base SetUp only returns from that function, so this check stops the
    // agent from starting on a broken fixture.
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(agent_.Start(agentDir_.path(), error)) << error;
    monitor::DeviceStatusOptions options;
    options.setCommunity = "private";
    options.port = agent_.Port();
    // A one-second timeout and one retry bound a failed request at about 1000 ms × (1 + 1) = 2 s.
    options.timeout = 1000ms;
    options.retries = 1;
    devices_ = std::make_unique<monitor::DeviceStatus>(options, monitor::DeviceStatusHooks{}, clock_);
    // The handlers reach SNMP only through services_->devices. OnlyTheResetIsSet nulls it and then
    // restores it.
    services_->devices = devices_.get();
  }
  void TearDown() override {
    agent_.Stop();
    DeviceMethodsTest::TearDown();
  }

  // agentDir_ is declared before agent_, so it is destroyed after the agent that uses it.
  vpas::testing::TempDir agentDir_{"remote-snmp"};
  monitor::testing::SnmpAgent agent_;
  std::unique_ptr<monitor::DeviceStatus> devices_;
};

TEST_F(SnmpMethodsTest, QueriesAskThePrintersHostForTheCommandsObject) {
  agent_.SetTable(
      ".1.3.6.1.2.1.25.3.2.1.5.1 integer 2\n"
      ".1.3.6.1.2.1.43.8.2.1.9.1.2 integer 250\n"
      ".1.3.6.1.2.1.43.16.5.1.2.1.0.1 string READY\n"
      ".1.3.6.1.2.1.43.16.5.1.2.1.0.4 string TONER LOW\n");
  const struct {
    const char* method;
    json params;
    json expected;
    const char* asked;  // the pass script's record of the request
  } cases[] = {
      {"GetSNMPIntRequest", {0, 10}, 2, "-n .1.3.6.1.2.1.25.3.2.1.5"},
      // the same-parent check: .9.1.2 answers for .9.1.1
      {"GetSNMPIntRequest", {0, 105}, 250, "-n .1.3.6.1.2.1.43.8.2.1.9.1.1"},
      {"GetSnmpStrRequest", {0, 1, -1}, "READY", "-n .1.3.6.1.2.1.43.16.5.1.2.1.0"},
      {"GetSnmpStrRequest", {0, 1, 3}, "TONER LOW", "-n .1.3.6.1.2.1.43.16.5.1.2.1.0.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    agent_.ClearCalls();
    EXPECT_EQ(Return(c.method, c.params), c.expected);
    EXPECT_EQ(agent_.Calls(), std::string(c.asked) + "\n");
  }

  // an answer from the next column fails the same-parent check, not the plain query
  agent_.SetTable(".1.3.6.1.2.1.43.8.2.1.10.1.1 integer 7\n");
  // Command 105 asks for the next entry after .9.1.1 and gets .10.1.1, whose parent differs, so it
  // answers -1. The plain query for command 5 accepts the same 7.
  EXPECT_EQ(Return("GetSNMPIntRequest", {0, 105}), -1);
  EXPECT_EQ(Return("GetSNMPIntRequest", {0, 5}), 7);
}

TEST_F(SnmpMethodsTest, NothingIsAskedWithoutAStartedSessionOrAnObject) {
  agent_.SetTable(".1.3.6.1.2.1.25.3.2.1.5.1 integer 2\n.1.3.6.1.2.1.43.16.5.1.2.1.0 string READY\n");
  const struct {
    const char* name;
    int position;
    int intCommand;
    int strCommand;
    bool reconnecting;
  } cases[] = {
      {"position outside the list", 2, 10, 1, false},
      {"negative position", -1, 10, 1, false},
      {"session not started", 1, 10, 1, false},
      {"reconnect in progress", 0, 10, 1, true},
      {"commands without an object", 0, 39, 21, false},
      {"command 0 and 100", 0, 100, 0, false},
      {"beyond the tables", 0, 139, 27, false},
  };
  // Each case must give the defaults -1 and "" and leave the agent's call record empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reconnect = c.reconnecting;
    EXPECT_EQ(Return("GetSNMPIntRequest", {c.position, c.intCommand}), -1);
    EXPECT_EQ(Return("GetSnmpStrRequest", {c.position, c.strCommand, -1}), "");
  }
  server_.reconnect = false;
  EXPECT_FALSE(Return("SetSNMPIntRequestEx", {1, 1, 4}));
  EXPECT_EQ(agent_.Calls(), "");

  // a session being stopped still holds its position and port, and is not asked either
  sessions_->At(0)->StopRequested = true;
  ASSERT_FALSE(sessions_->At(0)->GetPortName().empty());
  EXPECT_EQ(Return("GetSNMPIntRequest", {0, 10}), -1);
  EXPECT_EQ(Return("GetSnmpStrRequest", {0, 1, -1}), "");
  EXPECT_FALSE(Return("SetSNMPIntRequestEx", {0, 1, 4}));
  EXPECT_EQ(agent_.Calls(), "");
  EXPECT_EQ(agent_.Sets(), "");

}

TEST_F(SnmpMethodsTest, OnlyTheResetIsSet) {
  agent_.SetTable(".1.3.6.1.2.1.25.3.2.1.5.1 integer 2\n");
  // without the SNMP part every query answers its default
  services_->devices = nullptr;
  EXPECT_EQ(Return("GetSNMPIntRequest", {0, 10}), -1);
  EXPECT_EQ(Return("GetSnmpStrRequest", {0, 1, -1}), "");
  EXPECT_FALSE(Return("SetSNMPIntRequestEx", {0, 1, 4}));
  EXPECT_EQ(agent_.Calls(), "");

  services_->devices = devices_.get();
  // Only command 1 writes. The single recorded set is .43.5.1.1.3.1 with the integer 4, while
  // commands 2 and 0 answer false.
  EXPECT_TRUE(Return("SetSNMPIntRequestEx", {0, 1, 4}));
  EXPECT_FALSE(Return("SetSNMPIntRequestEx", {0, 2, 4}));
  EXPECT_FALSE(Return("SetSNMPIntRequestEx", {0, 0, 4}));
  EXPECT_EQ(agent_.Sets(), ".1.3.6.1.2.1.43.5.1.1.3.1 integer 4\n");
}

constexpr const char* kVariables = "@PJL INFO VARIABLES\r\nCOPIES=1 [2 RANGE]\r\n\f";

TEST_F(DeviceMethodsTest, PjlExchangesGoToTheNamedHostOnTheConfiguredPort) {
  const std::string safeText = "\x1b%-12345X@PJL\r\n@PJL DEFAULT COPIES=2\r\n\x1b%-12345X";
  const struct {
    const char* method;
    json params;
    std::string reply;
    std::string sent;
    json expected;
  } cases[] = {
      {"GetPJLEnvEx", {"Laser", "IP_127.0.0.1"}, kVariables, std::string(monitor::PjlCommandText(9)), kVariables},
      // the port in the name is not where PJL goes: the configured port is
      {"GetPJLRequest", {0, 2, "127.0.0.1:9100"}, "PAGECOUNT=42\r\n", std::string(monitor::PjlCommandText(2)),
       "PAGECOUNT=42\r\n"},
      {"SetPJLEnv", {"Laser", safeText, "IP_127.0.0.1"}, "\f", safeText, true},
      // a device that hangs up without a reply
      {"SetPJLEnv", {"Laser", safeText, "127.0.0.1"}, "", safeText, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    // A device given no reply hangs up without answering.
    monitor::testing::FakeDevice device(c.reply.empty() ? std::vector<std::string>{} : std::vector{c.reply}, 1, true);
    ASSERT_NE(device.port(), 0);
    // The PJL port comes from the settings, which is why the case whose address names :9100 still
    // reaches this device.
    ASSERT_TRUE(settings_.WriteSettingInt(device.port(), store::kProductKey, store::setting::kPjlPort));
    EXPECT_EQ(Return(c.method, c.params), c.expected);
    // Joining first ensures the device has finished recording what it received.
    device.Join();
    // Exactly one message must arrive: the fixed text for command 9 or 2, or the caller's own safe
    // text. SetPJLEnv answers true only when the reply is non-empty.
    EXPECT_EQ(device.received(), std::vector<std::string>{c.sent});
  }
}

TEST_F(DeviceMethodsTest, UnsafePjlTextIsRefusedAndNothingIsSent) {
  monitor::testing::Listener device;
  ASSERT_NE(device.port(), 0);
  ASSERT_TRUE(settings_.WriteSettingInt(device.port(), store::kProductKey, store::setting::kPjlPort));
  // The texts are a stray escape, a 0x04 control byte, a cut-off framing escape, and an embedded
  // NUL, kept by the 5-byte length.
  for (const std::string& text : {std::string("@PJL DEFAULT COPIES=2\r\n\x1b" "E"), std::string("@PJL\r\n\x04"),
                                  std::string("\x1b%-12345X@PJL\r\n\x1b%-1234"), std::string("@PJL\0", 5)}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(Return("SetPJLEnv", {"Laser", text, "127.0.0.1"}), false);
  }
  // a number without a text of its own sends nothing either
  EXPECT_EQ(Return("GetPJLRequest", {0, 10, "127.0.0.1"}), "");
  // Pending(0ms) being false shows that no connection ever reached the listener.
  EXPECT_FALSE(device.Pending(0ms));
}

}  // namespace
}  // namespace vpas::remote
