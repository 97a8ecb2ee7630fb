// The console listener's connections on Beast: handshakes, frame reads and writes, time bounds, and the threads that run the calls.
//
// Design note. A connection has two halves. The I/O half (WsConnection) lives
// on the I/O thread and owns the socket, the WebSocket stream, its timers and
// the frames waiting to be written. The call half is the connection's thread:
// it makes the handler, takes requests one at a time and produces answers and
// dataset chunks. They meet in a Channel: requests go to the thread through a
// queue (reading pauses while the queued bytes exceed a frame's bound, a peer
// that queues too many requests is closed); the thread's output goes to the
// I/O half by posts to the I/O thread, and the thread waits while more than a
// few chunks are still unwritten. The thread holds only the Channel, never the
// I/O half, so a handler stuck past the stop cannot touch a socket or an
// io_context that is gone: once the Channel is closed nothing is posted any
// more, and the I/O half closes it whenever it ends.
//
// Time bounds, all on the I/O half: the TLS and WebSocket handshakes must end
// within the stall timeout from the accept; a message must be complete within
// it from its first payload byte; each frame we send must be taken within it;
// a call must end within the call timeout, or its peer is answered
// kCallTimedOut and closed. An idle connection has no deadline.
#include "server/remote/ws_connection.h"

#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <thread>

namespace vpas::remote::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = size_t{64} << 10;
// Unwritten output of a connection before its thread waits: a few chunks,
// enough to keep the socket busy while the next chunk is made.
constexpr size_t kMaxUnsentBytes = 4 * wire::kMaxChunkBytes;
constexpr std::chrono::milliseconds kStopGrace = std::chrono::seconds(2);

std::string SecondsText(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

// A frame from the peer on its way to the connection's thread.
struct Incoming {
  std::string text;
  bool binary = false;
};

// What the connection's thread hands to the I/O half; called on the I/O thread.
class ConnectionEvents {
 public:
  virtual ~ConnectionEvents() = default;
  virtual void WorkerFrame(std::string frame) = 0;
  virtual void CallStarted(uint64_t call, json id, std::string method) = 0;
  virtual void CallEnded(uint64_t call, std::string answer) = 0;
  // Writes `frame` (when not empty), logs `cause` and closes the connection.
  virtual void WorkerFailed(std::string frame, std::string cause) = 0;
  virtual void ResumeReading() = 0;
};

// The meeting point of a connection's two halves; see the design note.
class Channel {
 public:
  enum class Added { kGoOn, kPause, kFlood };

  Channel(asio::io_context::executor_type executor, std::weak_ptr<ConnectionEvents> events, size_t maxQueued,
          size_t pauseBytes)
      : executor_(executor), events_(std::move(events)), maxQueued_(maxQueued), pauseBytes_(pauseBytes) {}

  // I/O thread: queues a request. kPause: read no more until ResumeReading;
  // kFlood: the queue was full, the frame was dropped.
  Added Add(Incoming frame) {
    std::lock_guard lock(mutex_);
    if (closed_) return Added::kPause;
    if (queue_.size() >= maxQueued_) return Added::kFlood;
    queuedBytes_ += frame.text.size();
    queue_.push_back(std::move(frame));
    changed_.notify_all();
    if (queuedBytes_ >= pauseBytes_) {
      readPaused_ = true;
      return Added::kPause;
    }
    return Added::kGoOn;
  }
  // I/O thread: `bytes` of the thread's output have been written.
  void Written(size_t bytes) {
    std::lock_guard lock(mutex_);
    unsent_ -= std::min(bytes, unsent_);
    changed_.notify_all();
  }
  // Any thread: nothing more goes either way.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    changed_.notify_all();
  }

  // Connection thread: the next request; false once the channel is closed.
  bool Next(Incoming& frame) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return false;
    frame = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= frame.text.size();
    if (readPaused_ && queuedBytes_ < pauseBytes_) {
      readPaused_ = false;
      Post([](ConnectionEvents& events) { events.ResumeReading(); });
    }
    return true;
  }
  // Connection thread: sends a frame once the unwritten output is below its
  // bound; false when the channel is closed.
  bool Send(std::string frame) {
    std::unique_lock lock(mutex_);
    if (!WaitForRoom(lock)) return false;
    unsent_ += frame.size();
    Post([frame = std::move(frame)](ConnectionEvents& events) mutable { events.WorkerFrame(std::move(frame)); });
    return true;
  }
  bool StartCall(uint64_t call, const json& id, const std::string& method) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    Post([call, id, method](ConnectionEvents& events) { events.CallStarted(call, id, method); });
    return true;
  }
  bool EndCall(uint64_t call, std::string answer) {
    std::unique_lock lock(mutex_);
    if (!WaitForRoom(lock)) return false;
    unsent_ += answer.size();
    Post([call, answer = std::move(answer)](ConnectionEvents& events) mutable {
      events.CallEnded(call, std::move(answer));
    });
    return true;
  }
  // Connection thread: ends the connection for cause, after `frame` when it is not empty.
  void Fail(std::string frame, std::string cause) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    Post([frame = std::move(frame), cause = std::move(cause)](ConnectionEvents& events) mutable {
      events.WorkerFailed(std::move(frame), std::move(cause));
    });
    closed_ = true;
    queue_.clear();
  }

 private:
  bool WaitForRoom(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [&] { return closed_ || unsent_ < kMaxUnsentBytes; });
    return !closed_;
  }
  // Called with mutex_ held and the channel open, so nothing is posted once
  // the I/O half has closed it (the io_context may be gone by then).
  template <class Event>
  void Post(Event&& event) {
    asio::post(executor_, [events = events_, event = std::forward<Event>(event)]() mutable {
      if (auto target = events.lock()) event(*target);
    });
  }

  const asio::io_context::executor_type executor_;
  const std::weak_ptr<ConnectionEvents> events_;
  const size_t maxQueued_;
  const size_t pauseBytes_;
  std::mutex mutex_;
  std::condition_variable changed_;  // queue, unsent_ or closed_ changed; only the connection thread waits
  std::deque<Incoming> queue_;       // guarded by mutex_
  size_t queuedBytes_ = 0;           // guarded by mutex_
  size_t unsent_ = 0;                // guarded by mutex_
  bool readPaused_ = false;          // guarded by mutex_
  bool closed_ = false;              // guarded by mutex_
};

