// Test doubles for the remote transport: a scriptable connection handler, a listener in a temp directory, raw socket peers.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/remote/connection_handler.h"
#include "server/remote/listener.h"
#include "server/remote/tls_identity.h"
#include "tests/support/temp_dir.h"

namespace vpas::remote::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Polls `done` every few milliseconds until it holds or `limit` passes.
template <class Fn>
bool WaitFor(Fn done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// What the handlers of one listener have seen and done; shared by all of them.
struct HandlerState {
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> callsStarted{0};
  std::atomic<int> callsEnded{0};
  std::atomic<long long> rowsProduced{0};
  std::atomic<bool> rowsRefused{false};  // a DatasetWriter call answered false
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;  // guarded by mutex: "Block" calls return
  std::vector<PeerInfo> peers;  // guarded by mutex

  void Release() {
    std::lock_guard lock(mutex);
    release = true;
    released.notify_all();
  }
};

// Methods: Echo (the params back), Peer (who is calling), Block (waits for
// Release, at most 30 s), Rows [count, text width] (a dataset), Endless [width]
// (rows until the writer refuses, at most 10 million), Throw; anything else is
// kMethodNotFound.
class TestHandler final : public ConnectionHandler {
 public:
  TestHandler(std::shared_ptr<HandlerState> state, PeerInfo peer) : state_(std::move(state)), peer_(std::move(peer)) {
    ++state_->created;
    std::lock_guard lock(state_->mutex);
    state_->peers.push_back(peer_);
  }
  ~TestHandler() override { ++state_->destroyed; }

  CallResult Call(const std::string& method, const json& params, DatasetWriter& dataset) override {
    ++state_->callsStarted;
    CallResult result = Run(method, params, dataset);
    ++state_->callsEnded;
    return result;
  }

 private:
  CallResult Run(const std::string& method, const json& params, DatasetWriter& dataset) {
    CallResult result;
    if (method == "Echo") {
      result.result = params;
    } else if (method == "Peer") {
      result.result = {{"address", peer_.address}, {"local", peer_.local}};
    } else if (method == "Block") {
      std::unique_lock lock(state_->mutex);
      state_->released.wait_for(lock, 30s, [&] { return state_->release; });
      result.result = "released";
    } else if (method == "Rows" || method == "Endless") {
      const bool endless = method == "Endless";
      const long long count = endless ? 10'000'000 : params.at(0).get<long long>();
      const size_t width = params.at(endless ? 0 : 1).get<size_t>();
      if (!dataset.Header(json::array({{{"name", "N"}, {"kind", "integer"}, {"size", 0}, {"label", "Number"}},
                                       {{"name", "Text"}, {"kind", "string"}, {"size", width}, {"label", ""}}}))) {
        state_->rowsRefused = true;
        return CallResult::Error(wire::kInternalError, "gone");
      }
      const std::string text(width, 'r');
      for (long long first = 0; first < count; first += 1000) {
        json rows = json::array();
        for (long long i = first; i < std::min(count, first + 1000); ++i) rows.push_back(json::array({i, text}));
        if (!dataset.Rows(std::move(rows))) {
          state_->rowsRefused = true;
          return CallResult::Error(wire::kInternalError, "gone");
        }
        state_->rowsProduced = std::min(count, first + 1000);
      }
      result.result = json::object({{"source", "test"}});
    } else if (method == "Throw") {
      throw std::runtime_error("thrown on purpose");
    } else {
      return CallResult::Error(wire::kMethodNotFound, "Method not found: " + method);
    }
    return result;
  }

  std::shared_ptr<HandlerState> state_;
  PeerInfo peer_;
};

// A listener on a free loopback port and a local socket in a temp directory,
// with short time bounds; its identity is made at construction.
class TestServer {
 public:
  explicit TestServer(std::string tcpAddress = "127.0.0.1") : dir_("remote") {
    std::string error;
    auto identity = LoadOrCreateTlsIdentity(dir_ / "vpas.crt", dir_ / "vpas.key", error);
    if (!identity) throw std::runtime_error(error);
    identity_ = *identity;
    options.tcpAddress = std::move(tcpAddress);
    options.tcpPort = 0;
    options.certificatePem = identity_.certificatePem;
    options.keyPem = identity_.keyPem;
    options.unixSocketPath = SocketPath();
    options.stallTimeout = 10s;  // tests of stalls shorten it
    options.callTimeout = 5s;
    options.stopWait = 2s;
  }
  ~TestServer() {
    // threads left in a handler must be gone before the state they use
    state->Release();
    if (listener_) listener_->Stop();
    WaitFor([&] { return state->destroyed.load() == state->created.load(); });
  }

  // Starts the listener with `options`; false with the error in `lastError`.
  bool Start() {
    std::shared_ptr<HandlerState> shared = state;
    listener_ = std::make_unique<RemoteListener>(
        options, [shared](const PeerInfo& peer) { return std::make_unique<TestHandler>(shared, peer); },
        [this](const std::string& line) {
          std::lock_guard lock(logMutex_);
          log_.push_back(line);
        });
    return listener_->Start(lastError);
  }

  RemoteListener& listener() { return *listener_; }
  int Port() const { return listener_->TcpPort(); }
  std::string SocketPath() const { return dir_ / "vpas.sock"; }
  const TlsIdentity& identity() const { return identity_; }
  const vpas::testing::TempDir& dir() const { return dir_; }
  std::vector<std::string> Log() {
    std::lock_guard lock(logMutex_);
    return log_;
  }
  bool LogHas(const std::string& text) {
    for (const std::string& line : Log()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  RemoteListenerOptions options;
  std::shared_ptr<HandlerState> state = std::make_shared<HandlerState>();
  std::string lastError;

 private:
  vpas::testing::TempDir dir_;
  TlsIdentity identity_;
  std::unique_ptr<RemoteListener> listener_;
  std::mutex logMutex_;
  std::vector<std::string> log_;  // guarded by logMutex_
};

// A plain socket for peers that misbehave below the WebSocket layer.
class RawSocket {
 public:
  static RawSocket Local(const std::string& path) {
    RawSocket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(s.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) s.Close();
    return s;
  }
  static RawSocket Tcp(int port) {
    RawSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(s.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) s.Close();
    return s;
  }
  RawSocket(RawSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ~RawSocket() { Close(); }

  bool Open() const { return fd_ >= 0; }
  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Sends one byte at a time with a short pause, so each reaches the server on its own.
  bool Trickle(const std::string& bytes) {
    for (const char c : bytes) {
      if (!Send(std::string(1, c))) return false;
      std::this_thread::sleep_for(200us);
    }
    return true;
  }
  // Reads what arrives within `limit`; stops early once `enough` bytes are in.
  std::string Receive(size_t enough, std::chrono::milliseconds limit = 5s) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < enough) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Readable(left)) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
  // Whether the server closes the connection within `limit` (whatever it sends first is dropped).
  bool ClosedByServer(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Readable(left)) return false;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
  }

 private:
  explicit RawSocket(int fd) : fd_(fd) {}
  bool Readable(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// Reads until a whole text frame from the server is in (see FirstServerText)
// or `limit` passes; returns its payload, empty when none came.
inline std::string ReceiveServerText(RawSocket& socket, std::chrono::milliseconds limit = 5s);

// The bytes of a WebSocket upgrade request for the local socket.
inline std::string UpgradeRequest() {
  return "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A client frame (masked, final) with `opcode` (1 text, 2 binary) carrying `payload`.
inline std::string ClientFrame(const std::string& payload, int opcode = 1) {
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  const size_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(mask, 4);
  for (size_t i = 0; i < n; ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

// The payload of the first text frame in `bytes` (an unmasked server frame
// after the HTTP response, if any); empty when none is complete.
inline std::string FirstServerText(const std::string& bytes) {
  size_t at = bytes.find("\r\n\r\n");
  at = at == std::string::npos ? 0 : at + 4;
  if (bytes.size() < at + 2 || (static_cast<unsigned char>(bytes[at]) & 0x0F) != 1) return {};
  size_t length = static_cast<unsigned char>(bytes[at + 1]) & 0x7F;
  size_t header = 2;
  if (length == 126) {
    if (bytes.size() < at + 4) return {};
    length = (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
    header = 4;
  }
  if (bytes.size() < at + header + length) return {};
  return bytes.substr(at + header, length);
}

inline std::string ReceiveServerText(RawSocket& socket, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string bytes;
  std::string text;
  while (text.empty() && std::chrono::steady_clock::now() < deadline) {
    bytes += socket.Receive(1, 100ms);
    text = FirstServerText(bytes);
  }
  return text;
}

}  // namespace vpas::remote::testing
