// A fake printing device on a loopback port for the PJL tests: a listener at a free port and a device that answers requests.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vpas::monitor::testing {

using namespace std::chrono_literals;

// A TCP listener on 127.0.0.1 at a free port.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  int32_t port() const { return port_; }
  // True when a connection waits to be accepted within `wait`.
  bool Pending(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  }

 private:
  int fd_ = -1;
  int32_t port_ = 0;
};

// A fake printing device: serves `connections` connections one after the
// other. Each time it reads the request until the client pauses, sends the
// reply pieces (if any) with a short pause between them, then reads on until
// the client closes; without pieces it stays silent, or hangs up at once when
// told to. Everything it received is kept per connection, and
// whether a second client was already waiting while one was being served.
class FakeDevice {
 public:
  explicit FakeDevice(std::vector<std::string> replyPieces, int connections = 1, bool hangUpSilently = false)
      : pieces_(std::move(replyPieces)),
        hangUp_(hangUpSilently),
        thread_([this, connections] { Serve(connections); }) {}
  ~FakeDevice() { Join(); }

  int32_t port() const { return listener_.port(); }
  // Waits for the device to finish (bounded by its own time-outs).
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<std::string>& received() const { return received_; }
  bool overlapped() const { return overlapped_; }

 private:
  void Serve(int connections) {
    for (int i = 0; i < connections; ++i) {
      if (!listener_.Pending(10s)) return;
      const int client = ::accept(listener_.fd(), nullptr, nullptr);
      if (client < 0) return;
      received_.push_back(ServeOne(client));
      ::close(client);
    }
  }

  std::string ServeOne(int client) {
    std::string data;
    bool replied = false;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      // a second client waiting while this one is still connected
      if (listener_.Pending(0ms) && !PeerClosed(client)) overlapped_ = true;
      pollfd p{client, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready == 1) {
        char buffer[4096];
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
        continue;
      }
      // the client paused after its request: answer once
      if (!data.empty() && !replied) {
        replied = true;
        if (pieces_.empty() && hangUp_) break;
        for (size_t i = 0; i < pieces_.size(); ++i) {
          if (i > 0) std::this_thread::sleep_for(20ms);
          ::send(client, pieces_[i].data(), pieces_[i].size(), MSG_NOSIGNAL);
        }
      }
    }
    return data;
  }

  static bool PeerClosed(int client) {
    pollfd p{client, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  const std::vector<std::string> pieces_;
  const bool hangUp_;
  Listener listener_;
  std::vector<std::string> received_;
  bool overlapped_ = false;
  std::thread thread_;
};

}  // namespace vpas::monitor::testing
