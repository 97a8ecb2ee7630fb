// The client connection on Beast: synchronous calls made of asynchronous operations run on the caller's thread with a deadline.
#include "shared/client/vpacs_client.h"

#include "shared/contract/contract.h"

#include <fcntl.h>
#include <sys/un.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <functional>
#include <optional>

namespace vpas::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

namespace {

// 64 MiB. Each transport applies this as read_message_max when it is built, so a larger incoming
// message fails the read and drops the connection.
constexpr std::size_t kDefaultMaxMessageBytes = std::size_t{64} << 20;
// Bounds the wait for the server's answer to the WebSocket close frame in CloseGracefully.
constexpr auto kCloseTimeout = std::chrono::seconds(1);

// Formats a duration for error text: 2000 ms gives "2 s", and 1500 ms gives "1500 ms".
std::string SecondsText(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// Runs the io_context on this thread until `done` or the deadline. After a
// time-out, `cancel` aborts the operation and the loop runs on until its
// handler has run, so nothing refers to the caller's stack afterwards.
bool RunUntil(asio::io_context& io, const bool& done, Clock::time_point deadline, const std::function<void()>& cancel) {
  // restart clears the stopped state that an earlier run leaves once it runs out of work. Without
  // it, run_one_until would return at once.
  io.restart();
  // run_one_until returns 0 when the deadline passes or no work is left, and either case ends the
  // wait.
  while (!done && io.run_one_until(deadline) > 0) {
  }
  if (done) return true;
  // Cancelling makes the pending operation complete with an error. Its handler still has to run,
  // because it refers to locals of the caller.
  cancel();
  io.restart();
  // No deadline here: the loop waits until the cancelled handler has run or the context has no
  // work left, and the result is then reported as a time-out.
  while (!done && io.run_one() > 0) {
  }
  return false;
}

// Marks the socket close-on-exec, so a program started through exec does not inherit the
// connection.
void SetCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Returns the SHA-256 digest of the peer certificate as text, or an empty string when there is no
// certificate or the digest fails. ConnectTls treats an empty result as no certificate. It
// compares the text as a string with the NormalizeFingerprint result, so both must use one form.
std::string FingerprintOf(X509* certificate) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest.data(), &length) != 1) return {};
  return wire::FingerprintText(digest.data(), length);
}

// One WebSocket, over TLS or the local socket.
class Transport {
 public:
  // Transports are owned through std::unique_ptr<Transport> in ClientConnection, so the virtual
  // destructor is what runs WsTransport's Abort.
  virtual ~Transport() = default;
  // False with `ec` (asio::error::timed_out when the deadline passed).
  virtual bool Write(const std::string& text, Clock::time_point deadline, error_code& ec) = 0;
  // On success, `text` holds exactly one whole message.
  virtual bool Read(std::string& text, Clock::time_point deadline, error_code& ec) = 0;
  // The WebSocket close, bounded by a short wait; then the socket is closed.
  virtual void CloseGracefully() = 0;
  // Why the server closed the WebSocket, when it said so.
  virtual std::string CloseReason() const = 0;
};

// Ws is a Beast WebSocket stream over either a TLS stream or a local socket. The trailing
// constructor arguments are forwarded to that stream: the io_context, plus the TLS context for
// TLS.
template <class Ws>
class WsTransport final : public Transport {
 public:
  template <class... Args>
  WsTransport(asio::io_context& io, std::size_t maxMessageBytes, Args&&... args)
      : io_(io), ws_(std::forward<Args>(args)...) {
    // A message larger than this limit fails the read.
    ws_.read_message_max(maxMessageBytes);
    // With auto_fragment off, each message is written as a single frame. Text mode marks the
    // frames as text, which suits JSON.
    ws_.auto_fragment(false);
    ws_.text(true);
    // The decorator adds a User-Agent header to the WebSocket handshake request.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set(beast::http::field::user_agent, "vpas-client"); }));
  }
  // Dropping a transport always closes its socket, including after a failed connect step.
  ~WsTransport() override { Abort(); }

