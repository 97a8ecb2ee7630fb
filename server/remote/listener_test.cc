// The console listener through real sockets on loopback: calls over TLS and the local socket, and peers that misbehave.
#include "server/remote/listener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <future>
#include <optional>

#include "server/remote/remote_test_support.h"
#include "shared/client/vpacs_client.h"

namespace vpas::remote {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using local = asio::local::stream_protocol;
using client::VpacsClient;
using testing::RawSocket;
using testing::TestServer;
using testing::WaitFor;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The transport a client uses; tests loop over both values so every check runs once over TLS and
// once over the local socket.
enum class Via { kTls, kLocal };

const char* Name(Via via) { return via == Via::kTls ? "TLS on the console port" : "the local socket"; }

// Over TLS the client pins the test server's own certificate fingerprint. A failed connect is
// recorded as a non-fatal failure with the client's error, and the returned bool lets callers
// ASSERT on it.
bool Connect(VpacsClient& client, TestServer& server, Via via) {
  std::string error;
  const bool connected = via == Via::kTls
                             ? client.ConnectTls("127.0.0.1", server.Port(), server.identity().fingerprint, error, 5s)
                             : client.ConnectLocal(server.SocketPath(), error, 5s);
  EXPECT_TRUE(connected) << error;
  return connected;
}

// Proves that a connection still answers, with the arguments echoed back unchanged; tests call it
// on bystanders after another peer was closed, to show that only that peer's connection suffered.
bool EchoWorks(VpacsClient& client) {
  const wire::CallResult echoed = client.Call("Echo", json::array({"still", "here"}));
  return echoed.ok() && echoed.result == json::array({"still", "here"});
}

// A WebSocket peer on the local socket that writes whatever frames a test
// wants; every operation is bounded.
class RawWebSocket {
 public:
  // The read limit is 256 MiB so the test client never refuses a server message itself. The
  // WebSocket handshake runs only when the connect succeeded, and open_ is true only when both
  // completed.
  explicit RawWebSocket(const std::string& path) : ws_(io_) {
    ws_.read_message_max(std::size_t{256} << 20);
    open_ = Run([&](auto handler) { ws_.next_layer().async_connect(local::endpoint(path), handler); }) &&
            Run([&](auto handler) { ws_.async_handshake("localhost", "/", handler); });
  }
  bool open() const { return open_; }
  // The flag sets the frame type of this write, which lets a case send a binary frame that the
  // server must refuse.
  bool Write(const std::string& text, bool binary = false) {
    ws_.binary(binary);
    return Run([&](auto handler) { ws_.async_write(asio::buffer(text), handler); });
  }
  // The next message; nullopt once the connection is closed.
  std::optional<std::string> Read() {
    beast::flat_buffer buffer;
    if (!Run([&](auto handler) { ws_.async_read(buffer, handler); })) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
  // Closes the raw socket without a WebSocket close frame, as a client that vanishes would.
  void Drop() {
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);
  }

 private:
  // Starts one asynchronous operation and runs the private io_context for at most 20 s; restart is
  // needed because an earlier run left the context stopped. When the operation has not completed,
  // Drop closes the socket so it completes with an error, and run() drains it, so no handler
  // outlives the locals it writes to. True only when it completed without an error.
  template <class Start>
  bool Run(Start start) {
    bool done = false;
    boost::system::error_code result;
    start([&](const boost::system::error_code& ec, auto&&...) {
      result = ec;
      done = true;
    });
    io_.restart();
    io_.run_for(20s);
    if (!done) {
      Drop();
      io_.restart();
      io_.run();
    }
    return done && !result;
  }

