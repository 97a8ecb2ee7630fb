// Tests of the device poll and the SNMP queries against a real snmpd on a loopback port, serving a table the test writes.
#include "server/monitor/device_status.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/manual_clock.h"
#include "server/monitor/snmpd_test_support.h"
#include "server/store/event_codes.h"
#include "shared/date_time_text.h"
#include "tests/support/temp_dir.h"

namespace vpas::monitor {
namespace {

using namespace std::chrono_literals;
using monitor::testing::kSnmpd;
using monitor::testing::SnmpAgent;
using vpas::testing::TempDir;

// What the hooks saw.
struct HookLog {
  // Each event is kept as a three-element vector, so one brace list can be compared against the
  // code, the printer id and the severity.
  std::vector<std::vector<int>> events;  // {code, printerId, severity}
  std::vector<std::string> lines;
  // The counter hooks take no arguments, so only the number of calls is recorded.
  int usedDown = 0;
  int offLineUp = 0;
};

// Every test gets its own snmpd in a fresh temporary directory and a DeviceStatus aimed at its
// port. SetTable changes what the agent serves, and Calls and Sets show what reached it.
class DeviceStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping instead of failing keeps the suite usable on hosts without the agent binary,
    // because every test in this fixture needs a real agent.
    if (::access(kSnmpd, X_OK) != 0) {
      GTEST_SKIP() << kSnmpd << " is missing (Debian package snmpd): the SNMP tests need a real agent";
    }
    std::string error;
    // An ASSERT in SetUp stops the test body from running against an agent that never started.
    ASSERT_TRUE(agent_.Start(dir_.path(), error)) << error;
    // One second and one retry means a request with no answer costs 2 s. Healthy answers arrive
    // much sooner.
    status_ = Make(1000ms, 1);
  }
  void TearDown() override { agent_.Stop(); }

  // A healthy answer comes back in milliseconds; the time-out matters only
  // where nothing answers.
  std::unique_ptr<DeviceStatus> Make(std::chrono::milliseconds timeout, int retries, std::string setCommunity = "private") {
    // The get community stays empty, so the options rule turns it into "public".
    DeviceStatusOptions options;
    // "private" is the write community the agent accepts. An empty string becomes "public", which
    // ResetIsTheOnlySet shows the agent refuses for a Set.
    options.setCommunity = std::move(setCommunity);
    options.port = agent_.Port();
    options.timeout = timeout;
    options.retries = retries;
    DeviceStatusHooks hooks;
    // The hooks write to hooks_ through this, so a DeviceStatus made here must not outlive the
    // fixture. Tests reassign hooks_ to see the effects of a single poll.
    hooks.writeSessionEvent = [this](int code, int printerId, int severity) {
      hooks_.events.push_back({code, printerId, severity});
    };
    hooks.appendLog = [this](const std::string& line) { hooks_.lines.push_back(line); };
    hooks.usedDown = [this] { ++hooks_.usedDown; };
    hooks.offLineUp = [this] { ++hooks_.offLineUp; };
    // The clock is passed by reference and must outlive the object. That holds because clock_ is a
    // fixture member declared before status_.
    return std::make_unique<DeviceStatus>(options, hooks, clock_);
  }

  // The baseline request is a dotted loopback address that DeviceHost accepts, state 2 with
  // "Ready", and a running session with printer id 7. The off-line test expects that id back in
  // the event.
  static DevicePollRequest ReadyRequest() {
    DevicePollRequest request;
    request.portAddress = "127.0.0.1";
    request.deviceState = 2;
    // The escaping yields the name \\PRINTSRV\Laser, which reappears verbatim at the start of the
    // expected log line.
    request.printerName = "\\\\PRINTSRV\\Laser";
    request.statusText = "Ready";
    request.printerJobCount = 0;
    request.printerId = 7;
    request.running = true;
    return request;
  }

  TempDir dir_{"snmp"};
  SnmpAgent agent_;
  // The manual clock stays at one fixed instant, so the expected log line can be built from
  // clock_.Now() itself.
  platform::ManualClock clock_{std::chrono::system_clock::from_time_t(1700000000)};
  HookLog hooks_;
  // Declared last, so it is destroyed first, before the clock and hook log that it refers to.
  std::unique_ptr<DeviceStatus> status_;
};

