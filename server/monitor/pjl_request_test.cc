// Tests of the PJL client against a fake device on a loopback port: bytes sent, replies collected, silent and absent devices.
#include "server/monitor/pjl_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/monitor/pjl_test_support.h"

namespace vpas::monitor {
namespace {

using namespace std::chrono_literals;
using testing::FakeDevice;
using testing::Listener;

// Short waits so the cases run quickly; the quiet time stays well above the
// fake's pause between reply pieces.
constexpr PjlTimings kTestTimings{2000ms, 1000ms, 300ms};

// Numbers 1, 3, 4, 7 and 8 all map to the same echo job. Each text opens and closes with kPjlUel,
// and numbers outside 1..9 (0, 10, negatives, 100) give an empty text.
TEST(PjlRequestTest, CommandTable) {
  const std::string echo = "\x1b%-12345X@PJL\r\n@PJL ECHO This is echo\r\n\x1b%-12345X";
  for (int command : {1, 3, 4, 7, 8}) EXPECT_EQ(PjlCommandText(command), echo) << command;
  EXPECT_EQ(PjlCommandText(2), "\x1b%-12345X@PJL\r\n@PJL INFO PAGECOUNT\r\n\x1b%-12345X");
  EXPECT_EQ(PjlCommandText(5), "\x1b%-12345X@PJL\r\n@PJL USTATUS DEVICE\r\n\x1b%-12345X");
  EXPECT_EQ(PjlCommandText(6), "\x1b%-12345X@PJL\r\n@PJL USTATUS DEVICE=ON\r\n\x1b%-12345X");
  EXPECT_EQ(PjlCommandText(9), "\x1b%-12345X@PJL\r\n@PJL INFO VARIABLES\r\n\x1b%-12345X");
  for (int command : {0, 10, -1, 100}) EXPECT_EQ(PjlCommandText(command), "") << command;
}

// ESC passes only as the first byte of a complete kPjlUel, so a cut-short sequence, a wrong final
// byte, a trailing ESC and a doubled ESC all fail. The NUL case is built with an explicit length
// of 10 so the string keeps the bytes after NUL.
TEST(PjlRequestTest, SafeTextHoldsNoControlBytesBeyondTheFraming) {
  const struct {
    std::string text;
    bool safe;
  } cases[] = {
      {"", true},
      {"@PJL INFO ID\r\n", true},
      {"\x1b%-12345X@PJL\r\n@PJL SET COPIES=2\t\r\n\x1b%-12345X", true},
      {"@PJL RDYMSG DISPLAY=\"Caf\xc3\xa9\"\n", true},  // bytes from 0x80 up are text
      {"\x1b%-12345X", true},
      {"\x1b%-12345", false},  // a sequence cut short
      {"\x1b%-12345Y", false},
      {"@PJL\r\n\x1b" "E", false},  // a PCL reset
      {"@PJL\r\n\x1b", false},
      {"\x1b\x1b%-12345X", false},
      {std::string("@PJL\0ENTER", 10), false},
      {"@PJL\x0c", false},  // form feed
      {"@PJL\x04", false},  // end of transmission
      {"@PJL\x1f", false},
      {"@PJL\x7f", false},
      {"@PJL\x0b", false},  // vertical tab
  };
  // PrintToString escapes the control bytes, so a failing case shows its text readably.
  for (const auto& c : cases) EXPECT_EQ(IsSafePjlText(c.text), c.safe) << ::testing::PrintToString(c.text);
}

TEST(PjlRequestTest, DeviceGetsTheExactBytesAndTheReplyComesBackAsReceived) {
  struct Case {
    const char* name;
    int command;
    std::string text;
    std::string address;
    std::vector<std::string> reply;
    std::string sent;
  };
  // 20,000 filler bytes plus framing is far below kPjlMaxReplyBytes, so the whole reply must come
  // back uncut.
  const std::string bigReply = "@PJL INFO VARIABLES\r\n" + std::string(20000, 'v') + "\r\n\f";
  const Case cases[] = {
      {"echo", 1, "", "127.0.0.1", {"@PJL ECHO This is echo\r\n\f"}, std::string(PjlCommandText(1))},
      {"page count in pieces", 2, "", "127.0.0.1", {"@PJL INFO PAGECOUNT\r\n", "12345\r\n", "\f"},
       std::string(PjlCommandText(2))},
      {"a reply larger than one read", 9, "", "127.0.0.1", {bigReply}, std::string(PjlCommandText(9))},
      {"caller's text replaces the table", 9, "@PJL INFO ID\r\n", "127.0.0.1", {"\"LaserJet 4\"\r\n\f"},
       "@PJL INFO ID\r\n"},
      {"caller's text with a number outside the table", 42, "\x1b%-12345X@PJL INFO STATUS\r\n", "127.0.0.1",
       {"CODE=10001\r\n"}, "\x1b%-12345X@PJL INFO STATUS\r\n"},
      {"address with a port name", 1, "", "IP_127.0.0.1:9100", {"@PJL ECHO This is echo\r\n\f"},
       std::string(PjlCommandText(1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The device builds its listener before its serving thread starts, so port() is ready when
    // PjlRequest connects.
    FakeDevice device(c.reply);
    std::string expected;
    // The pieces arrive 20 ms apart, well inside the 300 ms quiet time, so the reply is their
    // concatenation.
    for (const std::string& piece : c.reply) expected += piece;
    EXPECT_EQ(PjlRequest(c.command, c.text, c.address, device.port(), kTestTimings), expected);
    // Join comes before received() because the device thread writes that vector; the thread ends
    // once the client closes or its 10 s pass.
    device.Join();
    ASSERT_EQ(device.received().size(), 1u);
    EXPECT_EQ(device.received()[0], c.sent);
  }
}

// A device that never answers still gets the request once, and with a 100 ms quiet time and a 500
// ms reply limit the reply is empty.
TEST(PjlRequestTest, SilentDeviceGivesAnEmptyReply) {
  FakeDevice device({});
  EXPECT_EQ(PjlRequest(5, "", "127.0.0.1", device.port(), {2000ms, 500ms, 100ms}), "");
  device.Join();
  ASSERT_EQ(device.received().size(), 1u);
  EXPECT_EQ(device.received()[0], PjlCommandText(5));
}

// The listener never accepts, so Pending(0ms) being false proves no case connected: number 10 has
// no text, "LPT1:" and "USB001" have no dot, and ports 0 and 70000 are out of range.
TEST(PjlRequestTest, NothingIsSentWhereNothingQualifies) {
  Listener listener;
  struct Case {
    const char* name;
    int command;
    const char* text;
    const char* address;
    int32_t port;
  };
  const Case cases[] = {
      {"number without a text", 10, "", "127.0.0.1", listener.port()},
      {"address without a dot", 1, "", "LPT1:", listener.port()},
      {"named port", 1, "", "USB001", listener.port()},
      {"port zero", 1, "", "127.0.0.1", 0},
      {"port out of range", 1, "", "127.0.0.1", 70000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PjlRequest(c.command, c.text, c.address, c.port, kTestTimings), "");
  }
  EXPECT_FALSE(listener.Pending(0ms));
}

TEST(PjlRequestTest, NobodyListening) {
  int32_t port = 0;
  {
    // The listener closes when the block ends, leaving a port nobody listens on, so the connection
    // fails and the reply is empty.
    Listener closed;
    port = closed.port();
  }
  EXPECT_EQ(PjlRequest(1, "", "127.0.0.1", port, kTestTimings), "");
}

// Two threads ask at once. The fake serves them one after the other and sets overlapped() if a
// second client waited while the first was still connected.
TEST(PjlRequestTest, OneRequestAtATime) {
  FakeDevice device({"@PJL ECHO This is echo\r\n\f"}, 2);
  std::string first;
  std::string second;
  std::thread other([&] { first = PjlRequest(1, "", "127.0.0.1", device.port(), kTestTimings); });
  second = PjlRequest(1, "", "127.0.0.1", device.port(), kTestTimings);
  other.join();
  device.Join();
  EXPECT_EQ(first, "@PJL ECHO This is echo\r\n\f");
  EXPECT_EQ(second, "@PJL ECHO This is echo\r\n\f");
  ASSERT_EQ(device.received().size(), 2u);
  EXPECT_FALSE(device.overlapped());
}

}  // namespace
}  // namespace vpas::monitor