// The dataset writer of one call; rows gather into chunks across Rows calls.
class StreamWriter final : public DatasetWriter {
 public:
  StreamWriter(Channel& channel, const json& call) : channel_(channel), call_(call), chunker_(call) {}

  bool Header(json fields) override {
    if (headerSent_) return !gone_;
    headerSent_ = true;
    return Send(wire::EncodeDatasetHeader(call_, fields));
  }

  bool Rows(json rows) override {
    if (!headerSent_ && !Header(json::array())) return false;
    if (gone_ || !rows.is_array()) return !gone_;
    for (const json& row : rows) {
      if (auto frame = chunker_.Add(row)) {
        if (!Send(std::move(*frame))) return false;
      }
    }
    return true;
  }

  // The call's final frame: after a header, the last chunk goes first and a
  // success carries the number of rows.
  std::string Answer(const json& id, const CallResult& result) {
    if (!headerSent_ || !result.ok()) return wire::EncodeAnswer(id, result);
    if (auto frame = chunker_.Finish()) Send(std::move(*frame));
    json out = result.result.is_object() ? result.result : json::object();
    out["rows"] = chunker_.TotalRows();
    return wire::EncodeResult(id, out);
  }

 private:
  bool Send(std::string frame) {
    if (!gone_ && !channel_.Send(std::move(frame))) gone_ = true;
    return !gone_;
  }

  Channel& channel_;
  const json& call_;
  wire::RowChunker chunker_;
  bool headerSent_ = false;
  bool gone_ = false;
};