// The display lines are indexed 1..4, one above the .0..3 OIDs of string commands 1..4. A GetNext
// from each command OID therefore lands on its line, and integer 2 under hrDeviceStatus gives the
// state.
constexpr const char* kHealthy =
    ".1.3.6.1.2.1.25.3.2.1.5.1 integer 2\n"
    ".1.3.6.1.2.1.43.16.5.1.2.1.1 string READY\n"
    ".1.3.6.1.2.1.43.16.5.1.2.1.2 string TRAY 2 LETTER\n"
    ".1.3.6.1.2.1.43.16.5.1.2.1.3 string TONER LOW\n"
    ".1.3.6.1.2.1.43.16.5.1.2.1.4 string IDLE\n";

TEST_F(DeviceStatusTest, PollReadsStateAndDisplay) {
  // Each case gives the state, status and job count before the poll. It then gives the expected
  // display, state, status and number of usedDown calls.
  struct Case {
    const char* name;
    std::string table;
    int stateBefore;
    std::string statusBefore;
    uint32_t jobs;
    std::string display;
    int state;
    std::string status;
    int usedDown;
  };
  // Two worked pairs show how state and status interact. A table state of 4 while "Ready" ends at
  // state 2 with status "Testing", but while "Paused" it keeps 4 and "Paused". "13 PAPER JAM"
  // raises state 2 to 3 with "Warning", while "PowerSave On" leaves 2 and "Ready".
  const Case cases[] = {
      // four non-empty lines: each joined with "%", the "%" after a non-empty
      // line 4, then the final "%"
      {"healthy", kHealthy, 2, "Ready", 0, "READY%TRAY 2 LETTER%TONER LOW%IDLE%%", 2, "Ready", 0},
      // lines "READY", "PAPER LOW", "", "": "READY" + "%PAPER LOW" + "%" (empty
      // line 3) + "%" (empty line 4; no extra "%" as line 4 is empty) + the
      // final "%" = "READY%PAPER LOW%%%"
      {"last two lines empty",
       ".1.3.6.1.2.1.25.3.2.1.5.1 integer 2\n"
       ".1.3.6.1.2.1.43.16.5.1.2.1.1 string READY\n"
       ".1.3.6.1.2.1.43.16.5.1.2.1.2 string PAPER LOW\n"
       ".1.3.6.1.2.1.43.16.5.1.2.1.3 string \n"
       ".1.3.6.1.2.1.43.16.5.1.2.1.4 string \n",
       2, "Ready", 0, "READY%PAPER LOW%%%", 2, "Ready", 0},
      // the chain stops at the first answer that is not an OCTET STRING
      {"two lines then another object",
       ".1.3.6.1.2.1.25.3.2.1.5.1 integer 2\n"
       ".1.3.6.1.2.1.43.16.5.1.2.1.1 string READY\n"
       ".1.3.6.1.2.1.43.16.5.1.2.1.2 string PAPER LOW\n"
       ".1.3.6.1.2.1.43.17.6.1.2.1.1 integer 0\n",
       2, "Ready", 0, "READY%PAPER LOW%", 2, "Ready", 0},
      {"paper jam in the HP display",
       ".1.3.6.1.2.1.25.3.2.1.5.1 integer 2\n"
       ".1.3.6.1.2.1.43.17.6.1.2.1.1 integer 0\n"
       ".1.3.6.1.4.1.11.2.3.9.1.1.3.0 string 13 PAPER JAM\n",
       2, "Ready", 0, "13 PAPER JAM%", 3, "Warning", 0},
      {"HP display without a warning word",
       ".1.3.6.1.2.1.25.3.2.1.5.1 integer 2\n"
       ".1.3.6.1.2.1.43.17.6.1.2.1.1 integer 0\n"
       ".1.3.6.1.4.1.11.2.3.9.1.1.3.0 string PowerSave On\n",
       2, "Ready", 0, "PowerSave On%", 2, "Ready", 0},
      {"warning word while not Ready",
       ".1.3.6.1.2.1.25.3.2.1.5.1 integer 2\n"
       ".1.3.6.1.2.1.43.17.6.1.2.1.1 integer 0\n"
       ".1.3.6.1.4.1.11.2.3.9.1.1.3.0 string Service Error 79\n",
       2, "Paused", 0, "Service Error 79%", 3, "Paused", 0},
      // GetNext past the last object is an error answer; the HP object is missing too
      {"no display at all", ".1.3.6.1.2.1.25.3.2.1.5.1 integer 2\n", 2, "Ready", 0, "", 2, "Ready", 0},
      {"testing while Ready", ".1.3.6.1.2.1.25.3.2.1.5.1 integer 4\n", 2, "Ready", 0, "", 2, "Testing", 0},
      {"testing while paused", ".1.3.6.1.2.1.25.3.2.1.5.1 integer 4\n", 2, "Paused", 0, "", 4, "Paused", 0},
      {"warning", ".1.3.6.1.2.1.25.3.2.1.5.1 integer 3\n", 2, "Ready", 0, "", 3, "Warning", 0},
      {"device reports down with jobs", ".1.3.6.1.2.1.25.3.2.1.5.1 integer 5\n", 2, "Ready", 3, "", 5, "Ready", 1},
      {"device stays down", ".1.3.6.1.2.1.25.3.2.1.5.1 integer 5\n", 5, "Ready", 3, "", 5, "Ready", 0},
      {"back up", kHealthy, 5, "Ready", 3, "READY%TRAY 2 LETTER%TONER LOW%IDLE%%", 2, "Ready", 0},
      // a state object of the wrong type leaves the state alone
      {"state as text",
       ".1.3.6.1.2.1.25.3.2.1.5.1 string 2\n"
       ".1.3.6.1.2.1.43.16.5.1.2.1.1 string READY\n",
       4, "Ready", 0, "READY%", 4, "Ready", 0},
  };
  // One agent and one DeviceStatus serve every case. SetTable swaps the served objects, and
  // clearing hooks_ keeps each case's counts its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.SetTable(c.table);
    hooks_ = HookLog();
    DevicePollRequest request = ReadyRequest();
    request.deviceState = c.stateBefore;
    request.statusText = c.statusBefore;
    // The job count matters in the down cases. Going from 2 to 5 with 3 jobs calls usedDown once,
    // while staying at 5 calls it zero times.
    request.printerJobCount = c.jobs;
    EXPECT_EQ(status_->PollDevice(request), c.display);
    EXPECT_EQ(request.deviceState, c.state);
    EXPECT_EQ(request.statusText, c.status);
    EXPECT_EQ(hooks_.usedDown, c.usedDown);
    // An agent that answers, even with a down state, never counts OffLine and writes no event or
    // log line. Those effects come only when nothing answers.
    EXPECT_EQ(hooks_.offLineUp, 0);
    EXPECT_TRUE(hooks_.events.empty());
    EXPECT_TRUE(hooks_.lines.empty());
  }
}

