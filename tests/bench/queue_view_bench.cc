// The console's queue view against the real server: a queue of 1,024 jobs read slot by slot, and the cheapest call, over TLS beside the local socket.
//
// usage: queue_view_bench [seconds per measurement=3]
//
// vpas runs in a temporary data directory on free loopback ports over the
// simulated spooler. Its one queue is paused, so the jobs dropped through its
// inbox stay queued for the whole run. A refresh is what a console does to
// show that queue: GetJobsCount, then GetJobFields for every slot, one call
// after the other on one connection. The local socket carries the same calls
// without TLS and is the reference printed beside each TLS figure; the two
// take turns through each measurement, so that whatever else runs on the
// machine weighs on both alike. A failed call (an error, a false answer, a
// slot without its document, a job count other than 1,024) is counted and
// makes the exit code 1.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/client/vpacs_client.h"
#include "tests/process_harness.h"
#include "tests/support/accounting_scenarios.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using vpas::client::VpacsClient;
using vpas::testing::ChildProcess;
using vpas::testing::ServerPlace;

constexpr int kJobs = 1024;
constexpr int kManyConnections = 20;
constexpr int kQueuePosition = 0;
constexpr double kTurnSeconds = 0.25;
constexpr const char* kPassword = "secret";

enum class Via { kTls, kLocal };

// How a console reaches the server.
struct Target {
  int consolePort = 0;
  std::string fingerprint;
  std::string socketPath;
};

// Runs `vpas OPTION` with `input` on its standard input; false (why in `error`) unless it ended with 0 within 30 s.
bool RunVpas(const ServerPlace& place, const std::string& option, const std::string& input, std::string& out,
             std::string& error) {
  ChildProcess child(VPAS_BINARY, vpas::testing::ServerArgs(place, {option}), place.workDir, input);
  const auto code = child.Wait(30s);
  out = child.Stdout();
  if (code == 0) return true;
  error = "vpas " + option + " ended with " + (code ? std::to_string(*code) : "no exit within 30 s") + ": " +
          child.Stderr();
  return false;
}

// The "return" member of an answer; null when the call failed or gave none.
json ReturnOf(const vpas::client::CallResult& call) {
  return call.ok() && call.result.is_object() ? call.result.value("return", json()) : json();
}

// A console logged on as administrator; nullptr (why in `error`) when it could not be.
std::unique_ptr<VpacsClient> Console(const Target& target, Via via, std::string& error) {
  auto console = std::make_unique<VpacsClient>();
  // a stuck server costs one bounded wait, never the whole run
  console->SetCallTimeout(10s);
  const bool connected = via == Via::kTls
                             ? console->ConnectTls("127.0.0.1", target.consolePort, target.fingerprint, error)
                             : console->ConnectLocal(target.socketPath, error);
  if (!connected) return nullptr;
  const vpas::client::CallResult logon = console->Call("TranslatePW", json::array({kPassword}));
  if (ReturnOf(logon) != 65535) {
    error = "TranslatePW did not log on: " + logon.result.dump() + " " + logon.errorMessage;
    return nullptr;
  }
  return console;
}

long ResidentKiB(int pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

double Percentile(std::vector<double>& samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))];
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// What one transport gave over its turns of a measurement.
struct Samples {
  std::vector<double> callMicros;
  std::vector<double> refreshMillis;  // the queue view's only
  long calls = 0;
  double seconds = 0;  // its own turns together
  long failures = 0;
};

// Rates and percentiles of one transport's samples.
struct Figures {
  explicit Figures(Samples& s)
      : refreshesPerSecond(s.seconds > 0 ? s.refreshMillis.size() / s.seconds : 0),
        callsPerSecond(s.seconds > 0 ? s.calls / s.seconds : 0),
        refreshMillis(Percentile(s.refreshMillis, 0.5)),
        medianMicros(Percentile(s.callMicros, 0.5)),
        p99Micros(Percentile(s.callMicros, 0.99)) {}
  double refreshesPerSecond;
  double callsPerSecond;
  double refreshMillis;  // median
  double medianMicros;
  double p99Micros;
};

// The two transports take turns for twice `seconds`, about `seconds` each, so
// that a load elsewhere on the machine weighs on both alike; a connection lost ends it.
template <typename Turn>
void TakeTurns(double seconds, Samples& overTls, Samples& overLocal, Turn turn) {
  const auto end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(2 * seconds));
  bool connected = true;
  do {
    connected = turn(Via::kTls, overTls) && turn(Via::kLocal, overLocal);
  } while (connected && Clock::now() < end);
}

