// Accounting benchmark of the real server over the simulated spooler: lost and doubled jobs, throughput, idle CPU.
//
// usage: accounting_bench [all|burst|snmp|pagecount|crash|throughput|pages|idle|held|heldfull]...
//        accounting_bench queues jobsPerQueue [idleQueues idleSeconds]
// Every scenario runs vpas in a temporary data directory on free loopback
// ports, drops its jobs through the inboxes, and waits until the spooler has
// drained (inboxes empty, no .SPL left, the Jobs row count steady for 2 s) or
// its deadline passes; then it prints the jobs lost and counted twice. The
// numeric form runs the throughput scenario at that size, then the idle one
// unless its numbers are 0. The exit code is 1 when a job was lost or doubled
// or a scenario did not drain.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/process_harness.h"
#include "tests/support/accounting_scenarios.h"
#include "tests/support/raw_pages.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using vpas::testing::ChildProcess;
using vpas::testing::Scenario;
using vpas::testing::ScenarioResult;
using vpas::testing::ServerPlace;
using vpas::testing::TempDir;

ServerPlace PlaceIn(const TempDir& dir) {
  return {dir.path(), dir / "data", vpas::testing::FreeLoopbackPort(), vpas::testing::FreeLoopbackPort()};
}

// Prints one run's outcome; true when every job became exactly one row.
bool Report(const std::string& label, const Scenario& s, const ScenarioResult& r) {
  if (!r.error.empty()) {
    std::printf("%s: not run: %s\n", label.c_str(), r.error.c_str());
    return false;
  }
  // one spooler's rows must differ by id; after a restart job ids may come again
  const long long twiceById = s.killAfter.count() > 0 ? 0 : r.tally.twiceById;
  std::printf("%s: %lld submitted, %lld rows, lost %lld, twice %lld (by Printer+ID_PrnJob %lld)\n", label.c_str(),
              r.tally.submitted, r.tally.rows, r.tally.lost, r.tally.twice, r.tally.twiceById);
  if (r.tally.lost + r.tally.twice + r.tally.strays > 0)
    std::printf("%s:   %s\n", label.c_str(), r.tally.Summary().c_str());
  // the simulated printers alone need this long: the floor any accounting waits for
  const double printing = s.waves * s.jobsPerQueue * (s.startDelay + s.secondsPerPage);
  std::printf("%s:   %s (the queues print for %.1f s)\n", label.c_str(), r.wait.Describe().c_str(), printing);
  if (r.exitCode != 0)
    std::printf("%s:   the server's shutdown gave %s\n", label.c_str(),
                r.exitCode ? std::to_string(*r.exitCode).c_str() : "no exit within 30 s");
  std::fflush(stdout);
  return r.wait.drained && r.tally.lost == 0 && r.tally.twice == 0 && r.tally.strays == 0 && twiceById == 0;
}

bool RunAndReport(const std::string& label, const Scenario& s) {
  TempDir dir("bench");
  return Report(label, s, vpas::testing::RunScenario(s, PlaceIn(dir)));
}

bool Burst() {
  Scenario s = vpas::testing::BurstScenario(2000);
  s.deadline = 180s;
  bool ok = true;
  // doubles come and go between runs of the same burst
  for (int run = 1; run <= 3; ++run) ok = RunAndReport("burst " + std::to_string(run) + "/3", s) && ok;
  return ok;
}

bool SilentSnmp() {
  Scenario s = vpas::testing::SilentSnmpScenario(100);
  s.deadline = 300s;
  return RunAndReport("snmp", s);
}

bool PageCount(std::uint64_t mebibytes) {
  Scenario s = vpas::testing::PageCountScenario(mebibytes << 20);
  s.deadline = 180s;
  return RunAndReport("pagecount " + std::to_string(mebibytes) + " MiB", s);
}

bool Crash() {
  Scenario s = vpas::testing::CrashScenario(2000, 0.01);
  s.deadline = 180s;
  TempDir dir("bench");
  const ScenarioResult r = vpas::testing::RunScenario(s, PlaceIn(dir));
  const bool ok = Report("crash", s, r);
  if (r.error.empty() && !r.sidePauseAccounted)
    std::printf("crash:   the side queue's pause never reached the database\n");
  return ok;
}

