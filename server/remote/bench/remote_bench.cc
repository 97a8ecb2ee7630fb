// The console transport on loopback: calls per second and call latency over TLS beside the local socket, and the server's memory per idle connection.
//
// Usage: remote_bench [seconds per measurement=2]
//
// The listener runs in a child process with the server's 256 KiB thread
// stacks and malloc arenas, so its resident memory is the server's alone; the clients run in
// this process. The call is the cheapest there is (its parameters echoed
// back), so the figures are the transport's own cost: WebSocket framing,
// JSON, the hand-over to the connection's thread and back, and TLS on the
// console port. The local socket carries the same protocol without TLS and
// is the reference for each TLS figure.
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_stack.h"
#include "server/remote/listener.h"
#include "server/remote/tls_identity.h"
#include "shared/client/vpacs_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using vpas::client::VpacsClient;

constexpr int kManyConnections = 20;

class EchoHandler final : public vpas::remote::ConnectionHandler {
 public:
  vpas::remote::CallResult Call(const std::string&, const json& params, vpas::remote::DatasetWriter&) override {
    vpas::remote::CallResult result;
    result.result = params;
    return result;
  }
};

// The server process: listens, tells its port through `report`, and stops
// when `control` reaches its end (the parent closed it or died).
[[noreturn]] void RunServer(const vpas::remote::TlsIdentity& identity, const std::string& socketPath, int report,
                            int control) {
  // as the server's main sets them up
  vpas::platform::SetDefaultThreadStack(vpas::platform::kServerThreadStack);
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
  vpas::remote::RemoteListenerOptions options;
  options.tcpAddress = "127.0.0.1";
  options.tcpPort = 0;
  options.certificatePem = identity.certificatePem;
  options.keyPem = identity.keyPem;
  options.unixSocketPath = socketPath;
  vpas::remote::RemoteListener listener(
      options, [](const vpas::remote::PeerInfo&) { return std::make_unique<EchoHandler>(); },
      [](const std::string& line) { std::fprintf(stderr, "server: %s\n", line.c_str()); });
  std::string error;
  int port = 0;
  if (listener.Start(error)) {
    port = listener.TcpPort();
  } else {
    std::fprintf(stderr, "server: %s\n", error.c_str());
  }
  (void)!::write(report, &port, sizeof port);
  ::close(report);
  char byte;
  while (port != 0 && ::read(control, &byte, 1) > 0) {
  }
  listener.Stop();
  std::_Exit(0);
}

long ResidentKiB(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

struct Figures {
  double callsPerSecond = 0;
  double medianMicros = 0;
  double p99Micros = 0;
  long failures = 0;
};

double Percentile(std::vector<double>& samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))];
}