void Serve(Channel& channel, ConnectionHandler& handler) {
  uint64_t calls = 0;
  Incoming frame;
  while (channel.Next(frame)) {
    if (frame.binary) {
      channel.Fail(wire::EncodeError(nullptr, wire::kInvalidRequest, "Invalid Request: binary frames are not accepted"),
                   "sent a binary frame");
      return;
    }
    wire::ParsedRequest request = wire::ParseRequest(frame.text);
    frame.text = std::string();
    if (request.errorCode != 0) {
      channel.Fail(wire::EncodeError(request.id, request.errorCode, request.errorMessage),
                   "sent an invalid request (" + request.errorMessage + ")");
      return;
    }
    if (request.notification) continue;
    const uint64_t call = ++calls;
    if (!channel.StartCall(call, request.id, request.method)) return;
    StreamWriter writer(channel, request.id);
    CallResult result;
    try {
      result = handler.Call(request.method, request.params, writer);
    } catch (const std::exception& e) {
      result = CallResult::Error(wire::kInternalError, std::string("Internal error: ") + e.what());
    } catch (...) {
      result = CallResult::Error(wire::kInternalError, "Internal error");
    }
    if (!channel.EndCall(call, writer.Answer(request.id, result))) return;
  }
}

// The connection's handler lives and dies here; everything the connection
// held on this thread is gone when it returns.
void ServeConnection(std::shared_ptr<Channel> channel, HandlerFactory factory, PeerInfo peer) {
  try {
    std::unique_ptr<ConnectionHandler> handler = factory ? factory(peer) : nullptr;
    if (handler) {
      Serve(*channel, *handler);
    } else {
      channel->Fail({}, "no handler could be made for it");
    }
  } catch (const std::exception& e) {
    channel->Fail({}, std::string("its handler failed: ") + e.what());
  } catch (...) {
    channel->Fail({}, "its handler failed");
  }
}

// The body of a connection's thread. Leaving the group is its last act, so a
// stop that waited for the group finds nothing of the connection left.
void RunConnectionThread(std::shared_ptr<Channel> channel, HandlerFactory factory, PeerInfo peer,
                         std::shared_ptr<WorkerGroup> workers) {
  ::pthread_setname_np(::pthread_self(), "remote-conn");
  ServeConnection(std::move(channel), std::move(factory), std::move(peer));
  workers->Leave();
}

// A timer that fires once per arming; disarming makes a firing already on
// its way a no-op.
struct Deadline {
  explicit Deadline(asio::io_context& io) : timer(io) {}
  void Cancel() {
    ++generation;
    armed = false;
    timer.cancel();
  }
  asio::steady_timer timer;
  uint64_t generation = 0;
  bool armed = false;
};

