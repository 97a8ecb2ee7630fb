// The device query methods against real sessions over the simulated spooler, a real snmpd and a fake PJL device on loopback.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/monitor/device_status.h"
#include "server/monitor/pjl_request.h"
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

// A PJL device on a free loopback port that serves `connections` connections
// one after the other: it reads a request until the client pauses, answers
// with `reply` (an empty reply: it hangs up instead) and reads on until the
// client closes. Every wait is bounded; what each connection sent is kept.
class FakePjlDevice {
 public:
  FakePjlDevice() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd_, 4) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~FakePjlDevice() {
    Join();
    if (fd_ >= 0) ::close(fd_);
  }
  FakePjlDevice(const FakePjlDevice&) = delete;
  FakePjlDevice& operator=(const FakePjlDevice&) = delete;

  int32_t Port() const { return port_; }
  void Serve(std::string reply, int connections = 1) {
    thread_ = std::thread([this, reply = std::move(reply), connections] {
      for (int i = 0; i < connections && Pending(10s); ++i) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        received_.push_back(ServeOne(client, reply));
        ::close(client);
      }
    });
  }
  // What each connection sent, once the device has finished serving.
  const std::vector<std::string>& Received() {
    Join();
    return received_;
  }
  // Whether a client has connected and waits to be served.
  bool Pending(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  }

 private:
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  static std::string ServeOne(int client, const std::string& reply) {
    std::string data;
    bool answered = false;
    for (int round = 0; round < 100; ++round) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) {
        char buffer[4096];
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
      } else if (!data.empty() && !answered) {
        answered = true;
        if (reply.empty()) break;
        ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
    return data;
  }

  int fd_ = -1;
  int32_t port_ = 0;
  std::thread thread_;
  std::vector<std::string> received_;
};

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
    if (::access(monitor::testing::kSnmpd, X_OK) != 0) {
      GTEST_SKIP() << monitor::testing::kSnmpd
                   << " is missing (Debian package snmpd): the SNMP tests need a real agent";
    }
    DeviceMethodsTest::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(agent_.Start(agentDir_.path(), error)) << error;
    monitor::DeviceStatusOptions options;
    options.setCommunity = "private";
    options.port = agent_.Port();
    options.timeout = 1000ms;
    options.retries = 1;
    devices_ = std::make_unique<monitor::DeviceStatus>(options, monitor::DeviceStatusHooks{}, clock_);
    services_->devices = devices_.get();
  }
  void TearDown() override {
    agent_.Stop();
    DeviceMethodsTest::TearDown();
  }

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
    FakePjlDevice device;
    ASSERT_NE(device.Port(), 0);
    ASSERT_TRUE(settings_.WriteSettingInt(device.Port(), store::kProductKey, store::setting::kPjlPort));
    device.Serve(c.reply);
    EXPECT_EQ(Return(c.method, c.params), c.expected);
    EXPECT_EQ(device.Received(), std::vector<std::string>{c.sent});
  }
}

TEST_F(DeviceMethodsTest, UnsafePjlTextIsRefusedAndNothingIsSent) {
  FakePjlDevice device;
  ASSERT_NE(device.Port(), 0);
  ASSERT_TRUE(settings_.WriteSettingInt(device.Port(), store::kProductKey, store::setting::kPjlPort));
  for (const std::string& text : {std::string("@PJL DEFAULT COPIES=2\r\n\x1b" "E"), std::string("@PJL\r\n\x04"),
                                  std::string("\x1b%-12345X@PJL\r\n\x1b%-1234"), std::string("@PJL\0", 5)}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(Return("SetPJLEnv", {"Laser", text, "127.0.0.1"}), false);
  }
  // a number without a text of its own sends nothing either
  EXPECT_EQ(Return("GetPJLRequest", {0, 10, "127.0.0.1"}), "");
  EXPECT_FALSE(device.Pending(0ms));
}

}  // namespace
}  // namespace vpas::remote