// Calls made back to back on every client at once for `seconds`.
Figures Measure(std::vector<std::unique_ptr<VpacsClient>>& clients, double seconds) {
  const json params = json::array({1, "two", 3.5});
  std::atomic<long> calls{0};
  std::atomic<long> failures{0};
  std::vector<std::vector<double>> latencies(clients.size());
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (size_t i = 0; i < clients.size(); ++i) {
    threads.emplace_back([&, i] {
      while (Clock::now() < end) {
        const auto before = Clock::now();
        const vpas::client::CallResult result = clients[i]->Call("Echo", params);
        latencies[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
        (result.ok() ? calls : failures)++;
        if (!result.ok() && !clients[i]->Connected()) break;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& one : latencies) all.insert(all.end(), one.begin(), one.end());
  Figures figures;
  figures.callsPerSecond = calls.load() / elapsed;
  figures.medianMicros = Percentile(all, 0.5);
  figures.p99Micros = Percentile(all, 0.99);
  figures.failures = failures.load();
  return figures;
}

enum class Via { kTls, kLocal };

std::vector<std::unique_ptr<VpacsClient>> Connect(Via via, int count, int port, const std::string& fingerprint,
                                                  const std::string& socketPath) {
  std::vector<std::unique_ptr<VpacsClient>> clients;
  for (int i = 0; i < count; ++i) {
    auto client = std::make_unique<VpacsClient>();
    std::string error;
    const bool connected = via == Via::kTls ? client->ConnectTls("127.0.0.1", port, fingerprint, error)
                                            : client->ConnectLocal(socketPath, error);
    if (!connected) {
      std::fprintf(stderr, "connect failed: %s\n", error.c_str());
      std::exit(1);
    }
    clients.push_back(std::move(client));
  }
  return clients;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2.0;
  if (argc > 1) {
    char* end = nullptr;
    seconds = std::strtod(argv[1], &end);
    if (end == argv[1] || *end != '\0' || seconds <= 0 || seconds > 600) {
      std::fprintf(stderr, "usage: %s [seconds per measurement, 0-600]\n", argv[0]);
      return 2;
    }
  }
  char pattern[] = "/tmp/vpas-remote-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = pattern;
  const std::string socketPath = dir + "/vpas.sock";
  std::string error;
  const auto identity = vpas::remote::LoadOrCreateTlsIdentity(dir + "/vpas.crt", dir + "/vpas.key", error);
  if (!identity) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }

  // the server is forked before this process has any thread
  int report[2];
  int control[2];
  if (::pipe(report) != 0 || ::pipe(control) != 0) {
    std::perror("pipe");
    return 1;
  }
  const pid_t server = ::fork();
  if (server < 0) {
    std::perror("fork");
    return 1;
  }
  if (server == 0) {
    ::close(report[0]);
    ::close(control[1]);
    RunServer(*identity, socketPath, report[1], control[0]);
  }
  ::close(report[1]);
  ::close(control[0]);
  int port = 0;
  if (::read(report[0], &port, sizeof port) != sizeof port || port == 0) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  ::close(report[0]);

  std::printf("remote_bench: echo calls on loopback, %.1f s per measurement, server pid %d\n", seconds,
              static_cast<int>(server));
  // one call each way first, so the reference holds the code and library pages every connection uses
  for (const Via via : {Via::kLocal, Via::kTls}) {
    auto warmUp = Connect(via, 1, port, identity->fingerprint, socketPath);
    (void)warmUp.front()->Call("Echo", json::array());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long idleKiB = ResidentKiB(server);
  // idle connections on the local socket first (a thread, a WebSocket), then as many over TLS beside them
  long withLocalKiB = 0;
  long withTlsKiB = 0;
  {
    auto local = Connect(Via::kLocal, kManyConnections, port, identity->fingerprint, socketPath);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    withLocalKiB = ResidentKiB(server);
    auto tls = Connect(Via::kTls, kManyConnections, port, identity->fingerprint, socketPath);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    withTlsKiB = ResidentKiB(server);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  Figures single[2];
  Figures many[2];
  for (const Via via : {Via::kTls, Via::kLocal}) {
    const int index = via == Via::kTls ? 0 : 1;
    auto one = Connect(via, 1, port, identity->fingerprint, socketPath);
    single[index] = Measure(one, seconds);
    auto twenty = Connect(via, kManyConnections, port, identity->fingerprint, socketPath);
    many[index] = Measure(twenty, seconds);
  }
  const long afterLoadKiB = ResidentKiB(server);

  std::printf("calls per second, 1 connection:    TLS %9.0f   local socket (reference) %9.0f   ratio %.2f\n",
              single[0].callsPerSecond, single[1].callsPerSecond, single[0].callsPerSecond / single[1].callsPerSecond);
  std::printf("calls per second, %d connections:  TLS %9.0f   local socket (reference) %9.0f   ratio %.2f\n",
              kManyConnections, many[0].callsPerSecond, many[1].callsPerSecond,
              many[0].callsPerSecond / many[1].callsPerSecond);
  std::printf("latency of one call, 1 connection: TLS median %.0f us, p99 %.0f us   local socket median %.0f us, p99 %.0f us\n",
              single[0].medianMicros, single[0].p99Micros, single[1].medianMicros, single[1].p99Micros);
  std::printf("latency under %d connections:      TLS median %.0f us, p99 %.0f us   local socket median %.0f us, p99 %.0f us\n",
              kManyConnections, many[0].medianMicros, many[0].p99Micros, many[1].medianMicros, many[1].p99Micros);
  std::printf("server RSS: %ld KiB listening (reference); %ld KiB with %d idle connections on the local socket "
              "(%+ld KiB each); %ld KiB with %d idle TLS connections beside them (%+ld KiB each); %ld KiB after the "
              "load\n",
              idleKiB, withLocalKiB, kManyConnections, (withLocalKiB - idleKiB) / kManyConnections, withTlsKiB,
              kManyConnections, (withTlsKiB - withLocalKiB) / kManyConnections, afterLoadKiB);
  const long failures = single[0].failures + single[1].failures + many[0].failures + many[1].failures;
  if (failures > 0) std::printf("failed calls: %ld\n", failures);

  ::close(control[1]);
  int status = 0;
  ::waitpid(server, &status, 0);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return failures == 0 ? 0 : 1;
}
