// Device polls of devices that never answer: the wall time of one round of N sessions' polls through the DevicePoller, beside one single silent poll.
//
// Usage: device_poll_bench [sessions=200]
//
// Every session's device is a loopback address (127.0.0.1, .2, ...) on one
// port where a bound UDP socket takes the requests and never answers, so each
// request runs into the real time-outs (500 ms, 2 retries), as with a device
// that is switched off; a closed port could answer with ICMP "port
// unreachable" instead, which a silent device never does. Past 254 sessions
// addresses repeat, and sessions sharing a device wait for each other.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/system_clock.h"
#include "server/monitor/device_poller.h"
#include "server/monitor/device_status.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kRoundTargetSeconds = 5.0;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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

vpas::monitor::DevicePollRequest SessionRequest(int session, int addresses) {
  vpas::monitor::DevicePollRequest request;
  request.portAddress = "127.0.0." + std::to_string(session % addresses + 1);
  request.deviceState = 2;
  request.printerName = "Printer" + std::to_string(session);
  request.statusText = "Ready";
  request.printerId = session;
  request.running = true;
  return request;
}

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
  std::atomic<int> events{0};
  vpas::monitor::DeviceStatusHooks hooks;
  hooks.writeSessionEvent = [&](int, int, int) { ++events; };
  vpas::monitor::DeviceStatusOptions options;
  options.port = devices.port;
  const vpas::monitor::DeviceStatus status(options, hooks, clock);

  std::printf("device_poll_bench: %d sessions, silent devices on 127.0.0.1..127.0.0.%d port %u, time-out %lld ms x %d\n",
              sessions, addresses, devices.port, static_cast<long long>(options.timeout.count()),
              options.retries + 1);

  // reference: one silent poll on this thread, as a session made it before
  vpas::monitor::DevicePollRequest single = SessionRequest(0, addresses);
  const auto singleStart = Clock::now();
  (void)status.PollDevice(single);
  const double reference = Seconds(Clock::now() - singleStart);
  const int eventsBefore = events.load();

  // the round: every session submits, the poller runs them, the last result ends it
  vpas::monitor::DevicePoller poller(
      [&](vpas::monitor::DevicePollRequest& request) { return status.PollDevice(request); });
  std::mutex mutex;
  std::condition_variable done;
  int finished = 0;  // guarded by mutex
  std::vector<double> latencies;  // guarded by mutex
  const auto roundStart = Clock::now();
  std::vector<std::shared_ptr<vpas::monitor::DevicePoller::Slot>> slots;
  slots.reserve(sessions);
  const auto notify = [&] {
    const double latency = Seconds(Clock::now() - roundStart);
    std::lock_guard lock(mutex);
    latencies.push_back(latency);
    if (++finished == sessions) done.notify_all();
  };
  int refused = 0;
  for (int i = 0; i < sessions; ++i) {
    slots.push_back(poller.NewSlot(notify));
    if (!poller.Submit(slots.back(), SessionRequest(i, addresses))) ++refused;
  }
  const double submitTime = Seconds(Clock::now() - roundStart);
  const size_t threadsAtSubmit = poller.ThreadCount();
  {
    std::unique_lock lock(mutex);
    // bounded: each device's line is at most ceil(sessions / addresses) polls of 1.5 s
    const auto limit = std::chrono::seconds(30 + 2 * ((sessions + addresses - 1) / addresses));
    done.wait_for(lock, limit, [&] { return finished + refused == sessions; });
  }
  const double round = Seconds(Clock::now() - roundStart);
  int down = 0;
  for (const auto& slot : slots) {
    const std::optional<vpas::monitor::DevicePollResult> result = slot->TakeResult();
    if (result && result->deviceState == 5) ++down;
  }
  poller.Stop();
  stop = true;
  drain.join();

  std::vector<double> sorted;
  {
    std::lock_guard lock(mutex);
    sorted = latencies;
  }
  std::sort(sorted.begin(), sorted.end());
  const auto at = [&](double q) {
    return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
  };
  std::printf("reference: one silent poll on the calling thread %.3f s\n", reference);
  std::printf("round: %.3f s for %d polls (%d finished, %d refused, %d down); submitting all took %.2f ms\n", round,
              sessions, static_cast<int>(sorted.size()), refused, down, submitTime * 1000);
  std::printf("result after submit: min %.3f s, median %.3f s, max %.3f s; workers %zu\n", at(0), at(0.5),
              at(1.0), threadsAtSubmit);
  std::printf("round / single poll: %.2f; one after the other it would take about %.0f s\n", round / reference,
              reference * sessions);
  std::printf("events 21 written in the round: %d\n", events.load() - eventsBefore);
  std::printf("round under %.0f s: %s\n", kRoundTargetSeconds, round < kRoundTargetSeconds ? "yes" : "NO");
  return 0;
}