TEST_F(DeviceStatusTest, AgentThatStopsAnsweringIsCountedOffLineOnce) {
  agent_.SetTable(kHealthy);
  DevicePollRequest request = ReadyRequest();
  request.printerJobCount = 2;
  // This first healthy poll sets a known state 2, so the silent poll that follows is a change of
  // state.
  ASSERT_EQ(status_->PollDevice(request), "READY%TRAY 2 LETTER%TONER LOW%IDLE%%");
  ASSERT_EQ(request.deviceState, 2);

  agent_.Pause();
  // With 100 ms and one retry, a request without an answer gives up after 100 x (1 + 1) = 200 ms
  // instead of the 2 s that status_ would wait.
  const std::unique_ptr<DeviceStatus> quick = Make(100ms, 1);
  EXPECT_EQ(quick->PollDevice(request), "");
  // No answer moves the state to 5 but leaves the status text. Then the event, the log line,
  // usedDown and offLineUp each fire exactly once.
  EXPECT_EQ(request.deviceState, 5);
  EXPECT_EQ(request.statusText, "Ready");
  ASSERT_EQ(hooks_.events.size(), 1u);
  EXPECT_EQ(hooks_.events[0], (std::vector<int>{store::kEventDeviceConnectionFailed, 7, store::kSeverityWarning}));
  ASSERT_EQ(hooks_.lines.size(), 1u);
  // The log line is the printer name, then " - device connection failed ", then DateTimeText of
  // the clock's moment.
  EXPECT_EQ(hooks_.lines[0], "\\\\PRINTSRV\\Laser - device connection failed " + DateTimeText(clock_.Now()));
  EXPECT_EQ(hooks_.usedDown, 1);
  EXPECT_EQ(hooks_.offLineUp, 1);

  // still down: nothing more is written or counted
  EXPECT_EQ(quick->PollDevice(request), "");
  // A second silent poll while already at 5 adds no event, line or count, because the effects
  // belong only to the change into 5.
  EXPECT_EQ(request.deviceState, 5);
  EXPECT_EQ(hooks_.events.size(), 1u);
  EXPECT_EQ(hooks_.lines.size(), 1u);
  EXPECT_EQ(hooks_.usedDown, 1);
  EXPECT_EQ(hooks_.offLineUp, 1);

  // a session that is not running only notes the state
  DevicePollRequest stopped = ReadyRequest();
  // A session that is not running still gets state 5, but no event is written and offLineUp is not
  // called again.
  stopped.running = false;
  stopped.printerJobCount = 2;
  EXPECT_EQ(quick->PollDevice(stopped), "");
  EXPECT_EQ(stopped.deviceState, 5);
  EXPECT_EQ(hooks_.events.size(), 1u);
  EXPECT_EQ(hooks_.offLineUp, 1);
}

