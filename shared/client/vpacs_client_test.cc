// The client library against servers that fail: unreachable, silent, garbled, refusing; and its fingerprint text.
#include "shared/client/vpacs_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <future>
#include <thread>

#include "tests/support/temp_dir.h"

namespace vpas::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using local = asio::local::stream_protocol;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ServerSocket = websocket::stream<local::socket>;

// Error texts are matched by substring, so each case pins only the part of the message it cares
// about and not the whole wording.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A one-connection WebSocket server on a local socket that plays a script;
// the script gets the request ids the client sends through ReadId.
class FakeServer {
 public:
  using Script = std::function<void(FakeServer&, ServerSocket&)>;

  // The acceptor binds the socket path here, in the constructor, so the path exists before the
  // test's client connects. The thread then serves exactly one connection: it accepts, does the
  // WebSocket handshake and runs the script.
  FakeServer(const std::string& path, Script script) : acceptor_(io_, local::endpoint(path)) {
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd ready{acceptor_.native_handle(), POLLIN, 0};
      // Waits at most 10000 ms for a client. Without one, the thread returns without accepting, so
      // a test whose client never connects does not leave the thread blocked in accept and the
      // destructor's join can finish.
      if (::poll(&ready, 1, 10000) <= 0) return;
      ServerSocket ws(io_);
      boost::system::error_code ec;
      acceptor_.accept(ws.next_layer(), ec);
      if (!ec) ws.accept(ec);
      // The script runs on the server thread. When it returns, `ws` goes out of scope and the
      // connection closes; that is how scripts that send something and stop end their side.
      if (!ec) script(*this, ws);
    });
  }
  ~FakeServer() {
    // Release comes before join so that a script parked in Hold wakes at once. Without it, the
    // destructor would wait out Hold's 10 s limit.
    Release();
    thread_.join();
  }

  // The id of the next request; null when the client is gone.
  static json ReadId(ServerSocket& ws) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws.read(buffer, ec);
    // A failed read, for example because the client has closed its end, yields null instead of an
    // id.
    if (ec) return nullptr;
    return json::parse(beast::buffers_to_string(buffer.data())).at("id");
  }
  static void Send(ServerSocket& ws, const std::string& text) {
    boost::system::error_code ignored;
    // Frames go out as text messages. Write errors are ignored because the client may already have
    // dropped the connection, and a script must not stop on that.
    ws.text(true);
    ws.write(asio::buffer(text), ignored);
  }
  // Holds the connection open until the test is over.
  void Hold() {
    std::unique_lock lock(mutex_);
    // Returns on Release or after 10 s, whichever comes first, so a holding script is bounded even
    // if Release never runs.
    released_.wait_for(lock, 10s, [&] { return release_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    release_ = true;
    released_.notify_all();
  }

 private:
  asio::io_context io_;
  local::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;  // guarded by mutex_
};

// The canonical text is 32 colon-separated hex pairs. Each case is one form a user may paste. The
// SHA-1 case has only 20 pairs and the "not hex" case has the right length of 64 characters, but
// no hex, so both must normalize to empty.
TEST(VpacsClientTest, FingerprintsAreReadInTheFormsPeopleCopyThem) {
  const std::string canonical =
      "C5:D3:5E:74:73:B9:30:38:7B:7C:ED:16:C7:E6:F8:68:CB:CE:42:8D:E0:C6:6E:BE:61:4F:F8:78:04:1B:C3:E5";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"as printed", canonical, canonical},
      {"openssl's line", "sha256 Fingerprint=" + canonical + "\n", canonical},
      {"lower case without colons", "c5d35e7473b930387b7ced16c7e6f868cbce428de0c66ebe614ff878041bc3e5", canonical},
      {"spaces between pairs", "C5 D3 5E 74 73 B9 30 38 7B 7C ED 16 C7 E6 F8 68 CB CE 42 8D E0 C6 6E BE 61 4F F8 78 "
                               "04 1B C3 E5",
       canonical},
      {"a SHA-1 fingerprint", "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01", ""},
      {"not hex", std::string(64, 'G'), ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    // Labels any failing expectation with the case's name, since all cases share one loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeFingerprint(c.text), c.expected);
  }
}