// One refresh of the queue view: the count, then the fields of every slot. False once the connection is lost.
bool Refresh(VpacsClient& console, Samples& samples) {
  json passed = {kQueuePosition, 0, "", "", "", "", 0, "", 0, 0, "", 0, 0, "", 0};
  const auto start = Clock::now();
  const json counted = ReturnOf(console.Call("GetJobsCount", json::array({kQueuePosition})));
  samples.callMicros.push_back(Micros(Clock::now() - start));
  const int jobs = counted.is_number_integer() ? counted.get<int>() : 0;
  if (jobs != kJobs) ++samples.failures;
  for (int slot = 1; slot <= jobs && console.Connected(); ++slot) {
    passed[1] = slot;
    const auto before = Clock::now();
    const vpas::client::CallResult fields = console.Call("GetJobFields", passed);
    samples.callMicros.push_back(Micros(Clock::now() - before));
    // an empty slot also answers true, so only a document of ours shows the job was read
    const json document = ReturnOf(fields) == true ? fields.result.value("DocName", json()) : json();
    if (!document.is_string() || document.get_ref<const std::string&>().rfind("q0-j", 0) != 0) ++samples.failures;
  }
  const auto elapsed = Clock::now() - start;
  samples.refreshMillis.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
  samples.seconds += std::chrono::duration<double>(elapsed).count();
  samples.calls += 1 + jobs;
  return console.Connected();
}