TEST_F(DeviceStatusTest, AddressDecidesWhetherAndWhereToPoll) {
  agent_.SetTable(kHealthy);
  // None of these contains ".", so DeviceHost rejects them all, including the UNC-style printer
  // name.
  for (const char* address : {"LPT1:", "USB001", "", "\\\\PRINTSRV\\Laser"}) {
    SCOPED_TRACE(address);
    DevicePollRequest request = ReadyRequest();
    request.portAddress = address;
    request.deviceState = 3;
    EXPECT_EQ(status_->PollDevice(request), "");
    // An address that does not qualify leaves state 3 and "Ready" untouched and returns an empty
    // display.
    EXPECT_EQ(request.deviceState, 3);
    EXPECT_EQ(request.statusText, "Ready");
  }
  EXPECT_EQ(agent_.Calls(), "");
  EXPECT_EQ(status_->GetSnmpIntRequest("LPT1:", 10), -1);
  EXPECT_EQ(status_->GetSnmpStrRequest("USB001", 1, -1), "");
  EXPECT_FALSE(status_->SetSnmpIntRequestEx("LPT1:", 1, 4));
  // The console queries make no request for such addresses either, answering -1, "" and false.
  EXPECT_EQ(agent_.Calls(), "");

  // the part after ":" is a port name or number, never a place to ask
  for (const char* address : {"127.0.0.1:9100", "IP_127.0.0.1", "IP_127.0.0.1:9100"}) {
    SCOPED_TRACE(address);
    DevicePollRequest request = ReadyRequest();
    request.portAddress = address;
    EXPECT_EQ(status_->PollDevice(request), "READY%TRAY 2 LETTER%TONER LOW%IDLE%%");
    EXPECT_EQ(request.deviceState, 2);
  }
}

