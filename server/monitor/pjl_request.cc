// PJL requests: the command table and one bounded TCP exchange on a private io_context.
#include "server/monitor/pjl_request.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "server/monitor/device_status.h"

namespace vpas::monitor {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Each request is wrapped between two PJL universal exit language sequences.
constexpr std::string_view kPjlEcho = "\033%-12345X@PJL\r\n@PJL ECHO This is echo\r\n\033%-12345X";
constexpr std::string_view kPjlPageCount = "\033%-12345X@PJL\r\n@PJL INFO PAGECOUNT\r\n\033%-12345X";
constexpr std::string_view kPjlStatus = "\033%-12345X@PJL\r\n@PJL USTATUS DEVICE\r\n\033%-12345X";
constexpr std::string_view kPjlStatusOn = "\033%-12345X@PJL\r\n@PJL USTATUS DEVICE=ON\r\n\033%-12345X";
constexpr std::string_view kPjlVariables = "\033%-12345X@PJL\r\n@PJL INFO VARIABLES\r\n\033%-12345X";
constexpr int32_t kDefaultPjlPort = 9100;
// The size of one read from the socket, which is also the most a single read can append.
constexpr size_t kPieceBytes = 7000;

// A function-local static is created once, safely across threads; one lock serves the whole
// process.
std::mutex& PjlLock() {
  static std::mutex lock;
  return lock;
}

// The device's endpoints: the host as an address, else what the resolver
// gives (a blocking look-up, bounded by the system resolver).
std::vector<tcp::endpoint> Endpoints(asio::io_context& io, const std::string& host, uint16_t port) {
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  // A literal address skips the resolver entirely.
  if (!ec) return {tcp::endpoint(address, port)};
  std::vector<tcp::endpoint> endpoints;
  tcp::resolver resolver(io);
  const auto results = resolver.resolve(host, std::to_string(port), ec);
  // A failed look-up gives no endpoints, and Exchange then returns an empty reply.
  if (ec) return endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

std::string Exchange(const std::string& host, uint16_t port, std::string_view bytes, const PjlTimings& timings) {
  // Every exchange gets its own single-threaded io_context, so nothing is shared between calls
  // except the lock.
  asio::io_context io(1);
  const std::vector<tcp::endpoint> endpoints = Endpoints(io, host, port);
  if (endpoints.empty()) return {};
  tcp::socket socket(io);
  asio::steady_timer deadline(io);

  // Connect, or give up when the connect wait is over.
  bool connected = false;
  // The connect and the deadline race each other: a finished connect cancels the timer, and an
  // expired timer closes the socket, which aborts the connect with an error.
  asio::async_connect(socket, endpoints, [&](const error_code& ec, const tcp::endpoint&) {
    connected = !ec;
    deadline.cancel();
  });
  deadline.expires_after(timings.connect);
  deadline.async_wait([&](const error_code& ec) {
    if (ec) return;
    error_code ignored;
    socket.close(ignored);
  });
  io.run();
  // The timer may expire just as the connect succeeds and close the socket anyway, so the socket
  // being open is checked as well as `connected`.
  if (!connected || !socket.is_open()) return {};
  // run() has returned because it ran out of work; without restart, the next run() would return at
  // once.
  io.restart();

  // Send, then collect until the device has been quiet for a moment, the
  // connection ends or the reply wait is over.
  std::string reply;
  std::array<char, kPieceBytes> piece{};
  asio::steady_timer quiet(io);
  bool done = false;
  // Closing the socket makes any pending read complete with an error, and cancelling both timers
  // leaves no work, so io.run() returns.
  const auto finish = [&] {
    done = true;
    error_code ignored;
    deadline.cancel();
    quiet.cancel();
    socket.close(ignored);
  };
  deadline.expires_after(timings.reply);
  deadline.async_wait([&](const error_code& ec) {
    if (!ec) finish();
  });
  std::function<void()> readMore = [&] {
    socket.async_read_some(asio::buffer(piece), [&](const error_code& ec, size_t received) {
      // Received bytes are kept only up to kPjlMaxReplyBytes: with 100 bytes of room left and 7000
      // received, only 100 are appended. This happens before the `done` check, so data that
      // arrives during finish is still kept.
      reply.append(piece.data(), std::min(received, kPjlMaxReplyBytes - std::min(reply.size(), kPjlMaxReplyBytes)));
      if (done) return;
      if (ec || reply.size() >= kPjlMaxReplyBytes) {
        finish();
        return;
      }
      error_code availableError;
      // When nothing more is buffered, the quiet timer is re-armed; expires_after cancels the
      // previous wait, so each read restarts the quiet period.
      if (socket.available(availableError) == 0 || availableError) {
        quiet.expires_after(timings.quiet);
        quiet.async_wait([&](const error_code& quietError) {
          if (!quietError && !done) finish();
        });
      } else {
        quiet.cancel();
      }
      // A new read is always issued; a firing quiet timer or deadline closes the socket, which
      // ends this read.
      readMore();
    });
  };
  // The whole request is written before the first read is started.
  asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), [&](const error_code& ec, size_t) {
    if (done) return;
    if (ec) {
      finish();
      return;
    }
    readMore();
  });
  io.run();
  return reply;
}

}  // namespace

// Commands 1, 3, 4, 7 and 8 all send the echo request. An unknown command gives an empty view,
// which PjlRequest turns into an empty reply.
std::string_view PjlCommandText(int command) {
  switch (command) {
    case 1:
    case 3:
    case 4:
    case 7:
    case 8:
      return kPjlEcho;
    case 2:
      return kPjlPageCount;
    case 5:
      return kPjlStatus;
    case 6:
      return kPjlStatusOn;
    case 9:
      return kPjlVariables;
    default:
      return {};
  }
}

// CR, LF, tab and complete exit-language sequences are allowed, along with bytes of 0x80 and
// above. A lone ESC or any other control byte fails the check.
bool IsSafePjlText(std::string_view text) {
  for (size_t at = 0; at < text.size(); ++at) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte == '\r' || byte == '\n' || byte == '\t') continue;
    if (byte == 0x1b && text.substr(at, kPjlUel.size()) == kPjlUel) {
      // One less than the sequence length, because the loop's ++at skips the last byte.
      at += kPjlUel.size() - 1;
      continue;
    }
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

std::string PjlRequest(int command, std::string_view text, std::string_view address, int32_t pjlPort,
                       const PjlTimings& timings) {
  // Text that is not empty takes the place of the command's built-in request.
  const std::string_view bytes = text.empty() ? PjlCommandText(command) : text;
  if (bytes.empty()) return {};
  const std::optional<std::string> host = DeviceHost(address);
  if (!host) return {};
  // -1 selects port 9100; any other value must lie in 1 to 65535, so 0 gives an empty reply.
  const int32_t port = pjlPort == -1 ? kDefaultPjlPort : pjlPort;
  if (port < 1 || port > 65535) return {};
  // The lock is held for the whole resolve, connect and reply, so a slow device delays every other
  // request in the process.
  std::lock_guard lock(PjlLock());
  try {
    return Exchange(*host, static_cast<uint16_t>(port), bytes, timings);
  } catch (...) {
    // socket and resolver failures give the empty reply, whatever their kind
    return {};
  }
}

}  // namespace vpas::monitor