// GetPrnCount back to back on every console at once for `seconds`. False once a connection is lost.
bool PrnCountTurn(std::vector<std::unique_ptr<VpacsClient>>& consoles, double seconds, Samples& samples) {
  std::atomic<long> calls{0};
  std::atomic<long> failures{0};
  std::atomic<bool> connected{true};
  std::vector<std::vector<double>> latencies(consoles.size());
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < consoles.size(); ++i) {
    threads.emplace_back([&, i] {
      while (Clock::now() < end) {
        const auto before = Clock::now();
        const vpas::client::CallResult result = consoles[i]->Call("GetPrnCount");
        latencies[i].push_back(Micros(Clock::now() - before));
        (ReturnOf(result) == 1 ? calls : failures)++;
        if (!consoles[i]->Connected()) {
          connected = false;
          break;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  samples.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& one : latencies) samples.callMicros.insert(samples.callMicros.end(), one.begin(), one.end());
  samples.calls += calls.load();
  samples.failures += failures.load();
  return connected;
}

// `count` consoles logged on; fewer (and a line that says why) when one could not be.
std::vector<std::unique_ptr<VpacsClient>> Consoles(const Target& target, Via via, int count) {
  std::vector<std::unique_ptr<VpacsClient>> consoles;
  for (int i = 0; i < count; ++i) {
    std::string error;
    auto console = Console(target, via, error);
    if (!console) {
      std::printf("  console %d of %d could not log on: %s\n", i + 1, count, error.c_str());
      break;
    }
    consoles.push_back(std::move(console));
  }
  return consoles;
}

// SIGTERM, then SIGKILL when it has not ended within 20 s; true when SIGTERM sufficed.
bool StopByTerm(ChildProcess& server) {
  server.Signal(SIGTERM);
  if (server.Wait(20s)) return true;
  server.Signal(SIGKILL);
  server.Wait(5s);
  return false;
}

// Everything from the setup to the figures; the caller stops the server it leaves in `server`.
bool Run(const ServerPlace& place, double seconds, std::unique_ptr<ChildProcess>& server) {
  std::string out;
  std::string error;
  // the queue is paused, and a start delay of an hour holds its jobs should anything resume it
  vpas::testing::WritePrintersIni(place, "[" + vpas::testing::QueueName(0) +
                                             "]\nPort=LPT1:\nStatus=1\nStartDelay=3600\n");
  if (!RunVpas(place, "--set-admin-password", std::string(kPassword) + "\n", out, error) ||
      !RunVpas(place, "--fingerprint", {}, out, error)) {
    std::printf("not run: %s\n", error.c_str());
    return false;
  }
  if (out.rfind("SHA256 ", 0) != 0) {
    std::printf("not run: vpas --fingerprint printed no fingerprint: %s\n", out.c_str());
    return false;
  }
  const Target target{place.consolePort, out.substr(7, out.find('\n') - 7), place.dataDir + "/run/vpas.sock"};
  server = vpas::testing::StartReadyServer(place, error);
  if (!server) {
    std::printf("not run: %s\n", error.c_str());
    return false;
  }
  const int pid = server->Pid();

  auto local = Console(target, Via::kLocal, error);
  auto tls = local ? Console(target, Via::kTls, error) : nullptr;
  if (!local || !tls) {
    std::printf("not run: a console could not log on: %s\n", error.c_str());
    return false;
  }
  if (!vpas::testing::WaitFor([&] { return ReturnOf(local->Call("GetPrnCount")) == 1; }, 20s)) {
    std::printf("not run: the queue did not appear within 20 s (GetPrnCount %s)\n",
                ReturnOf(local->Call("GetPrnCount")).dump().c_str());
    return false;
  }
  const long emptyKiB = ResidentKiB(pid);
  const auto dropStart = Clock::now();
  vpas::testing::DropJobs(place, 1, kJobs, /*interleaved=*/false);
  int count = 0;
  const bool loaded = vpas::testing::WaitFor(
      [&] {
        const json counted = ReturnOf(local->Call("GetJobsCount", json::array({kQueuePosition})));
        count = counted.is_number_integer() ? counted.get<int>() : -1;
        return count == kJobs;
      },
      60s);
  if (!loaded) {
    std::printf("not run: the queue held %d jobs, not %d, 60 s after they were dropped (%d files left in the inbox)\n",
                count, kJobs, vpas::testing::SpoolerBacklog(place.dataDir).inboxFiles);
    return false;
  }
  const double loadSeconds = std::chrono::duration<double>(Clock::now() - dropStart).count();
  const long loadedKiB = ResidentKiB(pid);
  std::printf("queue_view_bench: vpas pid %d, one paused queue of %d jobs (in the queue after %.1f s), %.1f s per "
              "measurement\n",
              pid, kJobs, loadSeconds, seconds);
  std::fflush(stdout);

  // one refresh each way first, so that neither transport pays for the first touch of the job table
  Samples warmUp;
  Refresh(*local, warmUp);
  Refresh(*tls, warmUp);
  Samples viewTls;
  Samples viewLocal;
  TakeTurns(seconds, viewTls, viewLocal,
            [&](Via via, Samples& samples) { return Refresh(via == Via::kTls ? *tls : *local, samples); });
  tls.reset();
  local.reset();
  long failures = warmUp.failures + viewTls.failures + viewLocal.failures;
  std::printf("queue view refresh (GetJobsCount + %d x GetJobFields) on one connection, one refresh a turn:\n", kJobs);
  const Figures view[2] = {Figures(viewTls), Figures(viewLocal)};
  const char* const labels[2] = {"TLS:                     ", "local socket (reference):"};
  for (int i = 0; i < 2; ++i) {
    std::printf("  %s %7.2f refreshes/s, %8.1f ms a refresh (median), %6.0f us a call (median), p99 %6.0f us\n",
                labels[i], view[i].refreshesPerSecond, view[i].refreshMillis, view[i].medianMicros, view[i].p99Micros);
  }
  std::printf("  ratio TLS/local:          %7.2f refreshes/s, %8.2f ms a refresh, %13.2f call median, %7.2f p99\n",
              view[0].refreshesPerSecond / view[1].refreshesPerSecond, view[0].refreshMillis / view[1].refreshMillis,
              view[0].medianMicros / view[1].medianMicros, view[0].p99Micros / view[1].p99Micros);
  std::fflush(stdout);

  std::printf("GetPrnCount back to back, turns of %.2f s:\n", kTurnSeconds);
  for (const int connections : {1, kManyConnections}) {
    auto consolesTls = Consoles(target, Via::kTls, connections);
    auto consolesLocal = Consoles(target, Via::kLocal, connections);
    const long missing = 2L * connections - static_cast<long>(consolesTls.size() + consolesLocal.size());
    if (missing > 0) {
      failures += missing;
      continue;
    }
    Samples overTls;
    Samples overLocal;
    TakeTurns(seconds, overTls, overLocal, [&](Via via, Samples& samples) {
      return PrnCountTurn(via == Via::kTls ? consolesTls : consolesLocal, kTurnSeconds, samples);
    });
    failures += overTls.failures + overLocal.failures;
    const Figures t(overTls);
    const Figures l(overLocal);
    std::printf("  %2d connection%s: TLS %8.0f calls/s, median %5.0f us, p99 %6.0f us;   local socket (reference) "
                "%8.0f calls/s, median %5.0f us, p99 %6.0f us;   ratio TLS/local %.2f\n",
                connections, connections == 1 ? " " : "s", t.callsPerSecond, t.medianMicros, t.p99Micros,
                l.callsPerSecond, l.medianMicros, l.p99Micros, t.callsPerSecond / l.callsPerSecond);
    std::fflush(stdout);
  }

  std::printf("server resident memory (statm): %ld KiB after the run; reference: %ld KiB with the queue empty, %ld KiB "
              "with its %d jobs before the calls\n",
              ResidentKiB(pid), emptyKiB, loadedKiB, kJobs);
  std::printf("failed calls: %ld%s\n", failures, failures > 0 ? "  FAILED" : "");
  return failures == 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3.0;
  if (argc > 1) {
    char* end = nullptr;
    seconds = std::strtod(argv[1], &end);
    if (argc > 2 || end == argv[1] || *end != '\0' || seconds <= 0 || seconds > 600) {
      std::fprintf(stderr, "usage: %s [seconds per measurement, 0-600]\n", argv[0]);
      return 2;
    }
  }
  vpas::testing::TempDir dir("bench-queue-view");
  const ServerPlace place{dir.path(), dir / "data", vpas::testing::FreeLoopbackPort(),
                          vpas::testing::FreeLoopbackPort()};
  std::unique_ptr<ChildProcess> server;
  bool ok = Run(place, seconds, server);
  if (server && server->Running() && !StopByTerm(*server)) {
    std::printf("the server did not end within 20 s of SIGTERM and was killed\n");
    ok = false;
  }
  return ok ? 0 : 1;
}