  Ws& Stream() { return ws_; }
  // Closes only the lowest layer (the TCP or local socket), with no TLS or WebSocket close, and
  // ignores any error. A pending operation then completes with an error.
  void Abort() {
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  // Runs `start(handler)` to its end or the deadline.
  template <class Start>
  bool Run(Start start, Clock::time_point deadline, error_code& ec) {
    // `done` and `result` live on this stack frame, and the handler writes to them. RunUntil
    // returns only after that handler has run or no work is left, so no later write reaches a dead
    // frame. The variadic handler accepts the extra arguments of reads, writes, handshakes,
    // connect and close alike.
    bool done = false;
    error_code result;
    start([&](const error_code& e, auto&&...) {
      result = e;
      done = true;
    });
    // On a time-out, Abort cancels the operation, and timed_out replaces whatever error the
    // aborted operation reported.
    if (!RunUntil(io_, done, deadline, [this] { Abort(); })) {
      ec = asio::error::timed_out;
      return false;
    }
    ec = result;
    return !ec;
  }

  bool Write(const std::string& text, Clock::time_point deadline, error_code& ec) override {
    return Run([&](auto handler) { ws_.async_write(asio::buffer(text), std::move(handler)); }, deadline, ec);
  }

  bool Read(std::string& text, Clock::time_point deadline, error_code& ec) override {
    // The buffer is cleared first so that `text` holds only this message.
    buffer_.clear();
    if (!Run([&](auto handler) { ws_.async_read(buffer_, std::move(handler)); }, deadline, ec)) return false;
    text = beast::buffers_to_string(buffer_.data());
    buffer_.clear();
    // After a large message, capacity above 1 MiB is released, so one big reply does not keep its
    // memory for the rest of the connection.
    if (buffer_.capacity() > (std::size_t{1} << 20)) buffer_.shrink_to_fit();
    return true;
  }

  // Sends a close frame and waits up to kCloseTimeout for the server's answer, ignoring the
  // outcome. The socket is then closed whether or not the handshake finished.
  void CloseGracefully() override {
    if (ws_.is_open()) {
      error_code ignored;
      Run([&](auto handler) { ws_.async_close(websocket::close_code::normal, std::move(handler)); },
          Clock::now() + kCloseTimeout, ignored);
    }
    Abort();
  }

  // Returns empty when no close code was received, which makes LostBy choose its plain message. A
  // code without text reads as, for example, "code 1001".
  std::string CloseReason() const override {
    const websocket::close_reason& reason = ws_.reason();
    if (reason.code == websocket::close_code::none) return {};
    return reason.reason.empty() ? "code " + std::to_string(reason.code) : std::string(reason.reason.c_str());
  }

 private:
  asio::io_context& io_;
  Ws ws_;
  beast::flat_buffer buffer_;
};

using TlsWebSocket = websocket::stream<beast::ssl_stream<tcp::socket>>;
using LocalWebSocket = websocket::stream<local::socket>;

}  // namespace

