// vpac_bench: logon-to-painted-main-window time and idle CPU of the console against a real vpas with 200 queues and 5,000 users.
#include <sqlite3.h>
#include <sys/resource.h>

#include <QApplication>
#include <QEventLoop>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/connection/logon_memory.h"
#include "console/connection/memory_stores.h"
#include "console/connection/prompts.h"
#include "console/connection/td_client.h"
#include "console/connection/trust_store.h"
#include "console/main/main_window.h"
#include "tests/process_harness.h"
#include "tests/support/temp_dir.h"

using namespace vpas::console;
using namespace std::chrono_literals;
using nlohmann::json;
namespace harness = vpas::testing;
using Clock = std::chrono::steady_clock;

namespace {

// With kRuns = 3, the median is the middle of three runs.
constexpr int kQueues = 200;
constexpr int kUsers = 5000;
constexpr int kUserGroups = 50;
constexpr int kRuns = 3;

// Passes every call on and counts it, so the idle figure can be set beside the cost of that many round trips.
class CountingCalls : public ServerCalls {
 public:
  // The wrapper only holds a reference to inner, so the client must outlive it. Console declares
  // client before counting, so counting is destroyed first.
  explicit CountingCalls(ServerCalls& inner) : inner_(inner) {}
  json Call(const std::string& method, const json& params) override {
    // calls is public so that main can read it and reset it to zero before the idle span.
    ++calls;
    return inner_.Call(method, params);
  }
  std::vector<json> Rows(const std::string& dataset, const json& params) override {
    ++calls;
    return inner_.Rows(dataset, params);
  }
  long calls = 0;

 private:
  ServerCalls& inner_;
};

// This adds user and system time: seconds plus microseconds over a million. For example, 1 s +
// 500000 µs user and 0 s + 250000 µs system gives 1.75.
double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// values is taken by value, so the caller's vector stays unsorted. For an even count the upper
// middle is taken: four values give index 2. An empty vector gives 0.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The event loop turning for `seconds`, timers and all.
void Idle(int seconds) {
  // A nested loop is used rather than sleeping, so the window's poll timer keeps firing and its
  // work shows up in the CPU figure.
  QEventLoop loop;
  QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
  loop.exec();
}

bool RunSql(const std::string& dbPath, const std::string& sql) {
  sqlite3* db = nullptr;
  // The open flags carry no create flag, so a missing database is an error rather than a new empty
  // file.
  bool ok = sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  if (ok) {
    // The busy timeout is 5000 ms, so a lock still held on the file is waited for rather than
    // failing at once.
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    if (!ok) std::fprintf(stderr, "vpac_bench: sql: %s\n", error ? error : "?");
    sqlite3_free(error);
  }
  // The handle is closed on every path, including a failed open.
  sqlite3_close(db);
  return ok;
}

// The users and their groups, written straight into the database of a stopped server.
bool FillUsers(const std::string& dbPath) {
  // "begin immediate" takes the write lock at the start, and all the inserts go in as one
  // transaction.
  std::string sql = "begin immediate;";
  for (int g = 1; g <= kUserGroups; ++g)
    sql += "insert into Groups (ID_Group, GroupName, Properties, \"e-mail\", AdvProperties, ResetLimit, Credit, "
           "PrnListID) values (" +
           std::to_string(g) + ", 'Group " + std::to_string(g) + "', 0, '', 0, 0, 0, 0);";
  // User o goes to group (o - 1) % 50 + 1. user1 lands in group 1, user50 in 50 and user51 back in
  // 1, which makes 100 users per group.
  for (int o = 1; o <= kUsers; ++o)
    sql += "insert into Owners (OwnerName, ID_Group, FullName, Description, Properties, \"e-mail\", AdvProperties, "
           "ResetLimit, Credit, PrnListID) values ('user" +
           std::to_string(o) + "', " + std::to_string((o - 1) % kUserGroups + 1) +
           ", 'User " + std::to_string(o) + "', '', 0, '', 0, 0, 0, 0);";
  return RunSql(dbPath, sql + "commit;");
}

// Each Server gets its own temporary directory and two free loopback ports, so a run never touches
// another run's data.
struct Server {
  harness::TempDir dir{"vpacbench"};
  std::string dataDir = dir / "data";
  uint16_t respondPort = harness::FreeLoopbackPort();
  uint16_t consolePort = harness::FreeLoopbackPort();
  QString fingerprint;
  std::unique_ptr<harness::ChildProcess> process;