TEST_F(DeviceStatusTest, IntegerCommands) {
  // no hrDeviceStatus: GetNext walks on to hrPrinterStatus
  agent_.SetTable(
      ".1.3.6.1.2.1.25.3.5.1.1.1 integer 3\n"
      ".1.3.6.1.2.1.43.8.2.1.11.1.1 integer 9\n"
      ".1.3.6.1.2.1.43.10.2.1.4.1.1 counter 4000000000\n"
      ".1.3.6.1.2.1.43.5.1.1.11.1 gauge 4\n"
      ".1.3.6.1.2.1.43.5.1.1.12.1 string 40\n");
  // Command 110 asks the same OID as command 10, but with the same-parent check. GetNext skips to
  // hrPrinterStatus at .25.3.5.1.1.1, whose prefix differs, so 110 gives -1 while 10 gives 3.
  EXPECT_EQ(status_->GetSnmpIntRequest("127.0.0.1", 110), -1);
  EXPECT_EQ(status_->GetSnmpIntRequest("127.0.0.1", 10), 3);
  EXPECT_EQ(status_->GetSnmpIntRequest("127.0.0.1", 11), 3);
  // .43.8.2.1.11.1.0 asked, .43.8.2.1.11.1.1 answered: only the last component differs
  EXPECT_EQ(status_->GetSnmpIntRequest("127.0.0.1", 101), 9);
  // Command 102 asks .43.8.2.1.11.1.1. GetNext answers the counter at .43.10.2.1.4.1.1, outside
  // that column, so the result is -1 even though the value type is accepted.
  EXPECT_EQ(status_->GetSnmpIntRequest("127.0.0.1", 102), -1);
  // Counter32 is taken as its 32 bits
  EXPECT_EQ(status_->GetSnmpIntRequest("127.0.0.1", 12), static_cast<int32_t>(4000000000u));
  EXPECT_EQ(status_->GetSnmpIntRequest("127.0.0.1", 8), -1);  // Gauge32 is not accepted
  EXPECT_EQ(status_->GetSnmpIntRequest("127.0.0.1", 7), -1);  // nor a text
  const std::string callsBefore = agent_.Calls();
  // Commands 0, 39, 100, 139 and -5 map to no OID. They answer -1 without a request, which the
  // unchanged Calls log confirms.
  for (int command : {0, 39, 100, 139, -5}) EXPECT_EQ(status_->GetSnmpIntRequest("127.0.0.1", command), -1);
  EXPECT_EQ(agent_.Calls(), callsBefore);

  agent_.SetTable(
      ".1.3.6.1.2.1.25.3.2.1.5.1 integer 2\n"
      ".1.3.6.1.2.1.43.5.1.1.3.1 timeticks 123456\n"
      ".1.3.6.1.2.1.43.10.2.1.4.1.1 counter 77\n");
  EXPECT_EQ(status_->GetSnmpIntRequest("127.0.0.1", 110), 2);
  // Command 128 reaches prtGeneralReset with the parent check, and a TimeTicks value is accepted
  // as an integer.
  EXPECT_EQ(status_->GetSnmpIntRequest("127.0.0.1", 128), 123456);  // TimeTicks
  EXPECT_EQ(status_->SnmpGetInteger("127.0.0.1", ".1.3.6.1.2.1.43.10.2.1.4", true), 77);
  // An OID without a leading dot parses too, and sameParent false accepts whatever GetNext
  // returns.
  EXPECT_EQ(status_->SnmpGetInteger("127.0.0.1", "1.3.6.1.2.1.43.10.2.1.4", false), 77);
}

TEST_F(DeviceStatusTest, TextCommands) {
  agent_.SetTable(
      ".1.3.6.1.2.1.25.3.2.1.3.1 string first device\n"
      ".1.3.6.1.2.1.25.3.2.1.3.2 string second device\n"
      ".1.3.6.1.2.1.25.3.2.1.5.1 integer 2\n"
      ".1.3.6.1.2.1.43.5.1.1.17.1 ipaddress 10.1.2.3\n"
      ".1.3.6.1.4.1.11.2.3.9.1.1.3.0 string READY\n");
  EXPECT_EQ(status_->GetSnmpStrRequest("127.0.0.1", 19, -1), "first device");
  // A parameter n appears to append ".n" before the GetNext. So -1 asks the column and gets row 1,
  // while 1 asks row 1 and gets row 2.
  EXPECT_EQ(status_->GetSnmpStrRequest("127.0.0.1", 19, 1), "second device");
  EXPECT_EQ(status_->GetSnmpStrRequest("127.0.0.1", 19, 2), "");  // hrDeviceStatus follows: an integer
  EXPECT_EQ(status_->GetSnmpStrRequest("127.0.0.1", 22, -1), std::string("\x0a\x01\x02\x03", 4));
  // Commands 5..8 share the HP display OID. GetNext from .9.1.1.3 lands on .9.1.1.3.0.
  EXPECT_EQ(status_->GetSnmpStrRequest("127.0.0.1", 7, -1), "READY");
  EXPECT_EQ(status_->GetSnmpStrRequest("127.0.0.1", 24, -1), "");  // past the last object: an error answer
  const std::string callsBefore = agent_.Calls();
  // 0 and 27 lie outside the table and 21 is a nullptr entry; -1 gets the same "" answer with no
  // request. All of them make no request.
  for (int command : {0, 21, 27, -1}) EXPECT_EQ(status_->GetSnmpStrRequest("127.0.0.1", command, -1), "");
  EXPECT_EQ(agent_.Calls(), callsBefore);
}

