// Accounting throughput and idle cost of the real server over the simulated spooler; prints its figures.
//
// usage: accounting_bench [queues=50] [jobsPerQueue=1000] [idleQueues=200] [idleSeconds=60]
// Runs vpas in a temporary data directory on free loopback ports, submits
// every job at once through the inboxes, waits until all are accounted, and
// checks that none was lost or counted twice; then measures the CPU time of a
// server that watches idle queues.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/process_harness.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using vpas::testing::ChildProcess;

long long QueryNumber(const std::string& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  long long value = -1;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return value;
}

// User plus system CPU seconds of a process, from /proc.
double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void WriteQueues(const std::string& dataDir, int count) {
  std::filesystem::create_directories(dataDir + "/sim");
  std::ofstream ini(dataDir + "/sim/printers.ini");
  for (int q = 0; q < count; ++q)
    ini << "[Q" << q << "]\nPort=IP_127.0.0.1\nStartDelay=0\nSecondsPerPage=0.001\n";
}

std::unique_ptr<ChildProcess> StartServer(const vpas::testing::TempDir& dir, const std::string& dataDir,
                                          uint16_t& port) {
  port = vpas::testing::FreeLoopbackPort();
  auto server = std::make_unique<ChildProcess>(
      VPAS_BINARY,
      std::vector<std::string>{"--data-dir", dataDir, "--respond-port", std::to_string(port), "--console-port",
                               std::to_string(vpas::testing::FreeLoopbackPort())},
      dir.path());
  vpas::testing::WaitFor(
      [&] {
        auto reply = vpas::testing::Exchange(port, "Ready?", 1s);
        return reply && *reply == "Ready";
      },
      30s);
  return server;
}

void Stop(ChildProcess& server, uint16_t port) {
  vpas::testing::Exchange(port, "ShutDown", 100ms);
  server.Wait(60s);
}

}  // namespace

int main(int argc, char** argv) {
  int queues = argc > 1 ? std::atoi(argv[1]) : 50;
  int jobsPerQueue = argc > 2 ? std::atoi(argv[2]) : 1000;
  int idleQueues = argc > 3 ? std::atoi(argv[3]) : 200;
  int idleSeconds = argc > 4 ? std::atoi(argv[4]) : 60;

  {
    vpas::testing::TempDir dir("bench");
    std::string data = dir / "data";
    WriteQueues(data, queues);
    uint16_t port = 0;
    auto server = StartServer(dir, data, port);
    int pid = server->Pid();
    double cpuBefore = CpuSeconds(pid);
    auto start = std::chrono::steady_clock::now();
    for (int q = 0; q < queues; ++q) {
      std::string inbox = data + "/sim/inbox/Q" + std::to_string(q);
      std::filesystem::create_directories(inbox);
      for (int j = 0; j < jobsPerQueue; ++j) {
        std::string name = "j" + std::to_string(j);
        vpas::testing::WriteFileText(inbox + "/" + name + ".prn", "data");
        vpas::testing::WriteFileText(dir / (name + ".job"), "[Job]\nUser=u" + std::to_string(j % 97) +
                                                                "\nTotalPages=1\nDocument=" + name + "\n");
        std::filesystem::rename(dir / (name + ".job"), inbox + "/" + name + ".job");
      }
    }
    long long expected = static_cast<long long>(queues) * jobsPerQueue;
    std::string db = data + "/db.sqlite";
    long long accounted = 0;
    auto deadline = start + std::chrono::minutes(20);
    while ((accounted = QueryNumber(db, "select count(*) from Jobs")) < expected &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(200ms);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = CpuSeconds(pid) - cpuBefore;
    std::this_thread::sleep_for(1s);
    long long rows = QueryNumber(db, "select count(*) from Jobs");
    long long distinct = QueryNumber(db, "select count(*) from (select distinct Printer, ID_PrnJob from Jobs)");
    Stop(*server, port);
    std::printf("accounting: %d queues x %d jobs = %lld submitted, %lld rows, %lld distinct, lost %lld, twice %lld\n",
                queues, jobsPerQueue, expected, rows, distinct, expected - distinct, rows - distinct);
    std::printf("accounting: %.1f s wall, %.1f jobs/s, %.3f ms CPU per job\n", seconds,
                static_cast<double>(rows) / seconds, rows > 0 ? cpu * 1000.0 / static_cast<double>(rows) : 0.0);
  }
  {
    vpas::testing::TempDir dir("bench-idle");
    std::string data = dir / "data";
    WriteQueues(data, idleQueues);
    uint16_t port = 0;
    auto server = StartServer(dir, data, port);
    // the sessions' back-off reaches its longest wait after about 13 s
    std::this_thread::sleep_for(15s);
    double cpuBefore = CpuSeconds(server->Pid());
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    double cpu = CpuSeconds(server->Pid()) - cpuBefore;
    Stop(*server, port);
    std::printf("idle: %d queues over %d s: %.2f s CPU (%.2f%% of one core)\n", idleQueues, idleSeconds, cpu,
                100.0 * cpu / idleSeconds);
  }
  return 0;
}