template <class Ws, bool kTls>
class WsConnection final : public Connection,
                           public ConnectionEvents,
                           public std::enable_shared_from_this<WsConnection<Ws, kTls>> {
 public:
  template <class... StreamArgs>
  WsConnection(ListenerContext& context, PeerInfo peer, StreamArgs&&... streamArgs)
      : context_(context),
        options_(context.options),
        ws_(std::forward<StreamArgs>(streamArgs)...),
        peer_(std::move(peer)),
        readDeadline_(context.io),
        writeDeadline_(context.io),
        callDeadline_(context.io) {}

  ~WsConnection() override {
    if (channel_) channel_->Close();
  }

  void Start() override {
    handshakeKey_ = ++context_.accepted;
    context_.handshakes[handshakeKey_] = this->weak_from_this();
    place_ = Place::kHandshake;
    context_.CountChanged();
    context_.connections[this] = this->weak_from_this();
    Configure();
    Arm(readDeadline_, options_.stallTimeout,
        [this] { Fail("did not finish its handshakes within " + SecondsText(options_.stallTimeout)); });
    if constexpr (kTls) {
      ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                       [self = this->shared_from_this()](beast::error_code ec) {
                                         if (self->state_ != State::kHandshake) return;
                                         if (ec) {
                                           self->Fail("TLS handshake failed: " + ec.message());
                                           return;
                                         }
                                         self->AcceptWebSocket();
                                       });
    } else {
      AcceptWebSocket();
    }
  }

  void Evict() override {
    if (state_ == State::kHandshake) Fail("was still in its handshakes when a newer connection needed its place");
  }

  void Shutdown() override {
    const auto grace = std::min(options_.stallTimeout, kStopGrace);
    switch (state_) {
      case State::kHandshake:
        Finish();
        break;
      case State::kOpen:
        // what was not yet written is dropped; a call still running learns why it ends
        outbox_.erase(writing_ ? outbox_.begin() + 1 : outbox_.begin(), outbox_.end());
        if (currentCall_ != 0) {
          Queue(wire::EncodeError(currentCallId_, wire::kServerBusy, "The server is stopping"), false);
        }
        CloseGracefully(websocket::close_code::going_away, "server stopping", grace);
        break;
      case State::kClosing:
        if (!readDeadline_.armed || readDeadline_.timer.expiry() > Clock::now() + grace) {
          Arm(readDeadline_, grace, [this] { Finish(); });
        }
        break;
      case State::kDone:
        break;
    }
  }

  void Abandon() override {
    if (channel_) channel_->Close();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  // ConnectionEvents
  void WorkerFrame(std::string frame) override {
    if (state_ == State::kOpen) Queue(std::move(frame), true);
  }

  void CallStarted(uint64_t call, json id, std::string method) override {
    if (state_ != State::kOpen) return;
    currentCall_ = call;
    currentCallId_ = id;
    Arm(callDeadline_, options_.callTimeout, [this, call, id = std::move(id), method = std::move(method)] {
      if (state_ != State::kOpen || currentCall_ != call) return;
      const std::string limit = SecondsText(options_.callTimeout);
      Log("the call " + method + " did not finish within " + limit);
      Queue(wire::EncodeError(id, wire::kCallTimedOut, "Call timed out: " + method + " did not finish within " + limit),
            false);
      CloseGracefully(websocket::close_code::internal_error, "call timed out", options_.stallTimeout);
    });
  }

  void CallEnded(uint64_t call, std::string answer) override {
    if (state_ != State::kOpen) return;
    if (currentCall_ == call) {
      currentCall_ = 0;
      callDeadline_.Cancel();
    }
    Queue(std::move(answer), true);
  }

  void WorkerFailed(std::string frame, std::string cause) override {
    if (state_ != State::kOpen) return;
    Log(cause);
    if (!frame.empty()) Queue(std::move(frame), false);
    CloseGracefully(websocket::close_code::policy_error, "closed for cause", options_.stallTimeout);
  }

  void ResumeReading() override { Read(); }

 private:
  enum class State { kHandshake, kOpen, kClosing, kDone };
  // what the connection counts as in its listener
  enum class Place { kNone, kHandshake, kLive, kRefusing };
  struct Outgoing {
    std::string text;
    bool fromThread;  // counted in the channel's unwritten output
  };

  void Configure() {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options_.stallTimeout;  // also bounds the closing handshake
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(beast::http::field::server, "vpas"); }));
    ws_.read_message_max(options_.maxFrameBytes);
    ws_.auto_fragment(false);
    ws_.text(true);
  }

  template <class Fn>
  void Arm(Deadline& deadline, std::chrono::milliseconds after, Fn onExpiry) {
    const uint64_t generation = ++deadline.generation;
    deadline.armed = true;
    deadline.timer.expires_after(after);
    deadline.timer.async_wait([self = this->shared_from_this(), &deadline, generation,
                               onExpiry = std::move(onExpiry)](beast::error_code ec) mutable {
      if (ec || generation != deadline.generation || self->state_ == State::kDone) return;
      deadline.armed = false;
      onExpiry();
    });
  }

  void AcceptWebSocket() {
    ws_.async_accept([self = this->shared_from_this()](beast::error_code ec) { self->OnAccepted(ec); });
  }

  void OnAccepted(beast::error_code ec) {
    if (state_ != State::kHandshake) return;
    if (ec) {
      Fail("WebSocket handshake failed: " + ec.message());
      return;
    }
    readDeadline_.Cancel();
    LeaveHandshakes();
    state_ = State::kOpen;
    if (context_.live < options_.maxConnections) {
      Take(Place::kLive);
      if (StartThread()) Read();
      return;
    }
    const std::string limit = std::to_string(options_.maxConnections);
    context_.log(Who() + " refused: too many connections (" + limit + ")");
    if (context_.refusing >= kMaxRefusing) {
      Finish();
      return;
    }
    Take(Place::kRefusing);
    Queue(wire::EncodeError(nullptr, wire::kServerBusy, "Too many connections: the server takes " + limit), false);
    CloseGracefully(websocket::close_code::try_again_later, "too many connections", options_.stallTimeout);
  }

  void Take(Place place) {
    place_ = place;
    ++(place == Place::kLive ? context_.live : context_.refusing);
    context_.CountChanged();
  }

  void LeaveHandshakes() {
    if (place_ != Place::kHandshake) return;
    context_.handshakes.erase(handshakeKey_);
    place_ = Place::kNone;
    context_.CountChanged();
  }

  bool StartThread() {
    channel_ = std::make_shared<Channel>(context_.io.get_executor(),
                                         std::weak_ptr<ConnectionEvents>(this->weak_from_this()),
                                         options_.maxQueuedRequests, options_.maxFrameBytes);
    std::shared_ptr<WorkerGroup> workers = context_.workers;
    workers->Enter();
    try {
      std::thread(RunConnectionThread, channel_, context_.factory, peer_, workers).detach();
    } catch (const std::exception& e) {
      workers->Leave();
      Fail(std::string("no thread could be started for it: ") + e.what());
      return false;
    }
    return true;
  }

  void Read() {
    if (reading_ || state_ != State::kOpen) return;
    reading_ = true;
    ws_.async_read_some(readBuffer_, kReadChunk,
                        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    reading_ = false;
    // while closing, Beast's close reads the rest itself
    if (state_ != State::kOpen) return;
    if (ec) {
      OnReadFailed(ec);
      return;
    }
    if (!ws_.is_message_done()) {
      if (!readDeadline_.armed) {
        Arm(readDeadline_, options_.stallTimeout,
            [this] { Fail("did not finish a message within " + SecondsText(options_.stallTimeout)); });
      }
      Read();
      return;
    }
    readDeadline_.Cancel();
    Incoming frame{beast::buffers_to_string(readBuffer_.data()), ws_.got_binary()};
    readBuffer_.clear();
    if (readBuffer_.capacity() > kReadChunk) readBuffer_.shrink_to_fit();
    switch (channel_->Add(std::move(frame))) {
      case Channel::Added::kGoOn:
        Read();
        break;
      case Channel::Added::kPause:
        break;
      case Channel::Added::kFlood:
        Fail("sent more than " + std::to_string(options_.maxQueuedRequests) +
             " requests without waiting for their answers");
        break;
    }
  }

  void OnReadFailed(beast::error_code ec) {
    if (ec == websocket::error::message_too_big) {
      Fail("sent a message over " + std::to_string(options_.maxFrameBytes) + " bytes");
    } else if (ec == websocket::condition::protocol_violation) {
      Fail("broke the WebSocket protocol: " + ec.message());
    } else {
      // a close frame, or the peer went away: nothing to report
      Finish();
    }
  }

  void Queue(std::string frame, bool fromThread) {
    outbox_.push_back({std::move(frame), fromThread});
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    if (outbox_.empty()) {
      if (state_ == State::kClosing && !closeSent_) SendClose();
      return;
    }
    writing_ = true;
    Arm(writeDeadline_, options_.stallTimeout,
        [this] { Fail("did not read its answers within " + SecondsText(options_.stallTimeout)); });
    ws_.async_write(asio::buffer(outbox_.front().text),
                    [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnWritten(ec); });
  }

  void OnWritten(beast::error_code ec) {
    writing_ = false;
    writeDeadline_.Cancel();
    if (state_ == State::kDone) return;
    const Outgoing written = std::move(outbox_.front());
    outbox_.pop_front();
    if (written.fromThread && channel_) channel_->Written(written.text.size());
    if (ec) {
      Finish();
      return;
    }
    WriteNext();
  }

  // Stops taking requests and output from the thread, writes what is queued,
  // then the WebSocket close; the socket is closed after `grace` at the latest.
  void CloseGracefully(websocket::close_code code, const char* reason, std::chrono::milliseconds grace) {
    if (state_ == State::kDone) return;
    if (state_ != State::kClosing) {
      state_ = State::kClosing;
      closeReason_ = websocket::close_reason(code, reason);
      if (channel_) channel_->Close();
      callDeadline_.Cancel();
    }
    Arm(readDeadline_, grace, [this] { Finish(); });
    if (!writing_ && !closeSent_) SendClose();
  }

  void SendClose() {
    closeSent_ = true;
    ws_.async_close(closeReason_, [self = this->shared_from_this()](beast::error_code) { self->Finish(); });
  }

  void Log(const std::string& cause) { context_.log(Who() + " closed: " + cause); }
  std::string Who() const {
    return peer_.local ? "Console connection on the local socket" : "Console connection from " + peer_.address;
  }

  void Fail(const std::string& cause) {
    Log(cause);
    Finish();
  }

  // Closes the socket and gives the slot back; every operation still pending
  // ends with an error and finds the connection done.
  void Finish() {
    if (state_ == State::kDone) return;
    state_ = State::kDone;
    readDeadline_.Cancel();
    writeDeadline_.Cancel();
    callDeadline_.Cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    if (channel_) channel_->Close();
    context_.connections.erase(this);
    LeaveHandshakes();
    if (place_ == Place::kLive) --context_.live;
    if (place_ == Place::kRefusing) --context_.refusing;
    place_ = Place::kNone;
    context_.CountChanged();
  }

  ListenerContext& context_;
  const RemoteListenerOptions& options_;
  Ws ws_;
  const PeerInfo peer_;
  State state_ = State::kHandshake;
  Place place_ = Place::kNone;
  std::uint64_t handshakeKey_ = 0;
  Deadline readDeadline_;  // handshakes, a message under way, the close
  Deadline writeDeadline_;
  Deadline callDeadline_;
  beast::flat_buffer readBuffer_;
  bool reading_ = false;
  std::deque<Outgoing> outbox_;
  bool writing_ = false;
  bool closeSent_ = false;
  websocket::close_reason closeReason_;
  std::shared_ptr<Channel> channel_;
  uint64_t currentCall_ = 0;  // the call running on the thread, 0 when none
  json currentCallId_;
};