// Shared through std::shared_ptr between VpacsClient and each RowStream, so a stream keeps this
// object alive. After Close, that stream sees no transport and fails with "not connected".
class ClientConnection {
 public:
  // The TLS context refuses SSLv2 through TLS 1.1, and option errors are ignored.
  ClientConnection() : tls(ssl::context::tls_client) {
    error_code ignored;
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                    ignored);
    // Sets a TLS 1.2 floor directly on the OpenSSL context as well as through the protocol
    // options.
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    // trust comes from the pinned fingerprint, checked after the handshake
    tls.set_verify_mode(ssl::verify_none, ignored);
  }

  // What ReadFor found for the awaited call: its dataset header, a rows chunk, its answer, or a
  // failure already stored in `failure`.
  enum class Got { kHeader, kRows, kAnswer, kFailed };

  // Closes the connection at once and answers with kTransportError.
  CallResult Lost(const std::string& reason) {
    // Drop leaves lostReason alone, so the reason set after it survives. A later Send then reports
    // it as "not connected: reason".
    Drop();
    lostReason = reason;
    return CallResult::Error(kTransportError, reason);
  }

  // timed_out comes from WsTransport::Run at the deadline. websocket::error::closed means the
  // server sent a close frame, whose reason is added when it gave one.
  CallResult LostBy(const error_code& ec) {
    if (ec == asio::error::timed_out) return Lost("no answer from the server within " + SecondsText(callTimeout));
    if (ec == websocket::error::closed) {
      const std::string reason = transport ? transport->CloseReason() : std::string();
      return Lost(reason.empty() ? "the server closed the connection"
                                 : "the server closed the connection (" + reason + ")");
    }
    return Lost("the connection to the server was lost: " + ec.message());
  }

  // Resetting the transport closes the socket through WsTransport's destructor. Clearing
  // streamCall makes any open RowStream fail on its next Next.
  void Drop() {
    transport.reset();
    streamCall = json();
  }

  // Sends a request; null on success, else the failure.
  std::optional<CallResult> Send(const json& id, const std::string& method, const json& params,
                                 Clock::time_point deadline) {
    // Returns nullopt once the request is written. A failed write drops the connection through
    // LostBy.
    if (!transport) return CallResult::Error(kTransportError, lostReason.empty() ? "not connected" : "not connected: " + lostReason);
    error_code ec;
    if (!transport->Write(wire::EncodeRequest(id, method, params), deadline, ec)) return LostBy(ec);
    return std::nullopt;
  }

  // Reads up to the next message of call `id` (its header, a chunk, its
  // answer); messages of other calls (one whose stream was given up) are
  // skipped.
  Got ReadFor(const json& id, Clock::time_point deadline, wire::ParsedMessage& message, CallResult& failure) {
    // One deadline covers the whole loop, so time spent skipping messages of an abandoned call
    // counts against the current one.
    for (;;) {
      if (!transport) {
        failure = CallResult::Error(kTransportError, "not connected");
        return Got::kFailed;
      }
      std::string text;
      error_code ec;
      if (!transport->Read(text, deadline, ec)) {
        failure = LostBy(ec);
        return Got::kFailed;
      }
      message = wire::ParseMessage(text);
      switch (message.kind) {
        case wire::ParsedMessage::Kind::kInvalid:
          failure = Lost("the server sent a message that is not JSON-RPC: " + message.problem);
          return Got::kFailed;
        case wire::ParsedMessage::Kind::kAnswer:
          // An answer with a different non-null id belongs to an abandoned call and is skipped.
          if (message.id == id) return Got::kAnswer;
          // an error the server could not tie to a request ends the connection (too many connections)
          if (message.id.is_null() && !message.answer.ok()) {
            failure = message.answer;
            Drop();
            lostReason = message.answer.errorMessage;
            return Got::kFailed;
          }
          break;
        case wire::ParsedMessage::Kind::kNotification: {
          // A notification counts only when its params object has a "call" member equal to the
          // awaited id. Other notification methods are ignored.
          if (!message.params.is_object()) break;
          const auto call = message.params.find("call");
          if (call == message.params.end() || *call != id) break;
          if (message.method == wire::kDatasetHeaderMethod) return Got::kHeader;
          if (message.method == wire::kDatasetRowsMethod) return Got::kRows;
          break;
        }
      }
    }
  }

  // Concurrency hint 1, since only the calling thread runs this context. It is declared before
  // `transport`, so it is destroyed after the transport that refers to it.
  asio::io_context io{1};
  ssl::context tls;
  std::unique_ptr<Transport> transport;
  // Filled after the TLS handshake; empty for local connections and after a failed connect.
  std::string peerFingerprint;
  std::string lostReason;
  // Applies per Call, per OpenDataset and per RowStream::Next, each measured from when it starts.
  std::chrono::milliseconds callTimeout = kDefaultCallTimeout;
  std::size_t maxMessageBytes = kDefaultMaxMessageBytes;
  // Not reset on reconnect, so ids keep increasing for the whole life of the client object.
  std::int64_t nextId = 1;
  // RowStream compares this with its own id to tell whether it still owns the connection. Call,
  // OpenDataset, Close and Drop clear it.
  json streamCall;  // the call whose dataset stream is open; null when none
};

// Accepts a fingerprint in any case and with common separators, and returns it as upper-case byte
// pairs joined by colons. For example, "sha256 Fingerprint=ab:cd:…" loses everything up to the
// last '=', then its separators. It must leave 64 hex digits (32 bytes), or the result is empty.
std::string NormalizeFingerprint(const std::string& text) {
  std::string_view digits = text;
  // what `openssl x509 -fingerprint` prints: "sha256 Fingerprint=AB:CD:..."
  if (const size_t equals = digits.rfind('='); equals != std::string_view::npos) digits.remove_prefix(equals + 1);
  std::string hex;
  for (const char c : digits) {
    if (c == ':' || c == ' ' || c == '\t' || c == '-' || c == '\n' || c == '\r') continue;
    // Any other character makes the whole text invalid, and ConnectTls rejects an empty result.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (hex.size() != 64) return {};
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) out += ':';
    out.append(hex, i, 2);
  }
  return out;
}

