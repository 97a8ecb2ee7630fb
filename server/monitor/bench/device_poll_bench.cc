// Device polls of devices that never answer: the wall time of one round of N sessions polled one after the other under one DeviceLock.
//
// Usage: device_poll_bench [sessions=200]
//
// Every session's device is a loopback address (127.0.0.1, .2, ...) on one
// port where a bound UDP socket takes the requests and never answers, so each
// request runs into the real time-outs (500 ms, 2 retries), as with a device
// that is switched off; a closed port could answer with ICMP "port
// unreachable" instead, which a silent device never does.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/system_clock.h"
#include "server/monitor/device_status.h"

namespace {

using Clock = std::chrono::steady_clock;

// Silent UDP sockets on 127.0.0.1..127.0.0.count, all on one port.
struct SilentDevices {
  std::vector<int> fds;
  uint16_t port = 0;

  bool Open(int count) {
    for (int i = 1; i <= count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl((127u << 24) | static_cast<uint32_t>(i));
      address.sin_port = htons(port);
      socklen_t length = sizeof address;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return false;
      }
      port = ntohs(address.sin_port);
      fds.push_back(fd);
    }
    return true;
  }
  ~SilentDevices() {
    for (int fd : fds) ::close(fd);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int sessions = 200;
  if (argc > 1) {
    char* end = nullptr;
    const long value = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || value < 1 || value > 5000) {
      std::fprintf(stderr, "usage: %s [sessions 1..5000]\n", argv[0]);
      return 2;
    }
    sessions = static_cast<int>(value);
  }

  const int addresses = std::min(sessions, 254);
  SilentDevices devices;
  if (!devices.Open(addresses)) {
    std::fprintf(stderr, "cannot bind %d silent UDP sockets on loopback\n", addresses);
    return 1;
  }
  // the requests are read and dropped, so the sockets never fill up
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    std::vector<pollfd> fds;
    for (int fd : devices.fds) fds.push_back({fd, POLLIN, 0});
    char buffer[2048];
    while (!stop) {
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (const pollfd& p : fds) {
        if ((p.revents & POLLIN) != 0) (void)::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      }
    }
  });

  vpas::platform::SystemClock clock;
  int events = 0;
  vpas::monitor::DeviceStatusHooks hooks;
  hooks.writeSessionEvent = [&](int, int, int) { ++events; };
  vpas::monitor::DeviceStatusOptions options;
  options.port = devices.port;
  const vpas::monitor::DeviceStatus status(options, hooks, clock);
  std::mutex deviceLock;

  std::printf("device_poll_bench: %d sessions, silent devices on 127.0.0.1..127.0.0.%d port %u, time-out %d ms x 3\n",
              sessions, addresses, devices.port, 500);
  std::vector<double> polls;
  const auto roundStart = Clock::now();
  for (int i = 0; i < sessions; ++i) {
    vpas::monitor::DevicePollRequest request;
    request.portAddress = "127.0.0." + std::to_string(i % addresses + 1);
    request.deviceState = 2;
    request.printerName = "Printer" + std::to_string(i);
    request.statusText = "Ready";
    request.printerId = i;
    request.running = true;
    std::lock_guard lock(deviceLock);
    const auto start = Clock::now();
    (void)status.PollDevice(request);
    polls.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const double round = std::chrono::duration<double>(Clock::now() - roundStart).count();
  stop = true;
  drain.join();

  std::sort(polls.begin(), polls.end());
  double sum = 0;
  for (double p : polls) sum += p;
  const double mean = sum / static_cast<double>(polls.size());
  std::printf("round: %.2f s for %d polls; per poll mean %.3f s, min %.3f s, max %.3f s; events 21 written: %d\n", round,
              sessions, mean, polls.front(), polls.back(), events);
  std::printf("a round of 200 silent devices takes about %.0f s (%.1f min)\n", mean * 200, mean * 200 / 60);
  return 0;
}