  // The common flags come first, then the extra ones.
  std::vector<std::string> Args(std::vector<std::string> extra) const {
    std::vector<std::string> all = {"--data-dir",     dataDir, "--respond-port", std::to_string(respondPort),
                                    "--console-port", std::to_string(consolePort), "--spooler", "sim"};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  bool Ready() {
    auto reply = harness::Exchange(respondPort, "Ready?", 2s);
    return reply && *reply == "Ready";
  }
  bool Start() {
    process = std::make_unique<harness::ChildProcess>(VPAS_BINARY, Args({}), dir.path());
    // The wait ends early if the child exits. Success needs the child still running once Ready has
    // answered.
    return harness::WaitFor([&] { return Ready() || !process->Running(); }, 30s) && process->Running();
  }
  bool Stop() {
    // This returns false whenever SIGKILL was needed, even if the kill succeeded, so main reports
    // an unclean stop.
    harness::Exchange(respondPort, "ShutDown", 100ms);
    if (process->Wait(30s)) return true;
    process->Signal(SIGKILL);
    process->Wait(5s);
    return false;
  }
};

// Each Console gets its own settings file path, so the timed runs do not share one file.
struct Console {
  Console(Server& server, ConnectionKind kind, const std::string& settingsPath)
      : settings(QString::fromStdString(settingsPath), QSettings::IniFormat), memory(settings, secrets) {
    options.kind = kind;
    options.consolePort = server.consolePort;
    options.respondPort = server.respondPort;
    options.socketPath = QString::fromStdString(server.dataDir + "/run/vpas.sock");
    serverName = QStringLiteral("127.0.0.1:%1").arg(server.consolePort);
    // The fingerprint is trusted beforehand, so the TLS logon asks no question and nothing waits
    // on a prompt.
    trust.Trust(serverName, server.fingerprint);
    settings.setValue(QStringLiteral("Program/RefreshTime"), 5);
    client = std::make_unique<TdClient>(options, prompts, trust, &memory);
    counting = std::make_unique<CountingCalls>(*client);
    ConnectionHooks hooks;
    hooks.disconnect = [this] { client->Disconnect(); };
    hooks.markLost = [this] { client->MarkLost(); };
    hooks.endConsole = [](bool) {};
    // The window sees only the counting wrapper, so every window call is counted. Calls made
    // straight on client in main bypass the count.
    window = std::make_unique<TfrmMain>(*counting, prompts, settings, hooks);
    window->resize(1100, 720);
  }
  // The window is closed and destroyed first, while the client and the wrapper it uses still
  // exist.
  ~Console() {
    window->close();
    window.reset();
  }