RowStream::RowStream(std::shared_ptr<ClientConnection> connection, json call)
    : connection_(std::move(connection)), call_(std::move(call)) {}

// A stream left before its end: the next call skips its remaining messages.
RowStream::~RowStream() {
  // Releases the connection only while this stream still owns it. If a newer stream or call has
  // taken over, its marker is left in place.
  if (!finished_ && connection_->streamCall == call_) connection_->streamCall = json();
}

// Returns true with one non-empty rows chunk per call. When the answer or a failure arrives it
// returns false, and result_ keeps the outcome for every later call.
bool RowStream::Next(json& rowsChunk) {
  if (finished_) return false;
  ClientConnection& connection = *connection_;
  const auto finish = [this](CallResult result) {
    result_ = std::move(result);
    finished_ = true;
    if (connection_->streamCall == call_) connection_->streamCall = json();
    return false;
  };
  // streamCall differs once another call has started or the connection was closed or dropped. The
  // stream then ends without reading.
  if (connection.streamCall != call_) {
    return finish(CallResult::Error(kTransportError, "the dataset was given up: another call was made meanwhile"));
  }
  // The deadline covers only this Next, not the whole dataset.
  const auto deadline = Clock::now() + connection.callTimeout;
  for (;;) {
    wire::ParsedMessage message;
    CallResult failure;
    switch (connection.ReadFor(call_, deadline, message, failure)) {
      case ClientConnection::Got::kRows: {
        auto rows = message.params.find("rows");
        if (rows == message.params.end() || !rows->is_array()) {
          return finish(connection.Lost("the server sent a dataset chunk without rows"));
        }
        // Empty chunks are skipped, so a true return always carries at least one row.
        if (rows->empty()) continue;
        rowsChunk = std::move(*rows);
        return true;
      }
      case ClientConnection::Got::kHeader:
        continue;
      // The final answer ends the stream, and finish releases the connection for other calls.
      case ClientConnection::Got::kAnswer:
        return finish(std::move(message.answer));
      case ClientConnection::Got::kFailed:
        return finish(std::move(failure));
    }
  }
}

VpacsClient::VpacsClient() : connection_(std::make_shared<ClientConnection>()) {}

// Closing here sends the WebSocket close. Any RowStream that still holds the connection object
// fails on its next read.
VpacsClient::~VpacsClient() { Close(); }