TEST_F(DeviceStatusTest, QueriesFromSeveralThreadsAtOnce) {
  agent_.SetTable(
      ".1.3.6.1.2.1.25.3.2.1.3.1 string first device\n"
      ".1.3.6.1.2.1.25.3.2.1.3.2 string second device\n"
      ".1.3.6.1.2.1.25.3.2.1.5.1 integer 2\n");
  std::vector<std::string> texts(4);
  std::vector<int32_t> states(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < texts.size(); ++i) {
    // i is captured by value. Each thread writes only its own slot of texts and states, so no lock
    // is needed, and join comes before any read.
    threads.emplace_back([&, i] {
      // Alternating parameters mean that answers crossing between threads would show up as the
      // wrong text.
      texts[i] = status_->GetSnmpStrRequest("127.0.0.1", 19, i % 2 == 0 ? -1 : 1);
      states[i] = status_->GetSnmpIntRequest("127.0.0.1", 110);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i], i % 2 == 0 ? "first device" : "second device") << i;
    EXPECT_EQ(states[i], 2) << i;
  }
}

TEST_F(DeviceStatusTest, MalformedObjectIdentifiersAskNothing) {
  agent_.SetTable(kHealthy);
  // ".1.3" plus two hundred ".1" gives 202 components.
  const std::string longOid = [] {
    std::string oid = ".1.3";
    for (int i = 0; i < 200; ++i) oid += ".1";
    return oid;
  }();
  // The bad OIDs are empty, a lone dot, a single component, a non-digit, an empty component, a
  // trailing dot, a component above 4294967295, a negative component, and the over-long OID. Each
  // is refused before anything is sent.
  for (const std::string& oid : {std::string(""), std::string("."), std::string("1"), std::string("1.3.x"),
                                 std::string("1..3"), std::string("1.3."), std::string(".1.3.99999999999"),
                                 std::string("1.3.-6"), longOid}) {
    SCOPED_TRACE(oid);
    EXPECT_EQ(status_->SnmpGetText("127.0.0.1", oid), "");
    EXPECT_EQ(status_->SnmpGetInteger("127.0.0.1", oid, true), -1);
  }
  for (const char* oid : {"", "1.3.x", "1..3", "."}) EXPECT_FALSE(status_->SnmpSetInteger("127.0.0.1", oid, 1)) << oid;
  EXPECT_EQ(status_->GetSnmpStrRequest("127.0.0.1", 19, -7), "");
  // None of these reached the agent.
  EXPECT_EQ(agent_.Calls(), "");
}

TEST_F(DeviceStatusTest, SocketBeyondTheSelectLimitIsNotUsed) {
  agent_.SetTable(kHealthy);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  // The soft limit is raised to FD_SETSIZE + 16, so descriptors at and above FD_SETSIZE can exist.
  if (limit.rlim_cur < FD_SETSIZE + 16) {
    limit.rlim_cur = FD_SETSIZE + 16;
    if (limit.rlim_max < limit.rlim_cur || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      GTEST_SKIP() << "cannot raise the descriptor limit above " << FD_SETSIZE;
    }
  }
  // every descriptor below the limit taken, so the next socket lands above it
  std::vector<int> taken;
  // dup returns the lowest free descriptor, so the loop fills every gap until one at FD_SETSIZE is
  // taken. It also stops when dup fails.
  for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::dup(fd)) {
    taken.push_back(fd);
    if (fd >= FD_SETSIZE) break;
  }
  const bool filled = !taken.empty() && taken.back() >= FD_SETSIZE;
  DevicePollRequest request = ReadyRequest();
  const std::string display = status_->PollDevice(request);
  const int32_t state = status_->GetSnmpIntRequest("127.0.0.1", 10);
  for (int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // The assertion comes after the descriptors are closed and the limit restored, because a failing
  // ASSERT returns at once and would leave them behind.
  ASSERT_TRUE(filled) << "could not take every descriptor below " << FD_SETSIZE;
  EXPECT_EQ(display, "");
  // With every low descriptor taken, the poll returns "" without reaching the agent and keeps
  // state 2, and the integer query gives -1.
  EXPECT_EQ(request.deviceState, 2);
  EXPECT_EQ(state, -1);
  EXPECT_EQ(agent_.Calls(), "");
  // Once the descriptors are free, the same query reaches the agent and reads 2.
  EXPECT_EQ(status_->GetSnmpIntRequest("127.0.0.1", 10), 2);
}