using TlsWebSocket = websocket::stream<beast::ssl_stream<tcp::socket>>;
using LocalWebSocket = websocket::stream<local::socket>;

}  // namespace

void WorkerGroup::Enter() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void WorkerGroup::Leave() {
  std::lock_guard lock(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

bool WorkerGroup::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [&] { return running_ == 0; });
}

std::size_t WorkerGroup::Running() {
  std::lock_guard lock(mutex_);
  return running_;
}

void LogLimiter::operator()(const std::string& line) {
  if (!log_) return;
  const auto now = Clock::now();
  if (now - windowStart_ >= std::chrono::seconds(10)) {
    if (suppressed_ > 0) {
      log_(std::to_string(suppressed_) + " more console connection messages were left out of the log");
    }
    windowStart_ = now;
    lines_ = 0;
    suppressed_ = 0;
  }
  if (lines_ < kLogBurst) {
    ++lines_;
    log_(line);
  } else {
    ++suppressed_;
  }
}

std::shared_ptr<Connection> MakeTlsConnection(ListenerContext& context, tcp::socket socket, PeerInfo peer) {
  return std::make_shared<WsConnection<TlsWebSocket, true>>(context, std::move(peer), std::move(socket),
                                                            *context.tls);
}

std::shared_ptr<Connection> MakeLocalConnection(ListenerContext& context, local::socket socket) {
  return std::make_shared<WsConnection<LocalWebSocket, false>>(context, PeerInfo{"unix", true}, std::move(socket));
}

}  // namespace vpas::remote::detail