// RAW jobs without page counts on 50 queues, half of them pooled: every job's
// recorded pages beside the count of its own file.
bool Pages(int queues, int jobsPerQueue) {
  TempDir dir("bench-pages");
  const ServerPlace place = PlaceIn(dir);
  std::string ini;
  for (int q = 0; q < queues; ++q) {
    ini += "[" + vpas::testing::QueueName(q) + "]\nPort=LPT1:\nStartDelay=0.5\nSecondsPerPage=0.01\n";
    if (q % 2 == 1) ini += "Pooled=1\n";
  }
  vpas::testing::WritePrintersIni(place, ini);
  std::string error;
  std::unique_ptr<ChildProcess> server;
  if (!vpas::testing::WriteSetting(place, "AutoResPageEngine=1", error) ||
      !(server = vpas::testing::StartReadyServer(place, error))) {
    std::printf("pages: not run: %s\n", error.c_str());
    return false;
  }
  std::map<std::string, int> expected;
  const auto start = std::chrono::steady_clock::now();
  for (int j = 0; j < jobsPerQueue; ++j) {
    for (int q = 0; q < queues; ++q) {
      const std::string document = vpas::testing::DocumentName(q, j);
      const int pages = 1 + (q * 7 + j * 3) % 9;
      expected[document] = pages;
      vpas::testing::DropInboxJob(place.dataDir + "/sim/inbox/" + vpas::testing::QueueName(q), place.workDir,
                                  document + ".prn", vpas::testing::RawPages(q + j, pages),
                                  "[Job]\nUser=u\nTotalPages=0\nDatatype=RAW\nDocument=" + document + "\n");
    }
    std::this_thread::sleep_for(100ms);
  }
  const auto wait =
      vpas::testing::WaitUntilDrained(place.dataDir, static_cast<long long>(expected.size()), start, 300s, *server);
  vpas::testing::StopServer(*server, place);
  const std::string db = place.dataDir + "/db.sqlite";
  long long right = 0;
  long long wrong = 0;
  long long missing = 0;
  std::vector<std::string> samples;
  for (const auto& [document, pages] : expected) {
    const long long recorded = vpas::testing::QueryNumber(db, "select PrintPages from Jobs where Document = '" + document + "'");
    if (recorded < 0) {
      ++missing;
    } else if (recorded == pages) {
      ++right;
    } else {
      ++wrong;
      if (samples.size() < 8) samples.push_back(document + " " + std::to_string(recorded) + " for " + std::to_string(pages));
    }
  }
  std::printf("pages: %zu RAW jobs without counts on %d queues (half pooled): right %lld, wrong %lld, no row %lld\n",
              expected.size(), queues, right, wrong, missing);
  for (const std::string& sample : samples) std::printf("pages:   %s\n", sample.c_str());
  std::printf("pages:   %s\n", wait.Describe().c_str());
  return wrong == 0 && missing == 0;
}

