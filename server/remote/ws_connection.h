// What the listener and its WebSocket connections share; internal to the remote transport, included by its .cc files only.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>

#include "server/remote/connection_handler.h"
#include "server/remote/listener.h"

namespace vpas::remote::detail {

// The connection threads still running, so that a stop can wait for them.
// Any thread.
class WorkerGroup {
 public:
  void Enter();
  void Leave();
  // True when none runs, or once the last ended before `deadline`.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);
  std::size_t Running();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;  // guarded by mutex_
};

// The listener's log with a bound on its lines: a burst of kLogBurst lines per
// ten seconds, then one line counting what was left out. I/O thread only.
class LogLimiter {
 public:
  explicit LogLimiter(RemoteListener::LogFunction log) : log_(std::move(log)) {}
  void operator()(const std::string& line);

 private:
  static constexpr int kLogBurst = 20;
  RemoteListener::LogFunction log_;
  std::chrono::steady_clock::time_point windowStart_{};
  int lines_ = 0;
  int suppressed_ = 0;
};

class Connection;

// What every connection reads from its listener, and the places it holds.
// Used on the I/O thread only, except openCount (any thread) and workers.
struct ListenerContext {
  ListenerContext(boost::asio::io_context& io, const RemoteListenerOptions& options, HandlerFactory factory,
                  RemoteListener::LogFunction log)
      : io(io), options(options), factory(std::move(factory)), log(std::move(log)) {}

  // Connections with their handshakes under way at most: a newcomer beyond
  // pushes out the oldest of them, so peers that connect and stay silent
  // cannot keep consoles out.
  std::size_t MaxHandshakes() const { return std::max<std::size_t>(options.maxConnections, 16); }
  void CountChanged() { openCount = handshakes.size() + live + refusing; }

  boost::asio::io_context& io;
  const RemoteListenerOptions& options;
  HandlerFactory factory;
  LogLimiter log;
  std::shared_ptr<WorkerGroup> workers = std::make_shared<WorkerGroup>();
  boost::asio::ssl::context* tls = nullptr;  // set when the console port is on
  bool stopping = false;
  // connections in their handshakes, oldest first
  std::map<std::uint64_t, std::weak_ptr<Connection>> handshakes;
  std::uint64_t accepted = 0;  // the key of the last connection put in `handshakes`
  std::size_t live = 0;        // open connections with a handler, at most options.maxConnections
  std::size_t refusing = 0;    // over-limit connections being told so
  std::atomic<std::size_t> openCount{0};
  // every connection not yet finished, to close them at the stop
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
};

// Over the connection limit, this many newcomers at a time are told
// kServerBusy over their finished handshake; more are closed at once.
inline constexpr std::size_t kMaxRefusing = 16;

// One accepted socket, from its handshakes to its close. I/O thread only.
class Connection {
 public:
  virtual ~Connection() = default;
  // Starts the handshakes. Once they are done the connection takes a place
  // under the connection limit, or is told kServerBusy and closed; it gives
  // the place back when it ends.
  virtual void Start() = 0;
  // Closes a connection still in its handshakes to make room for a newer one.
  virtual void Evict() = 0;
  // Closes the connection for the stop: a WebSocket close when one is open,
  // the socket after a short grace at most.
  virtual void Shutdown() = 0;
  // After the I/O thread was stopped before this connection ended: closes
  // the socket and keeps the connection's thread from posting anything more.
  // Called only once no thread runs the io_context.
  virtual void Abandon() = 0;
};

std::shared_ptr<Connection> MakeTlsConnection(ListenerContext& context, boost::asio::ip::tcp::socket socket,
                                              PeerInfo peer);
std::shared_ptr<Connection> MakeLocalConnection(ListenerContext& context,
                                                boost::asio::local::stream_protocol::socket socket);

}  // namespace vpas::remote::detail