// A client that never connected must fail both kinds of call with kTransportError, without
// blocking on any wait.
TEST(VpacsClientTest, CallsWithoutAConnectionFailAtOnce) {
  VpacsClient client;
  EXPECT_FALSE(client.Connected());
  const CallResult result = client.Call("GetPrnCount");
  EXPECT_EQ(result.errorCode, kTransportError);
  EXPECT_TRUE(Contains(result.errorMessage, "not connected")) << result.errorMessage;
  std::string error;
  int code = 0;
  // The code comes back through the optional pointer, next to the null stream.
  EXPECT_EQ(client.OpenDataset("dqryUsers", json::array(), error, &code), nullptr);
  EXPECT_EQ(code, kTransportError);
}

// A loopback TCP port that accepts connections into its backlog and never
// speaks; `closed` gives a port nobody listens on instead.
class TcpPort {
 public:
  // sin_port stays zero from value-initialization, so bind lets the kernel pick a free loopback
  // port. getsockname then reads back which one it chose.
  explicit TcpPort(bool closed) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Closing the bound socket leaves a port number with no listener, so a connect to it is
    // refused.
    if (closed) {
      ::close(fd_);
      fd_ = -1;
    } else {
      ::listen(fd_, 8);
    }
  }
  ~TcpPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(VpacsClientTest, ConnectFailuresSayWhatFailed) {
  vpas::testing::TempDir dir("client");
  const std::string silentPath = dir / "silent.sock";
  // A local socket that is bound and listening but never accepted. The client's connect succeeds
  // and its WebSocket handshake times out, which gives the "no answer within 300 ms" case.
  const int silentLocal = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most sizeof sun_path - 1 bytes; the last byte stays zero from value-initialization,
  // so the path is always terminated.
  std::strncpy(address.sun_path, silentPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(silentLocal, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::listen(silentLocal, 8);
  TcpPort closed(true);
  TcpPort silent(false);
  struct Case {
    const char* name;
    std::function<bool(VpacsClient&, std::string&)> connect;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a local socket that does not exist",
       [&](VpacsClient& c, std::string& e) { return c.ConnectLocal(dir / "none.sock", e, 2s); },
       "cannot connect to the local socket " + dir / "none.sock"},
      {"a local socket that never answers",
       [&](VpacsClient& c, std::string& e) { return c.ConnectLocal(silentPath, e, 300ms); }, "no answer within 300 ms"},
      {"a port nobody listens on",
       [&](VpacsClient& c, std::string& e) { return c.ConnectTls("127.0.0.1", closed.port(), "", e, 2s); },
       "cannot connect to 127.0.0.1:" + std::to_string(closed.port())},
      {"a port that never answers the TLS handshake",
       [&](VpacsClient& c, std::string& e) { return c.ConnectTls("127.0.0.1", silent.port(), "", e, 300ms); },
       "TLS handshake with 127.0.0.1:" + std::to_string(silent.port()) + " failed: no answer within 300 ms"},
      {"no port", [&](VpacsClient& c, std::string& e) { return c.ConnectTls("127.0.0.1", 0, "", e, 2s); },
       "not a port number"},
      {"a pinned text that is no fingerprint",
       [&](VpacsClient& c, std::string& e) { return c.ConnectTls("127.0.0.1", silent.port(), "xyz", e, 2s); },
       "\"xyz\" is not a SHA-256 fingerprint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a fresh client, so one failure cannot leave state behind for the next case.
    VpacsClient client;
    std::string error;
    EXPECT_FALSE(c.connect(client, error));
    EXPECT_TRUE(Contains(error, c.expected)) << error;
    EXPECT_FALSE(client.Connected());
  }
  ::close(silentLocal);
}

TEST(VpacsClientTest, ServersThatFailMidCallGiveATransportErrorAndADroppedConnection) {
  struct Case {
    const char* name;
    FakeServer::Script script;
    int code;
    std::string message;
  };
  // The 300 ms in the first expected message matches the call timeout that the loop sets before
  // connecting.
  const std::vector<Case> cases = {
      {"never answers",
       [](FakeServer& server, ServerSocket& ws) {
         FakeServer::ReadId(ws);
         // Reads the request, then keeps the connection open without answering, so only the
         // client's call timeout can end the call.
         server.Hold();
       },
       kTransportError, "no answer from the server within 300 ms"},
      {"answers what is not JSON-RPC",
       [](FakeServer&, ServerSocket& ws) {
         FakeServer::ReadId(ws);
         // Truncated JSON that the client cannot parse as an answer.
         FakeServer::Send(ws, "{\"id\":1");
       },
       kTransportError, "not JSON-RPC"},
      {"closes the WebSocket with a reason",
       [](FakeServer&, ServerSocket& ws) {
         FakeServer::ReadId(ws);
         boost::system::error_code ignored;
         // The close reason is expected to appear in parentheses in the client's error message.
         ws.close(websocket::close_reason(websocket::close_code::going_away, "server stopping"), ignored);
       },
       kTransportError, "the server closed the connection (server stopping)"},
      {"drops the socket",
       [](FakeServer&, ServerSocket& ws) {
         FakeServer::ReadId(ws);
         boost::system::error_code ignored;
         // Closes the underlying socket without a WebSocket close frame, so the client sees the
         // connection as lost rather than closed by the server.
         ws.next_layer().close(ignored);
       },
       kTransportError, "lost"},
      // as the listener does over its limit: the refusal, then the WebSocket
      // stays open until the client has read it
      {"refuses the connection before reading the request",
       [](FakeServer& server, ServerSocket& ws) {
         // The error carries a null id and is sent before the request is read. The client still
         // takes it as the answer to its call: it reports kServerBusy with the server's message
         // and then also counts as disconnected.
         FakeServer::Send(ws, wire::EncodeError(nullptr, wire::kServerBusy, "Too many connections"));
         server.Hold();
       },
       wire::kServerBusy, "Too many connections"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory and socket path. `client` is declared after `server`, so it
    // is destroyed first; the server then releases and joins, and the directory outlives both.
    vpas::testing::TempDir dir("client");
    FakeServer server(dir / "s.sock", c.script);
    VpacsClient client;
    client.SetCallTimeout(300ms);
    std::string error;
    ASSERT_TRUE(client.ConnectLocal(dir / "s.sock", error)) << error;
    const CallResult result = client.Call("GetPrnCount");
    EXPECT_EQ(result.errorCode, c.code);
    EXPECT_TRUE(Contains(result.errorMessage, c.message)) << result.errorMessage;
    EXPECT_FALSE(client.Connected());
    // After the drop, a second call fails at once with kTransportError; there is no reconnect.
    EXPECT_EQ(client.Call("GetPrnCount").errorCode, kTransportError);
  }
}

// What a server may send between a call and its answer: answers and chunks
// of an earlier call that the client gave up.
TEST(VpacsClientTest, MessagesOfOtherCallsAreSkipped) {
  vpas::testing::TempDir dir("client");
  // Call 1 answers with a header, three row chunks tied to the call's id and a final result. Call
  // 2 is preceded by a result for an unknown id (999) and by an unrelated notification, then gets
  // its real answer of 42.
  FakeServer server(dir / "s.sock", [](FakeServer&, ServerSocket& ws) {
    // call 1: a dataset of three chunks
    json id = FakeServer::ReadId(ws);
    FakeServer::Send(ws, wire::EncodeDatasetHeader(id, json::array({{{"name", "N"}}})));
    for (int chunk = 0; chunk < 3; ++chunk) {
      FakeServer::Send(ws, wire::EncodeNotification(wire::kDatasetRowsMethod,
                                                    {{"call", id}, {"rows", json::array({json::array({chunk})})}}));
    }
    FakeServer::Send(ws, wire::EncodeResult(id, {{"rows", 3}}));
    // call 2, answered after stray messages
    id = FakeServer::ReadId(ws);
    FakeServer::Send(ws, wire::EncodeResult(999, "stray"));
    FakeServer::Send(ws, wire::EncodeNotification("server.notice", json::object()));
    FakeServer::Send(ws, wire::EncodeResult(id, 42));
  });
  VpacsClient client;
  std::string error;
  ASSERT_TRUE(client.ConnectLocal(dir / "s.sock", error)) << error;
  std::unique_ptr<RowStream> stream = client.OpenDataset("dqryUsers", json::array(), error);
  ASSERT_TRUE(stream) << error;
  // The field list comes from the dataset header, which OpenDataset waits for before returning.
  EXPECT_EQ(stream->Fields(), json::array({{{"name", "N"}}}));
  json chunk;
  ASSERT_TRUE(stream->Next(chunk));
  EXPECT_EQ(chunk, json::array({json::array({0})}));
  // the client moves on before the stream's end
  const CallResult answer = client.Call("GetPrnCount");
  ASSERT_TRUE(answer.ok()) << answer.errorMessage;
  EXPECT_EQ(answer.result, 42);
  // The abandoned stream reports kTransportError, but the connection stays up: skipping a stream's
  // remaining messages does not drop it.
  EXPECT_FALSE(stream->Next(chunk));
  EXPECT_EQ(stream->Result().errorCode, kTransportError);
  EXPECT_TRUE(client.Connected());
}

}  // namespace
}  // namespace vpas::client