// Rows per second SQLite commits here, one transaction per row in WAL mode with
// synchronous=NORMAL as the server keeps its database: the floor of the cost of a row.
double SqliteCommitsPerSecond(const std::string& path, int rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return 0;
  }
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; create table Jobs (ID_Job integer primary key "
               "autoincrement, ID_PrnJob integer, Document text, Owner integer, Printer integer, PrintPages integer, "
               "PrintDateTime real, Cost real)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "insert into Jobs (ID_PrnJob, Document, Owner, Printer, PrintPages, PrintDateTime, Cost) "
                     "values (?, ?, 1, 1, 1, 45000.5, 0.25)",
                     -1, &insert, nullptr);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rows; ++i) {
    const std::string document = "doc" + std::to_string(i);
    sqlite3_bind_int(insert, 1, i);
    sqlite3_bind_text(insert, 2, document.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return seconds > 0 ? rows / seconds : 0;
}

// With `spoolerInMemory` the simulated spooler's inboxes and spool folder lie
// in memory (tmpfs) while the database stays on this disk: a real spooler's
// own file work is not the server's, and on a disk that walks its recently
// freed inodes before it hands out a new one, creating and removing three
// files a job costs the spooler and the job writer more than the accounting.
bool Throughput(int queues, int jobsPerQueue, bool spoolerInMemory) {
  Scenario s = vpas::testing::ThroughputScenario(queues, jobsPerQueue);
  s.deadline = 600s;
  const std::string label = "throughput " + std::to_string(queues) + "x" + std::to_string(jobsPerQueue) +
                            (spoolerInMemory ? " (spooler folders in memory)" : "");
  TempDir dir("bench");
  ServerPlace place = PlaceIn(dir);
  std::optional<TempDir> memory;
  if (spoolerInMemory) {
    std::error_code error;
    try {
      memory.emplace("bench-spooler", "/dev/shm");
    } catch (const std::exception& e) {
      std::printf("%s: not run: %s\n", label.c_str(), e.what());
      return true;
    }
    std::filesystem::create_directories(place.dataDir, error);
    if (!error) std::filesystem::create_directories(*memory / "sim", error);
    if (!error) std::filesystem::create_directories(*memory / "work", error);
    if (!error) std::filesystem::create_directory_symlink(*memory / "sim", place.dataDir + "/sim", error);
    if (error) {
      std::printf("%s: not run: %s\n", label.c_str(), error.message().c_str());
      return true;
    }
    // the job writer's scratch files are renamed into the inboxes, so they live beside them
    place.workDir = *memory / "work";
  }
  const ScenarioResult r = vpas::testing::RunScenario(s, place);
  const bool ok = Report(label, s, r);
  if (r.error.empty() && r.tally.rows > 0 && r.wait.secondsToLastRow > 0) {
    const double reference = SqliteCommitsPerSecond(dir / "reference.sqlite", static_cast<int>(r.tally.submitted));
    const double rows = static_cast<double>(r.tally.rows);
    std::printf("%s:   %.1f jobs/s, %.3f ms CPU per job; reference: SQLite commits %.0f rows/s here\n",
                label.c_str(), rows / r.wait.secondsToLastRow, r.cpuSeconds * 1000.0 / rows, reference);
    // the simulated spooler's own work (taking jobs in, spool and shadow files) stands in for another process's
    std::printf("%s:   of which the simulated spooler %.3f ms a job; the server's watch and accounting %.3f ms a job\n",
                label.c_str(), r.spoolerCpuSeconds * 1000.0 / rows,
                (r.cpuSeconds - r.spoolerCpuSeconds) * 1000.0 / rows);
  }
  return ok;
}

bool Throughput(int queues, int jobsPerQueue) {
  const bool onDisk = Throughput(queues, jobsPerQueue, false);
  return Throughput(queues, jobsPerQueue, true) && onDisk;
}

// CPU and resident memory of a server watching idle queues, beside a one-queue
// server measured over the same seconds. With heldJobs above 0 every queue is
// paused and holds that many jobs, which the spooler and the sessions keep.
bool Idle(int queues, int seconds, int heldJobs = 0) {
  struct Watcher {
    TempDir dir{"bench-idle"};
    ServerPlace place;
    std::unique_ptr<ChildProcess> server;
    double cpuBefore = 0;
  };
  const std::string label = heldJobs > 0 ? "idle, " + std::to_string(heldJobs) + " held jobs a queue" : "idle";
  std::vector<std::unique_ptr<Watcher>> watchers;
  for (int count : {queues, 1}) {
    auto w = std::make_unique<Watcher>();
    w->place = PlaceIn(w->dir);
    Scenario s = vpas::testing::ThroughputScenario(count, 0);
    s.paused = heldJobs > 0;
    vpas::testing::WritePrintersIni(w->place, vpas::testing::PrintersIni(s));
    std::string error;
    w->server = vpas::testing::StartReadyServer(w->place, error);
    if (!w->server) {
      std::printf("%s: not run: %s\n", label.c_str(), error.c_str());
      return false;
    }
    if (heldJobs > 0) {
      vpas::testing::DropJobs(w->place, count, heldJobs, /*interleaved=*/true);
      // about a thousand jobs a second at the least
      const auto intake = std::chrono::seconds(std::max(120, count * heldJobs / 1000));
      const bool taken = vpas::testing::WaitFor(
          [&] { return vpas::testing::SpoolerBacklog(w->place.dataDir).inboxFiles == 0; }, intake);
      if (!taken) {
        std::printf("%s: not run: the spooler did not take the jobs in within %lld s\n", label.c_str(),
                    static_cast<long long>(intake.count()));
        return false;
      }
    }
    watchers.push_back(std::move(w));
  }
  // the sessions' back-off reaches its longest wait after about 13 s
  std::this_thread::sleep_for(15s);
  for (auto& w : watchers) w->cpuBefore = vpas::testing::CpuSeconds(w->server->Pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu[2] = {0, 0}, rss[2] = {0, 0};
  for (size_t i = 0; i < watchers.size(); ++i) {
    cpu[i] = vpas::testing::CpuSeconds(watchers[i]->server->Pid()) - watchers[i]->cpuBefore;
    rss[i] = vpas::testing::ResidentBytes(watchers[i]->server->Pid());
    vpas::testing::StopServer(*watchers[i]->server, watchers[i]->place);
  }
  std::printf("%s: %d queues over %d s: %.2f s CPU (%.2f%% of one core); reference, 1 queue: %.2f s CPU\n",
              label.c_str(), queues, seconds, cpu[0], 100.0 * cpu[0] / seconds, cpu[1]);
  std::printf("%s:   resident memory %.1f MB (%.2f MB a queue above the reference); reference, 1 queue: %.1f MB\n",
              label.c_str(), rss[0] / 1e6, (rss[0] - rss[1]) / 1e6 / std::max(queues - 1, 1), rss[1] / 1e6);
  return true;
}

bool IsNumber(const char* text) { return *text != '\0' && std::strspn(text, "0123456789") == std::strlen(text); }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && IsNumber(argv[1])) {
    const int queues = std::atoi(argv[1]);
    const int jobsPerQueue = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int idleQueues = argc > 3 ? std::atoi(argv[3]) : 200;
    const int idleSeconds = argc > 4 ? std::atoi(argv[4]) : 60;
    bool ok = Throughput(queues, jobsPerQueue);
    if (idleQueues > 0 && idleSeconds > 0) ok = Idle(idleQueues, idleSeconds) && ok;
    return ok ? 0 : 1;
  }
  const std::map<std::string, std::function<bool()>> scenarios = {
      {"burst", Burst},
      {"snmp", SilentSnmp},
      {"pagecount", [] { return PageCount(200); }},
      {"crash", Crash},
      {"throughput", [] { return Throughput(50, 200); }},
      {"idle", [] { return Idle(200, 60); }},
      {"held", [] { return Idle(200, 60, 200); }},
      // the most a queue keeps track of: 1,024 jobs in each of 200 queues
      {"heldfull", [] { return Idle(200, 30, 1024); }},
      {"pages", [] { return Pages(50, 10); }},
  };
  const std::vector<std::string> all = {"burst", "snmp", "pagecount", "crash", "throughput", "pages", "idle", "held"};
  std::vector<std::string> chosen;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "all") {
      chosen.insert(chosen.end(), all.begin(), all.end());
    } else if (scenarios.count(name) != 0) {
      chosen.push_back(name);
    } else {
      std::fprintf(stderr,
                   "usage: accounting_bench [all|burst|snmp|pagecount|crash|throughput|pages|idle|held|heldfull]...\n"
                   "       accounting_bench queues jobsPerQueue [idleQueues idleSeconds]\n");
      return 2;
    }
  }
  if (chosen.empty()) chosen = all;
  bool ok = true;
  for (const auto& name : chosen) ok = scenarios.at(name)() && ok;
  return ok ? 0 : 1;
}