// Runs the steps in order under one deadline: close the old connection, check the pin and the
// port, resolve, TCP connect, TLS handshake, fingerprint check, then the WebSocket handshake. The
// transport is installed only after all of them succeed, so any failure leaves Connected() false,
// and the local transport's destructor closes the socket.
bool VpacsClient::ConnectTls(const std::string& host, int port, const std::string& pinnedFingerprint,
                             std::string& error, std::chrono::milliseconds timeout) {
  Close();
  ClientConnection& connection = *connection_;
  connection.peerFingerprint.clear();
  connection.lostReason.clear();
  const std::string where = host + ":" + std::to_string(port);
  std::string pinned;
  if (!pinnedFingerprint.empty()) {
    pinned = NormalizeFingerprint(pinnedFingerprint);
    if (pinned.empty()) {
      error = "the trusted fingerprint \"" + pinnedFingerprint + "\" is not a SHA-256 fingerprint";
      return false;
    }
  }
  if (port <= 0 || port > 65535) {
    error = "cannot connect to " + where + ": not a port number";
    return false;
  }
  std::string name = host;
  // Brackets around an IPv6 literal are removed for resolving and for the address test. The Host
  // header puts them back.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  const auto deadline = Clock::now() + timeout;
  const auto failed = [&](const std::string& what, const error_code& ec) {
    error = what + ": " + (ec == asio::error::timed_out ? "no answer within " + SecondsText(timeout) : ec.message());
    return false;
  };

  tcp::resolver resolver(connection.io);
  tcp::resolver::results_type endpoints;
  bool resolved = false;
  error_code ec;
  // The handler captures locals by reference, which is allowed because RunUntil does not return
  // while it can still run.
  resolver.async_resolve(name, std::to_string(port), [&](const error_code& e, tcp::resolver::results_type results) {
    ec = e;
    endpoints = std::move(results);
    resolved = true;
  });
  if (!RunUntil(connection.io, resolved, deadline, [&] { resolver.cancel(); })) ec = asio::error::timed_out;
  if (ec) return failed("cannot find the server \"" + name + "\"", ec);

  auto transport = std::make_unique<WsTransport<TlsWebSocket>>(connection.io, connection.maxMessageBytes,
                                                              connection.io, connection.tls);
  TlsWebSocket& ws = transport->Stream();
  tcp::socket& socket = beast::get_lowest_layer(ws);
  // async_connect tries each resolved endpoint in turn. The wrapper drops the endpoint argument to
  // fit Run's handler.
  if (!transport->Run([&](auto handler) {
        asio::async_connect(socket, endpoints, [handler](const error_code& e, const tcp::endpoint&) mutable { handler(e); });
      }, deadline, ec)) {
    return failed("cannot connect to " + where, ec);
  }
  SetCloseOnExec(socket.native_handle());
  // Disables Nagle's algorithm so small requests go out at once. Its error is ignored, because the
  // next Run overwrites ec.
  socket.set_option(tcp::no_delay(true), ec);
  error_code notAnAddress;
  // make_address succeeds only for IP literals, so server name indication is sent just for host
  // names.
  asio::ip::make_address(name, notAnAddress);
  if (notAnAddress) SSL_set_tlsext_host_name(ws.next_layer().native_handle(), name.c_str());
  if (!transport->Run([&](auto handler) { ws.next_layer().async_handshake(ssl::stream_base::client, std::move(handler)); },
                      deadline, ec)) {
    return failed("TLS handshake with " + where + " failed", ec);
  }
  // SSL_get1_peer_certificate returns a new reference, released by X509_free after the digest. A
  // null certificate gives an empty fingerprint.
  X509* certificate = SSL_get1_peer_certificate(ws.next_layer().native_handle());
  connection.peerFingerprint = FingerprintOf(certificate);
  X509_free(certificate);
  if (connection.peerFingerprint.empty()) {
    error = "the server " + where + " showed no certificate";
    return false;
  }
  // With no pin, any certificate is accepted, and its fingerprint stays readable through
  // PeerFingerprint.
  if (!pinned.empty() && pinned != connection.peerFingerprint) {
    error = "the server " + where + " shows the certificate fingerprint " + connection.peerFingerprint +
            ", not the trusted " + pinned;
    return false;
  }
  // An IPv6 address gets its brackets back in the Host header: "::1" on port 443 gives
  // "[::1]:443".
  const std::string hostHeader = (name.find(':') != std::string::npos ? "[" + name + "]" : name) + ":" +
                                 std::to_string(port);
  if (!transport->Run([&](auto handler) { ws.async_handshake(hostHeader, "/", std::move(handler)); }, deadline, ec)) {
    return failed("WebSocket handshake with " + where + " failed", ec);
  }
  connection.transport = std::move(transport);
  return true;
}

// Same deadline and all-or-nothing installation as ConnectTls, without TLS or a fingerprint.
bool VpacsClient::ConnectLocal(const std::string& socketPath, std::string& error, std::chrono::milliseconds timeout) {
  Close();
  ClientConnection& connection = *connection_;
  connection.peerFingerprint.clear();
  connection.lostReason.clear();
  const auto deadline = Clock::now() + timeout;
  auto transport = std::make_unique<WsTransport<LocalWebSocket>>(connection.io, connection.maxMessageBytes,
                                                                connection.io);
  LocalWebSocket& ws = transport->Stream();
  error_code ec;
  const auto failed = [&](const std::string& what) {
    error = what + ": " + (ec == asio::error::timed_out ? "no answer within " + SecondsText(timeout) : ec.message());
    return false;
  };
  // sun_path must also hold the terminating NUL, so the path has to be shorter than the array. An
  // empty path is rejected with the same error.
  if (socketPath.empty() || socketPath.size() >= sizeof(sockaddr_un::sun_path)) {
    ec = asio::error::name_too_long;
    return failed("cannot connect to the local socket \"" + socketPath + "\"");
  }
  if (!transport->Run([&](auto handler) { ws.next_layer().async_connect(local::endpoint(socketPath), std::move(handler)); },
                      deadline, ec)) {
    return failed("cannot connect to the local socket " + socketPath);
  }
  SetCloseOnExec(ws.next_layer().native_handle());
  if (!transport->Run([&](auto handler) { ws.async_handshake("localhost", "/", std::move(handler)); }, deadline, ec)) {
    return failed("WebSocket handshake on the local socket " + socketPath + " failed");
  }
  connection.transport = std::move(transport);
  return true;
}