  asio::io_context io_;
  websocket::stream<local::socket> ws_;
  bool open_ = false;
};

// Builds frames the same way the client library does, with an empty parameter array by default.
std::string Request(const json& id, const std::string& method, const json& params = json::array()) {
  return wire::EncodeRequest(id, method, params);
}

TEST(ListenerTest, CallsRoundTripOverTlsAndTheLocalSocket) {
  TestServer server;
  ASSERT_TRUE(server.Start()) << server.lastError;
  for (const Via via : {Via::kTls, Via::kLocal}) {
    SCOPED_TRACE(Name(via));
    // The listener makes one handler per connection, so this counter must grow by exactly one for
    // each transport.
    const int handlersBefore = server.state->created.load();
    {
      VpacsClient client;
      ASSERT_TRUE(Connect(client, server, via));
      // The nested object and the two-byte UTF-8 character show that structure and non-ASCII text
      // survive the round trip unchanged.
      const json params = json::array({1, "two", {{"three", 3}}, "caf\xc3\xa9"});
      const wire::CallResult echoed = client.Call("Echo", params);
      ASSERT_TRUE(echoed.ok()) << echoed.errorMessage;
      EXPECT_EQ(echoed.result, params);

      const wire::CallResult peer = client.Call("Peer");
      ASSERT_TRUE(peer.ok()) << peer.errorMessage;
      EXPECT_EQ(peer.result["address"], via == Via::kTls ? "127.0.0.1" : "unix");
      EXPECT_EQ(peer.result["local"], via == Via::kLocal);

      const wire::CallResult unknown = client.Call("NoSuchMethod");
      EXPECT_EQ(unknown.errorCode, wire::kMethodNotFound);
      // The test handler throws from Throw, and the listener answers kInternalError with the
      // exception's message.
      const wire::CallResult thrown = client.Call("Throw");
      EXPECT_EQ(thrown.errorCode, wire::kInternalError);
      EXPECT_NE(thrown.errorMessage.find("thrown on purpose"), std::string::npos) << thrown.errorMessage;
      // errors leave the connection usable, and calls keep their order
      for (int i = 0; i < 5; ++i) {
        const wire::CallResult again = client.Call("Echo", json::array({i}));
        EXPECT_EQ(again.result, json::array({i}));
      }
      EXPECT_EQ(server.state->created.load(), handlersBefore + 1);
    }
    // the handler goes with its connection
    EXPECT_TRUE(WaitFor([&] { return server.state->destroyed.load() == handlersBefore + 1; }));
  }
}

// Looks for the loopback address in the kernel's list of IPv6 addresses; without it the test is
// skipped rather than failed.
bool HasIpv6Loopback() {
  std::ifstream interfaces("/proc/net/if_inet6");
  std::string line;
  while (std::getline(interfaces, line)) {
    if (line.rfind("00000000000000000000000000000001", 0) == 0) return true;
  }
  return false;
}

TEST(ListenerTest, ClientsReachTheServerByNameAndByIpv6Address) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  TestServer server("::");
  ASSERT_TRUE(server.Start()) << server.lastError;
  struct Case {
    const char* host;
    std::vector<std::string> addresses;  // what the server may see
  };
  // "localhost" may resolve to either family, so both addresses are accepted; "[::1]" checks that
  // the client takes the bracketed form of an IPv6 address.
  const std::vector<Case> cases = {
      {"127.0.0.1", {"127.0.0.1"}},
      {"::1", {"::1"}},
      {"[::1]", {"::1"}},
      {"localhost", {"127.0.0.1", "::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    VpacsClient client;
    std::string error;
    ASSERT_TRUE(client.ConnectTls(c.host, server.Port(), server.identity().fingerprint, error, 5s)) << error;
    const wire::CallResult peer = client.Call("Peer");
    ASSERT_TRUE(peer.ok()) << peer.errorMessage;
    EXPECT_NE(std::find(c.addresses.begin(), c.addresses.end(), peer.result["address"].get<std::string>()),
              c.addresses.end())
        << peer.result;
  }
}

// Removes the colons and lowers the case, giving a second spelling of the same fingerprint that
// the client must treat as equal to the first.
std::string Lowered(std::string text) {
  std::string out;
  for (const char c : text) {
    if (c != ':') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

TEST(ListenerTest, APinnedFingerprintThatDiffersIsRefusedAndOneThatMatchesPasses) {
  TestServer server;
  ASSERT_TRUE(server.Start()) << server.lastError;
  const std::string fingerprint = server.identity().fingerprint;
  std::string other = fingerprint;
  // Changes only the last character, to 'B' when it is 'A' and to 'A' otherwise, so other always
  // differs from the real fingerprint.
  other.back() = other.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string pinned;
    bool connects;
  };
  // An empty pin connects, because no fingerprint has been pinned yet. A wrong pin is refused, yet
  // PeerFingerprint still reports the server's fingerprint, and the error names both fingerprints.
  const std::vector<Case> cases = {
      {"the server's fingerprint", fingerprint, true},
      {"the same in lower case without colons", Lowered(fingerprint), true},
      {"none pinned yet", "", true},
      {"another certificate's fingerprint", other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VpacsClient client;
    std::string error;
    EXPECT_EQ(client.ConnectTls("127.0.0.1", server.Port(), c.pinned, error, 5s), c.connects) << error;
    EXPECT_EQ(client.PeerFingerprint(), fingerprint);
    EXPECT_EQ(client.Connected(), c.connects);
    if (c.connects) {
      EXPECT_TRUE(EchoWorks(client));
    } else {
      EXPECT_NE(error.find(fingerprint), std::string::npos) << error;
      EXPECT_NE(error.find(other), std::string::npos) << error;
      // After a refused pin the client holds no connection, so a call fails in the transport and
      // never reaches the server.
      EXPECT_EQ(client.Call("Echo").errorCode, client::kTransportError);
    }
  }
}

// Each bad frame goes out on a fresh raw connection to the local socket. Where a JSON-RPC answer
// is due, it carries the error code and the request's id when that could be read, and null
// otherwise; the connection is then closed while the TLS bystander keeps working.
TEST(ListenerTest, MalformedRequestsAreAnsweredAndCloseOnlyTheirConnection) {
  TestServer server;
  ASSERT_TRUE(server.Start()) << server.lastError;
  VpacsClient bystander;
  ASSERT_TRUE(Connect(bystander, server, Via::kTls));
  struct Case {
    const char* name;
    std::string frame;
    bool binary;
    int code;  // 0: refused below JSON-RPC, no answer
    json id;
  };
  // A thousand unclosed brackets go past the parser's nesting bound. A batch array is refused as a
  // whole. Invalid UTF-8 in a text frame is refused before any JSON is read, so no answer comes
  // back.
  const std::vector<Case> cases = {
      {"not JSON", "{\"jsonrpc\":\"2.0\",", false, wire::kParseError, nullptr},
      {"nested too deep", std::string(1000, '['), false, wire::kParseError, nullptr},
      {"a batch", "[" + Request(1, "Echo") + "]", false, wire::kInvalidRequest, nullptr},
      {"JSON-RPC 1.0", R"({"jsonrpc":"1.0","id":4,"method":"Echo"})", false, wire::kInvalidRequest, 4},
      {"params an object", R"({"jsonrpc":"2.0","id":"p","method":"Echo","params":{}})", false, wire::kInvalidRequest,
       "p"},
      {"method a number", R"({"jsonrpc":"2.0","id":6,"method":6})", false, wire::kInvalidRequest, 6},
      {"a binary frame", Request(7, "Echo"), true, wire::kInvalidRequest, nullptr},
      {"a text frame that is not UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"\xff\"}", false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawWebSocket peer(server.SocketPath());
    ASSERT_TRUE(peer.open());
    ASSERT_TRUE(peer.Write(c.frame, c.binary));
    if (c.code != 0) {
      const std::optional<std::string> answer = peer.Read();
      ASSERT_TRUE(answer.has_value());
      const wire::ParsedMessage message = wire::ParseMessage(*answer);
      ASSERT_EQ(message.kind, wire::ParsedMessage::Kind::kAnswer) << *answer;
      EXPECT_EQ(message.answer.errorCode, c.code);
      EXPECT_EQ(message.id, c.id);
    }
    // Even after an error answer, the server must close this connection; a read that returns a
    // message means it stayed open.
    EXPECT_FALSE(peer.Read().has_value()) << "the connection stays open";
    EXPECT_TRUE(EchoWorks(bystander));
  }
  EXPECT_TRUE(server.LogHas("sent an invalid request"));
  EXPECT_TRUE(server.LogHas("sent a binary frame"));
  // Only the bystander is left, which shows that each raw peer's connection was released.
  EXPECT_TRUE(WaitFor([&] { return server.listener().ConnectionCount() == 1; }));
}

// The notification is sent before the request. Only one call reaches a handler, and the only
// answer carries id 9 and the request's own parameters.
TEST(ListenerTest, NotificationsAreNeverAnswered) {
  TestServer server;
  ASSERT_TRUE(server.Start()) << server.lastError;
  RawWebSocket peer(server.SocketPath());
  ASSERT_TRUE(peer.open());
  ASSERT_TRUE(peer.Write(wire::EncodeNotification("Echo", json::array({1}))));
  ASSERT_TRUE(peer.Write(Request(9, "Echo", json::array({2}))));
  const std::optional<std::string> answer = peer.Read();
  ASSERT_TRUE(answer.has_value());
  const wire::ParsedMessage message = wire::ParseMessage(*answer);
  EXPECT_EQ(message.id, 9);
  EXPECT_EQ(message.answer.result, json::array({2}));
  EXPECT_EQ(server.state->callsStarted.load(), 1);
}

// Plain HTTP on the local socket gets an HTTP 400 from the WebSocket handshake. On the TLS port
// the same bytes fail the TLS handshake, so nothing is answered, and garbage on the local socket
// is closed without an answer as well.
TEST(ListenerTest, PeersThatAreNotWebSocketClientsAreClosed) {
  TestServer server;
  ASSERT_TRUE(server.Start()) << server.lastError;
  VpacsClient bystander;
  ASSERT_TRUE(Connect(bystander, server, Via::kLocal));
  struct Case {
    const char* name;
    bool tls;
    std::string bytes;
    std::string answerStart;  // empty: closed without an answer
  };
  const std::vector<Case> cases = {
      {"a plain HTTP request on the local socket", false, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400"},
      {"a plain HTTP request on the TLS port", true, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", ""},
      {"garbage on the local socket", false, std::string(5000, '\x01'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket peer = c.tls ? RawSocket::Tcp(server.Port()) : RawSocket::Local(server.SocketPath());
    ASSERT_TRUE(peer.Open());
    peer.Send(c.bytes);
    if (!c.answerStart.empty()) {
      EXPECT_EQ(peer.Receive(c.answerStart.size()).substr(0, c.answerStart.size()), c.answerStart);
    }
    // long before the stall timeout (10 s) would have closed it
    EXPECT_TRUE(peer.ClosedByServer(5s));
    EXPECT_TRUE(EchoWorks(bystander));
  }
  EXPECT_TRUE(server.LogHas("handshake failed"));
}

// The frame is 25 times the default 4 MiB message bound, the 4194304 bytes named in the expected
// log line.
TEST(ListenerTest, AHundredMegabyteFrameClosesOnlyItsConnection) {
  TestServer server;
  ASSERT_TRUE(server.Start()) << server.lastError;
  VpacsClient bystander;
  ASSERT_TRUE(Connect(bystander, server, Via::kLocal));
  RawWebSocket peer(server.SocketPath());
  ASSERT_TRUE(peer.open());
  const std::string huge = "\"" + std::string(100u << 20, 'x') + "\"";
  // The write's result is not checked, because the server may close the connection part-way
  // through the 100 MiB.
  peer.Write(huge);  // the server may stop taking it at any point
  EXPECT_FALSE(peer.Read().has_value());
  EXPECT_TRUE(EchoWorks(bystander));
  EXPECT_TRUE(server.LogHas("sent a message over 4194304 bytes"));
  EXPECT_TRUE(WaitFor([&] { return server.listener().ConnectionCount() == 1; }));
}

// Trickle sends the upgrade request and then the frame one byte at a time, which shows that the
// server assembles partial reads into whole messages and answers.
TEST(ListenerTest, ARequestTrickledOneByteAtATimeIsAnswered) {
  TestServer server;
  ASSERT_TRUE(server.Start()) << server.lastError;
  RawSocket peer = RawSocket::Local(server.SocketPath());
  ASSERT_TRUE(peer.Open());
  ASSERT_TRUE(peer.Trickle(testing::UpgradeRequest()));
  const std::string response = peer.Receive(12);
  ASSERT_EQ(response.substr(0, 12), "HTTP/1.1 101") << response;
  // Takes the rest of the 101 response's headers, so that the bytes read next are only the answer
  // frame.
  peer.Receive(1000, 200ms);  // the rest of the response
  ASSERT_TRUE(peer.Trickle(testing::ClientFrame(Request(3, "Echo", json::array({"slow"})))));
  const std::string answer = testing::ReceiveServerText(peer);
  const wire::ParsedMessage message = wire::ParseMessage(answer);
  ASSERT_EQ(message.kind, wire::ParsedMessage::Kind::kAnswer) << answer;
  EXPECT_EQ(message.id, 3);
  EXPECT_EQ(message.answer.result, json::array({"slow"}));
}

// With a 1 s stall timeout, each case below waits at least that long, so the idle peer opened
// first has been silent for more than a stall timeout when it is checked at the end.
TEST(ListenerTest, PeersThatStallAreClosedButIdleOnesStay) {
  TestServer server;
  server.options.stallTimeout = 1s;
  ASSERT_TRUE(server.Start()) << server.lastError;
  RawWebSocket idle(server.SocketPath());
  ASSERT_TRUE(idle.open());
  struct Case {
    const char* name;
    bool tls;
    std::string bytes;       // sent after the connect
    bool upgradeFirst;       // the WebSocket handshake is done before `bytes`
    const char* logged;
  };
  const std::string frame = testing::ClientFrame(Request(1, "Echo", json::array({std::string(200, 'x')})));
  // The cases are a TCP connect with no TLS hello, half of an HTTP upgrade request, and the first
  // 40 bytes of a frame sent after a completed upgrade.
  const std::vector<Case> cases = {
      {"opens TCP and sends nothing", true, "", false, "did not finish its handshakes within 1 s"},
      {"starts the upgrade request and stops", false, "GET / HTTP/1.1\r\nHost: x\r\n", false,
       "did not finish its handshakes within 1 s"},
      {"starts a frame and stops", false, frame.substr(0, 40), true, "did not finish a message within 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket peer = c.tls ? RawSocket::Tcp(server.Port()) : RawSocket::Local(server.SocketPath());
    ASSERT_TRUE(peer.Open());
    if (c.upgradeFirst) {
      ASSERT_TRUE(peer.Send(testing::UpgradeRequest()));
      ASSERT_EQ(peer.Receive(12).substr(0, 12), "HTTP/1.1 101");
      peer.Receive(1000, 100ms);
    }
    ASSERT_TRUE(peer.Send(c.bytes));
    EXPECT_TRUE(peer.ClosedByServer(10s));
    EXPECT_TRUE(server.LogHas(c.logged));
  }
  // more than a stall timeout went by, but a connection with nothing under way has no deadline
  ASSERT_TRUE(idle.Write(Request(2, "Echo", json::array({"idle"}))));
  const std::optional<std::string> answer = idle.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(wire::ParseMessage(*answer).answer.result, json::array({"idle"}));
}

// The peer never reads, so the connection's bounded output fills and the handler's Rows call
// blocks. After the stall timeout the connection is closed, Rows returns false (rowsRefused), and
// the handler ends; fewer than a million produced rows show that the producer was held back.
TEST(ListenerTest, APeerThatDoesNotReadItsAnswersIsClosedAndItsDatasetStops) {
  TestServer server;
  server.options.stallTimeout = 1s;
  ASSERT_TRUE(server.Start()) << server.lastError;
  RawSocket peer = RawSocket::Local(server.SocketPath());
  ASSERT_TRUE(peer.Send(testing::UpgradeRequest()));
  ASSERT_EQ(peer.Receive(12).substr(0, 12), "HTTP/1.1 101");
  ASSERT_TRUE(peer.Send(testing::ClientFrame(Request(1, "Endless", json::array({200})))));
  // the peer never reads again
  EXPECT_TRUE(WaitFor([&] { return server.state->rowsRefused.load(); }, 20s));
  EXPECT_LT(server.state->rowsProduced.load(), 1'000'000);
  EXPECT_TRUE(WaitFor([&] { return server.state->destroyed.load() == 1; }));
  EXPECT_TRUE(server.LogHas("did not read its answers within 1 s"));
  EXPECT_TRUE(WaitFor([&] { return server.listener().ConnectionCount() == 0u; }));
}

// maxConnections is raised to 256 so that none of the 200 clients, half on TLS and half on the
// local socket, is refused. Each connection runs its calls on its own thread, so a new client's 20
// calls are not kept waiting, and the first and last idle clients still answer.
TEST(ListenerTest, TwoHundredIdleConnectionsDoNotKeepAnotherClientWaiting) {
  TestServer server;
  server.options.maxConnections = 256;
  ASSERT_TRUE(server.Start()) << server.lastError;
  std::vector<std::unique_ptr<VpacsClient>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<VpacsClient>());
    ASSERT_TRUE(Connect(*idle.back(), server, i % 2 == 0 ? Via::kTls : Via::kLocal)) << i;
  }
  EXPECT_TRUE(WaitFor([&] { return server.state->created.load() == 200; }));
  EXPECT_EQ(server.listener().ConnectionCount(), 200u);
  VpacsClient active;
  ASSERT_TRUE(Connect(active, server, Via::kTls));
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(EchoWorks(active));
  EXPECT_TRUE(EchoWorks(*idle.front()));
  EXPECT_TRUE(EchoWorks(*idle.back()));
}

// With two slots taken, a newcomer finishes its handshakes, but its first call is answered
// kServerBusy and its connection closed. created staying at 2 shows that no handler is made for a
// refused newcomer.
TEST(ListenerTest, OverTheConnectionLimitOnlyTheNewcomerIsRefused) {
  TestServer server;
  server.options.maxConnections = 2;
  ASSERT_TRUE(server.Start()) << server.lastError;
  VpacsClient first, second;
  ASSERT_TRUE(Connect(first, server, Via::kTls));
  ASSERT_TRUE(Connect(second, server, Via::kLocal));
  for (const Via via : {Via::kTls, Via::kLocal}) {
    SCOPED_TRACE(Name(via));
    VpacsClient newcomer;
    std::string error;
    const bool connected = via == Via::kTls
                               ? newcomer.ConnectTls("127.0.0.1", server.Port(), "", error, 5s)
                               : newcomer.ConnectLocal(server.SocketPath(), error, 5s);
    ASSERT_TRUE(connected) << error;
    const wire::CallResult refused = newcomer.Call("Echo");
    EXPECT_EQ(refused.errorCode, wire::kServerBusy) << refused.errorMessage;
    EXPECT_FALSE(newcomer.Connected());
    EXPECT_TRUE(EchoWorks(first));
    EXPECT_TRUE(EchoWorks(second));
  }
  EXPECT_TRUE(server.LogHas("refused: too many connections (2)"));
  EXPECT_EQ(server.state->created.load(), 2);
  // a slot given back is taken by the next one
  first.Close();
  // Closing the first client frees its slot, and the count drops to one before the third client
  // connects.
  ASSERT_TRUE(WaitFor([&] { return server.listener().ConnectionCount() == 1; }));
  VpacsClient third;
  ASSERT_TRUE(Connect(third, server, Via::kTls));
  EXPECT_TRUE(EchoWorks(third));
}

TEST(ListenerTest, SilentSocketsCannotKeepAConsoleOut) {
  TestServer server;
  server.options.maxConnections = 2;  // and so 16 handshakes at most
  server.options.stallTimeout = 30s;  // the silent ones would outlive the test
  ASSERT_TRUE(server.Start()) << server.lastError;
  std::vector<RawSocket> silent;
  // The 16 TCP connects never send a TLS hello, so each one holds a handshake slot until the stall
  // timeout.
  for (int i = 0; i < 16; ++i) silent.push_back(RawSocket::Tcp(server.Port()));
  ASSERT_TRUE(WaitFor([&] { return server.listener().ConnectionCount() == 16; }));
  VpacsClient console;
  // Admit finds the handshake slots full and evicts the oldest entry, so the console gets its
  // handshakes done; the count stays at 16, with 15 silent sockets and the console.
  ASSERT_TRUE(Connect(console, server, Via::kTls));
  EXPECT_TRUE(EchoWorks(console));
  EXPECT_TRUE(silent.front().ClosedByServer(5s)) << "the oldest silent socket gave way";
  EXPECT_TRUE(server.LogHas("was still in its handshakes when a newer connection needed its place"));
  EXPECT_EQ(server.listener().ConnectionCount(), 16u);
}

// Block holds its handler until Release. Dropping the peer takes the connection count to zero
// while the call still runs; the handler is destroyed only after Release, and callsEnded shows
// that the call ran to its end.
TEST(ListenerTest, AClientGoneInTheMiddleOfASlowCallLeavesNothingBehind) {
  TestServer server;
  ASSERT_TRUE(server.Start()) << server.lastError;
  {
    RawWebSocket peer(server.SocketPath());
    ASSERT_TRUE(peer.open());
    ASSERT_TRUE(peer.Write(Request(1, "Block")));
    ASSERT_TRUE(WaitFor([&] { return server.state->callsStarted.load() == 1; }));
    peer.Drop();
  }
  EXPECT_TRUE(WaitFor([&] { return server.listener().ConnectionCount() == 0; }));
  // the call runs on to its end, then its handler goes
  EXPECT_EQ(server.state->destroyed.load(), 0);
  server.state->Release();
  EXPECT_TRUE(WaitFor([&] { return server.state->destroyed.load() == 1; }));
  EXPECT_EQ(server.state->callsEnded.load(), 1);
  VpacsClient next;
  ASSERT_TRUE(Connect(next, server, Via::kLocal));
  EXPECT_TRUE(EchoWorks(next));
}

// The 300 ms bound is logged as "0.3 s", and the error message names the method. The connection is
// closed, so the next call fails in the transport, while the blocked handler lives on until
// Release.
TEST(ListenerTest, ACallOverTheTimeBoundIsAnsweredTimedOutAndItsConnectionClosed) {
  TestServer server;
  server.options.callTimeout = 300ms;
  ASSERT_TRUE(server.Start()) << server.lastError;
  VpacsClient client;
  ASSERT_TRUE(Connect(client, server, Via::kTls));
  const wire::CallResult late = client.Call("Block");
  EXPECT_EQ(late.errorCode, wire::kCallTimedOut);
  EXPECT_NE(late.errorMessage.find("Block"), std::string::npos) << late.errorMessage;
  EXPECT_EQ(client.Call("Echo").errorCode, client::kTransportError);
  EXPECT_TRUE(WaitFor([&] { return server.listener().ConnectionCount() == 0; }));
  EXPECT_TRUE(server.LogHas("the call Block did not finish within 0.3 s"));
  // the stuck call ends on its own; its result goes nowhere
  EXPECT_EQ(server.state->destroyed.load(), 0);
  server.state->Release();
  EXPECT_TRUE(WaitFor([&] { return server.state->destroyed.load() == 1; }));
}

TEST(ListenerTest, AHundredThousandRowsArriveCompleteInBoundedChunksAsTheClientReads) {
  TestServer server;
  server.options.callTimeout = 120s;  // the call's time includes the client's pause below
  ASSERT_TRUE(server.Start()) << server.lastError;
  VpacsClient client;
  ASSERT_TRUE(Connect(client, server, Via::kLocal));
  constexpr long long kRows = 100'000;
  std::string error;
  // Every row's first field, "N", numbers it; take checks that each chunk stays within the row and
  // byte bounds and that the numbers arrive consecutively from 0.
  std::unique_ptr<client::RowStream> stream = client.OpenDataset("Rows", json::array({kRows, 40}), error);
  ASSERT_TRUE(stream) << error;
  ASSERT_EQ(stream->Fields().size(), 2u);
  EXPECT_EQ(stream->Fields()[0]["name"], "N");
  json chunk;
  ASSERT_TRUE(stream->Next(chunk));
  long long next = 0;
  const auto take = [&](const json& rows) {
    EXPECT_LE(rows.size(), wire::kMaxChunkRows);
    EXPECT_LE(wire::Dump(rows).size(), wire::kMaxChunkBytes);
    for (const json& row : rows) {
      if (row.at(0).get<long long>() != next) ADD_FAILURE() << "row " << row.at(0) << " where " << next << " was due";
      ++next;
    }
  };
  take(chunk);
  // while the client does not read, the producer is held back
  long long seen = -1;
  // Samples rowsProduced every 50 ms and returns once two samples agree, that is, once the
  // producer has stalled behind the unread output, or after 10 s.
  WaitFor(
      [&] {
        const long long now = server.state->rowsProduced.load();
        const bool still = now == seen;
        seen = now;
        std::this_thread::sleep_for(50ms);
        return still;
      },
      10s);
  // Fewer rows than requested means the producer was blocked while the client did not read, rather
  // than having run to the end.
  EXPECT_LT(server.state->rowsProduced.load(), kRows);
  while (stream->Next(chunk)) take(chunk);
  EXPECT_EQ(next, kRows);
  ASSERT_TRUE(stream->Result().ok()) << stream->Result().errorMessage;
  // The final answer is the row count sent, merged into the handler's own result, which keeps its
  // "source" field.
  EXPECT_EQ(stream->Result().result["rows"], kRows);
  EXPECT_EQ(stream->Result().result["source"], "test");
  EXPECT_TRUE(EchoWorks(client));
}

// stopWait is 300 ms, so Stop returns even though the Block call holds its connection thread. The
// blocked client gets kServerBusy, the idle TLS client loses its connection, the stuck thread is
// logged, and the socket file is removed; both handlers go only after Release.
TEST(ListenerTest, StopReturnsWhileCallsRun) {
  TestServer server;
  server.options.stopWait = 300ms;
  ASSERT_TRUE(server.Start()) << server.lastError;
  VpacsClient blocked, idle;
  ASSERT_TRUE(Connect(blocked, server, Via::kLocal));
  ASSERT_TRUE(Connect(idle, server, Via::kTls));
  auto call = std::async(std::launch::async, [&] { return blocked.Call("Block"); });
  ASSERT_TRUE(WaitFor([&] { return server.state->callsStarted.load() == 1; }));
  auto stopped = std::async(std::launch::async, [&] { server.listener().Stop(); });
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(call.get().errorCode, wire::kServerBusy);
  EXPECT_EQ(idle.Call("Echo").errorCode, client::kTransportError);
  EXPECT_TRUE(server.LogHas("left to finish on their own"));
  EXPECT_FALSE(std::ifstream(server.SocketPath()).good());
  server.state->Release();
  EXPECT_TRUE(WaitFor([&] { return server.state->destroyed.load() == 2; }));
}

// Block keeps the handler busy, so the ten Echo requests queue up behind it; beyond the four
// allowed, the server closes the connection. Those writes are not checked, because the close may
// come part-way through them.
TEST(ListenerTest, APeerThatQueuesTooManyRequestsIsClosed) {
  TestServer server;
  server.options.maxQueuedRequests = 4;
  ASSERT_TRUE(server.Start()) << server.lastError;
  RawWebSocket peer(server.SocketPath());
  ASSERT_TRUE(peer.open());
  ASSERT_TRUE(peer.Write(Request(0, "Block")));
  ASSERT_TRUE(WaitFor([&] { return server.state->callsStarted.load() == 1; }));
  for (int i = 1; i <= 10; ++i) peer.Write(Request(i, "Echo"));
  EXPECT_FALSE(peer.Read().has_value());
  EXPECT_TRUE(server.LogHas("sent more than 4 requests without waiting for their answers"));
}

// A running server's socket file has mode 0660, and a second server is refused because its probe
// connect succeeds. The file is removed when its server stops, and a regular file at the path is
// refused and left untouched.
TEST(ListenerTest, TheLocalSocketFileIsPrivateToItsGroupAndReplacedOnlyWhenStale) {
  vpas::testing::TempDir dir("remote-sock");
  const std::string path = dir / "vpas.sock";
  const auto makeServer = [&] {
    auto server = std::make_unique<TestServer>();
    server->options.tcpEnabled = false;
    server->options.unixSocketPath = path;
    return server;
  };
  {
    auto first = makeServer();
    ASSERT_TRUE(first->Start()) << first->lastError;
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    auto second = makeServer();
    EXPECT_FALSE(second->Start());
    EXPECT_EQ(second->lastError, "local console socket " + path + ": another process listens on it");
    VpacsClient client;
    std::string error;
    ASSERT_TRUE(client.ConnectLocal(path, error)) << error;
    EXPECT_TRUE(EchoWorks(client));
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the stopped listener leaves its socket file behind";

  // a socket file left by a server that died is replaced
  {
    // Binding without listening and then closing leaves a socket file that nobody listens on: the
    // probe's connect gets ECONNREFUSED, the file is judged stale, and it is replaced.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    auto server = makeServer();
    ASSERT_TRUE(server->Start()) << server->lastError;
    VpacsClient client;
    std::string error;
    ASSERT_TRUE(client.ConnectLocal(path, error)) << error;
    EXPECT_TRUE(EchoWorks(client));
  }

  // anything else at the path is left alone
  vpas::testing::WriteFileText(path, "not a socket");
  auto server = makeServer();
  EXPECT_FALSE(server->Start());
  EXPECT_EQ(server->lastError, "local console socket " + path + ": the path exists and is not a socket");
  EXPECT_EQ(vpas::testing::ReadFileText(path), "not a socket");
}

// Start listens on the console port before the local socket, so when the port is busy the local
// socket is never bound and no socket file appears.
TEST(ListenerTest, ABusyConsolePortIsAClearErrorAndNothingIsLeftListening) {
  TestServer first;
  ASSERT_TRUE(first.Start()) << first.lastError;
  TestServer second;
  second.options.tcpPort = first.Port();
  EXPECT_FALSE(second.Start());
  EXPECT_EQ(second.lastError, "console port " + std::to_string(first.Port()) + ": Address already in use");
  EXPECT_NE(::access(second.SocketPath().c_str(), F_OK), 0);
}

// Each of the 60 peers fails its TLS handshake and would log one line; the log's rate limit keeps
// the total far below 60, yet at least one line is written.
TEST(ListenerTest, MisbehavingPeersCannotFloodTheLog) {
  TestServer server;
  ASSERT_TRUE(server.Start()) << server.lastError;
  for (int i = 0; i < 60; ++i) {
    RawSocket peer = RawSocket::Tcp(server.Port());
    peer.Send("not TLS\r\n\r\n");
    EXPECT_TRUE(peer.ClosedByServer(5s));
  }
  EXPECT_TRUE(WaitFor([&] { return server.listener().ConnectionCount() == 0; }));
  const size_t lines = server.Log().size();
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 21u);
}

}  // namespace
}  // namespace vpas::remote