TEST_F(DeviceStatusTest, ResetIsTheOnlySet) {
  agent_.SetTable(kHealthy);
  // Parameter 1 writes kPrinterResetOid plus ".1", which is .1.3.6.1.2.1.43.5.1.1.3.1, with
  // integer 4.
  EXPECT_TRUE(status_->SetSnmpIntRequestEx("127.0.0.1", 1, 4));
  EXPECT_EQ(agent_.Sets(), ".1.3.6.1.2.1.43.5.1.1.3.1 integer 4\n");
  // Any other parameter returns false and sends no Set, so Sets is unchanged.
  EXPECT_FALSE(status_->SetSnmpIntRequestEx("127.0.0.1", 2, 4));
  EXPECT_FALSE(status_->SetSnmpIntRequestEx("127.0.0.1", 0, 4));
  EXPECT_EQ(agent_.Sets(), ".1.3.6.1.2.1.43.5.1.1.3.1 integer 4\n");

  // the read community may not write: the agent answers with an error
  const std::unique_ptr<DeviceStatus> readOnly = Make(1000ms, 1, "");
  // The empty set community becomes "public", the agent answers with an error, and the result is
  // false with nothing written.
  EXPECT_FALSE(readOnly->SetSnmpIntRequestEx("127.0.0.1", 1, 4));
  EXPECT_EQ(agent_.Sets(), ".1.3.6.1.2.1.43.5.1.1.3.1 integer 4\n");
}

TEST(DeviceStatusTables, CommandsSelectTheDescribedObjects) {
  const std::pair<int, const char*> strings[] = {
      {1, ".1.3.6.1.2.1.43.16.5.1.2.1.0"},  {4, ".1.3.6.1.2.1.43.16.5.1.2.1.3"},
      {5, ".1.3.6.1.4.1.11.2.3.9.1.1.3"},   {8, ".1.3.6.1.4.1.11.2.3.9.1.1.3"},
      {9, ".1.3.6.1.2.1.43.11.1.1.6.1.0"},  {10, ".1.3.6.1.2.1.1.5"},
      {13, ".1.3.6.1.2.1.43.8.2.1.13.1.2"}, {14, ".1.3.6.1.2.1.43.8.2.1.12.1.0"},
      {18, ".1.3.6.1.2.1.2.2.1.6"},         {21, ""},
      {24, ".1.3.6.1.4.1.11.2.4.3.1.12.1.2"}, {26, ".1.3.6.1.2.1.25.3.5.1.2"},
      {0, ""},                              {27, ""},
  };
  // Index 0, the nullptr entry 21 and 27 past the table each give an empty view, which compares
  // equal to "".
  for (const auto& [command, oid] : strings) EXPECT_EQ(SnmpStrCommandOid(command), oid) << "string " << command;
  const std::pair<int, const char*> integers[] = {
      {1, ".1.3.6.1.2.1.43.8.2.1.11.1.0"},  {6, ".1.3.6.1.2.1.43.8.2.1.9.1.2"},
      {10, ".1.3.6.1.2.1.25.3.2.1.5"},      {13, ".1.3.6.1.2.1.2.2.1.1.1"},
      {19, ".1.3.6.1.2.1.43.17.6.1.4.1.3"}, {20, ".1.3.6.1.2.1.43.17.6.1.2.1.0"},
      {27, ".1.3.6.1.2.1.43.17.6.1.3.1.3"}, {28, ".1.3.6.1.2.1.43.5.1.1.3"},
      {29, ".1.3.6.1.2.1.43.15.1.1.2.1.0"}, {38, ".1.3.6.1.2.1.43.15.1.1.2.1.9"},
      {0, ""},                              {39, ""},
  };
  // The integer table has no entry 0 and ends at 38, so 0 and 39 are empty.
  for (const auto& [command, oid] : integers) EXPECT_EQ(SnmpIntCommandOid(command), oid) << "integer " << command;
}

TEST(DeviceStatusAddress, HostOfADeviceAddress) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"192.168.1.20:9100", "192.168.1.20"},
      {"IP_192.168.1.20", "192.168.1.20"},
      {"printer.example.org:161:x", "printer.example.org"},
      {"LPT1:", std::nullopt},
      {"USB001", std::nullopt},
      {":1.2", std::nullopt},
      {"", std::nullopt},
  };
  // ":1.2" contains a dot but is cut to an empty host, so it gives nullopt.
  // "printer.example.org:161:x" keeps everything before its first ":".
  for (const auto& [address, host] : cases) EXPECT_EQ(DeviceHost(address), host) << address;
}

}  // namespace
}  // namespace vpas::monitor