// Empty for local connections and before a successful TLS connect.
const std::string& VpacsClient::PeerFingerprint() const { return connection_->peerFingerprint; }

// An unknown dispatch id is answered with kMethodNotFound without touching the connection, so an
// open dataset stream stays open.
CallResult VpacsClient::Call(int dispId, json params) {
  const contract::Method* method = contract::FindMethod(dispId);
  if (method == nullptr) {
    CallResult result;
    result.errorCode = wire::kMethodNotFound;
    result.errorMessage = "no method has the dispatch id " + std::to_string(dispId);
    return result;
  }
  return Call(std::string(method->name), std::move(params));
}

// Any rows streamed for this call are read and discarded; only the final answer is returned.
CallResult VpacsClient::Call(const std::string& method, json params) {
  ClientConnection& connection = *connection_;
  // an open dataset stream ends here; its remaining messages are skipped below
  connection.streamCall = json();
  const json id = connection.nextId++;
  const auto deadline = Clock::now() + connection.callTimeout;
  if (auto failure = connection.Send(id, method, params, deadline)) return std::move(*failure);
  for (;;) {
    wire::ParsedMessage message;
    CallResult failure;
    switch (connection.ReadFor(id, deadline, message, failure)) {
      case ClientConnection::Got::kHeader:
      case ClientConnection::Got::kRows:
        continue;
      case ClientConnection::Got::kAnswer:
        return std::move(message.answer);
      case ClientConnection::Got::kFailed:
        return failure;
    }
  }
}

// Returns a stream once the header arrives, and rows are then read lazily through RowStream::Next.
// An error answer returns null and fills `error`, and `errorCode` too when it is not null. A
// successful answer without a header gives a stream that has already finished.
std::unique_ptr<RowStream> VpacsClient::OpenDataset(const std::string& method, json params, std::string& error,
                                                    int* errorCode) {
  ClientConnection& connection = *connection_;
  connection.streamCall = json();
  const json id = connection.nextId++;
  const auto deadline = Clock::now() + connection.callTimeout;
  const auto fail = [&](const CallResult& failure) {
    error = failure.errorMessage;
    if (errorCode) *errorCode = failure.errorCode;
    return nullptr;
  };
  if (auto failure = connection.Send(id, method, params, deadline)) return fail(*failure);
  for (;;) {
    wire::ParsedMessage message;
    CallResult failure;
    switch (connection.ReadFor(id, deadline, message, failure)) {
      case ClientConnection::Got::kHeader: {
        std::unique_ptr<RowStream> stream(new RowStream(connection_, id));
        const auto fields = message.params.find("fields");
        if (fields != message.params.end() && fields->is_array()) stream->fields_ = std::move(*fields);
        // The connection is marked as owned only once the header proves a dataset follows.
        connection.streamCall = id;
        return stream;
      }
      case ClientConnection::Got::kRows:
        continue;  // a chunk never comes before its header
      case ClientConnection::Got::kAnswer: {
        if (!message.answer.ok()) return fail(message.answer);
        // an answer without a dataset: a stream that has ended
        std::unique_ptr<RowStream> stream(new RowStream(connection_, id));
        stream->result_ = std::move(message.answer);
        stream->finished_ = true;
        return stream;
      }
      case ClientConnection::Got::kFailed:
        return fail(failure);
    }
  }
}

// Works whether or not a connection exists. lostReason is cleared so that later "not connected"
// errors carry no stale reason.
void VpacsClient::Close() {
  ClientConnection& connection = *connection_;
  if (connection.transport) connection.transport->CloseGracefully();
  connection.Drop();
  connection.lostReason.clear();
}

// False after Close and also after any loss that dropped the transport.
bool VpacsClient::Connected() const { return connection_->transport != nullptr; }

// Affects calls started afterwards. Connecting uses its own timeout argument.
void VpacsClient::SetCallTimeout(std::chrono::milliseconds timeout) { connection_->callTimeout = timeout; }

std::chrono::milliseconds VpacsClient::CallTimeout() const { return connection_->callTimeout; }

// Read when a transport is built, so the new limit applies only to later connections.
void VpacsClient::SetMaxMessageBytes(std::size_t bytes) { connection_->maxMessageBytes = bytes; }

}  // namespace vpas::client