  // "OK" pressed to the main window painted; nullopt when a step failed.
  std::optional<double> LogonToPaintedSeconds() {
    // The clock starts before Connect, so the figure includes the connection and the password
    // check.
    const auto start = Clock::now();
    if (!client->Connect(serverName, QStringLiteral("secret"), false)) return std::nullopt;
    if (!window->ShowAfterLogon(client->PermissionMask())) return std::nullopt;
    // Pending events, such as layout, are processed first. grab() then renders the window, and a
    // null pixmap is treated as a failed paint.
    QApplication::processEvents();
    if (window->grab().isNull()) return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  QSettings settings;
  vpas::console::testing::RecordingPrompts prompts;
  testing::MemoryTrustStore trust;
  testing::MemorySecretStore secrets;
  LogonMemory memory;
  ConnectionOptions options;
  QString serverName;
  std::unique_ptr<TdClient> client;
  std::unique_ptr<CountingCalls> counting;
  std::unique_ptr<TfrmMain> window;
};

const char* KindName(ConnectionKind kind) { return kind == ConnectionKind::kDcom ? "local socket" : "TLS"; }

}  // namespace

int main(int argc, char** argv) {
  // With no display and no platform chosen, Qt falls back to the offscreen platform so the bench
  // runs headless.
  if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QStandardPaths::setTestModeEnabled(true);
  QApplication app(argc, argv);
  // the idle span can be shortened for a quick look: vpac_bench SECONDS
  const int idleSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;

  Server server;
  std::filesystem::create_directories(server.dataDir + "/sim");
  std::string ini;
  for (int q = 0; q < kQueues; ++q)
    ini += "[Queue" + std::to_string(q) + "]\nPort=IP_10.1." + std::to_string(q / 250) + "." +
           std::to_string(q % 250 + 1) + "\nStartDelay=1000\n";
  harness::WriteFileText(server.dataDir + "/sim/printers.ini", ini);
  {
    // The password is fed on standard input. Both children run at the same time, and each is then
    // waited on separately.
    harness::ChildProcess setPassword(VPAS_BINARY, server.Args({"--set-admin-password"}), server.dir.path(),
                                      "secret\n");
    harness::ChildProcess print(VPAS_BINARY, server.Args({"--fingerprint"}), server.dir.path());
    const bool passwordSet = setPassword.Wait(30s) == 0;
    const std::string out = print.Wait(30s) == 0 ? print.Stdout() : std::string();
    // The output must start with "SHA256 ". The fingerprint is the text after those 7 characters,
    // up to the first newline.
    if (!passwordSet || out.rfind("SHA256 ", 0) != 0) {
      std::fprintf(stderr, "vpac_bench: preparing the server failed: %s%s\n", setPassword.Stderr().c_str(),
                   print.Stderr().c_str());
      return 1;
    }
    server.fingerprint = QString::fromStdString(out.substr(7, out.find('\n') - 7));
  }
  // a first run makes the database; the users go in while no server holds it
  if (!server.Start() || !server.Stop() || !FillUsers(server.dataDir + "/db.sqlite") || !server.Start()) {
    std::fprintf(stderr, "vpac_bench: the server did not start: %s\n",
                 server.process ? server.process->Stderr().c_str() : "");
    return 1;
  }

  int status = 0;
  std::printf("vpac_bench: %d simulated queues, %d users in %d groups\n", kQueues, kUsers, kUserGroups);
  {
    // A probe over the local socket waits up to 60 s until all 200 queues are registered. A call
    // that throws counts as "not yet".
    Console probe(server, ConnectionKind::kDcom, server.dir / "probe.ini");
    const bool registered =
        probe.client->Connect(probe.serverName, QStringLiteral("secret"), false) &&
        harness::WaitFor(
            [&] {
              try {
                return probe.client->Int("GetPrnCount") == kQueues;
              } catch (const ServerCallError&) {
                return false;
              }
            },
            60s);
    if (!registered) {
      std::fprintf(stderr, "vpac_bench: the queues did not register: %s\n", qPrintable(probe.prompts.LastText()));
      server.Stop();
      return 1;
    }
    // The user count is printed so that the reader can check the 5,000 inserted users reached the
    // server.
    std::printf("server users: %zu\n", probe.client->Rows("dqryAllUsers", json::array()).size());
  }

  std::printf("\n%-14s %-34s %12s %s\n", "connection", "measure", "value", "reference");
  // Both connection kinds go through the same logon timing and idle measure.
  for (ConnectionKind kind : {ConnectionKind::kDcom, ConnectionKind::kWinSock}) {
    std::vector<double> seconds;
    long logonCalls = 0;
    // logonCalls keeps the count from the last run only.
    for (int run = 0; run < kRuns; ++run) {
      Console console(server, kind, server.dir / ("run" + std::to_string(run) + ".ini"));
      const std::optional<double> took = console.LogonToPaintedSeconds();
      if (!took) {
        std::fprintf(stderr, "vpac_bench: %s logon failed: %s\n", KindName(kind),
                     qPrintable(console.prompts.LastText()));
        status = 1;
        break;
      }
      seconds.push_back(*took);
      logonCalls = console.counting->calls;
    }
    // A failed run breaks out of the loop, which skips that connection's whole report, idle
    // included.
    if (seconds.size() != kRuns) continue;
    QStringList each;
    for (double s : seconds) each << QString::number(s * 1000, 'f', 0);
    std::printf("%-14s %-34s %9.0f ms runs: %s ms\n", KindName(kind), "OK to painted main window (median)",
                Median(seconds) * 1000, qPrintable(each.join(QStringLiteral(", "))));
    std::printf("%-14s %-34s %12ld (TdClient calls and datasets)\n", KindName(kind), "server calls per logon",
                logonCalls);

    // the reference first: the same event loop with nothing to do
    const double idleStart = CpuSeconds();
    Idle(idleSeconds);
    const double referenceCpu = CpuSeconds() - idleStart;

    // A fresh console is used for the idle measure, so the timed runs leave nothing behind in it.
    Console console(server, kind, server.dir / "idle.ini");
    if (!console.LogonToPaintedSeconds()) {
      std::fprintf(stderr, "vpac_bench: %s logon failed: %s\n", KindName(kind), qPrintable(console.prompts.LastText()));
      status = 1;
      continue;
    }
    // Polling is switched on with RefreshRate 5, so the idle span measures polls rather than a
    // window with no timer.
    console.window->Machine().RefreshRate = 5;
    console.window->SetPollTimerEnabled(true);
    std::vector<double> trips;
    // These 50 round trips go through client directly, so they stay out of the counted calls.
    // Their median is the price of one call.
    for (int i = 0; i < 50; ++i) {
      const auto start = Clock::now();
      console.client->Int("GetPrnCount");
      trips.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    const double trip = Median(trips);
    // changes left from the server's start would make the first polls reload; idle means nothing changed
    for (int prnPos = 0; prnPos < kQueues; ++prnPos)
      console.client->Call("ClearSomethingChanged", json::array({prnPos}));
    console.client->Call("ClearGlobalSomethingChanged", json::array());
    // The count is reset after the clearing calls, so only calls made during the idle span are
    // reported.
    console.counting->calls = 0;
    const double consoleStart = CpuSeconds();
    Idle(idleSeconds);
    const double consoleCpu = CpuSeconds() - consoleStart;
    const long calls = console.counting->calls;
    std::printf("%-14s %-34s %9.1f ms idle event loop: %.1f ms\n", KindName(kind),
                qPrintable(QStringLiteral("console CPU over %1 s idle").arg(idleSeconds)), consoleCpu * 1000,
                referenceCpu * 1000);
    // Calls times trip estimates the network time the polls cost. For example, 12 calls at 0.4 ms
    // give 4.8 ms.
    std::printf("%-14s %-34s %12ld %.1f ms = %ld x GetPrnCount %.3f ms\n", KindName(kind), "server calls while idle",
                calls, calls * trip * 1000, calls, trip * 1000);
    // If the window closed during the idle span, the figures are suspect, so the run is marked
    // failed.
    if (!console.window->isVisible()) {
      std::fprintf(stderr, "vpac_bench: the main window closed while idle: %s\n",
                   qPrintable(console.prompts.LastText()));
      status = 1;
    }
  }

  // An unclean server stop also makes the exit status 1.
  if (!server.Stop()) status = 1;
  return status;
}
