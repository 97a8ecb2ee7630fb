// Exactly-once scenarios against the real vpas: queues, job bursts, a drained spooler, lost and doubled jobs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/process_harness.h"
#include "tests/support/sim_inbox.h"
#include "tests/support/temp_dir.h"

namespace vpas::testing {

// One way of printing that must still give one Jobs row per job.
struct Scenario {
  std::string name;
  int queues = 5;
  int jobsPerQueue = 60;
  double startDelay = 0;
  double secondsPerPage = 0.001;
  std::string port = "IP_127.0.0.1";
  // The burst fills all queues at once instead of one queue after the other (see DropJobs).
  bool interleaved = false;
  // Bursts dropped one after the other, each once the spooler has taken in and printed the one before.
  int waves = 1;
  // Who answers the sessions' SNMP polls of 127.0.0.1.
  enum class Snmp {
    kDefault,   // SNMP_Port as stored (161 unless changed)
    kSilent,    // a UDP port that takes every request and never answers
    kRefusing,  // a UDP port nobody listens on, as 161 is without an agent
  } snmp = Snmp::kDefault;
  // AutoResPageEngine=1: RAW jobs without pages are counted from their spool files.
  bool autoPageCount = false;
  // Above 0: before the burst, queue Q0 gets a RAW job of this many bytes without a page count.
  std::uint64_t bigRawBytes = 0;
  // The burst starts while a session waits for its device: at the first
  // request on the silent SNMP port, otherwise once the sessions' first waits
  // (1 s) have timed out and they poll.
  bool burstDuringPoll = false;
  // Above 0: the server is killed (SIGKILL) this long after the burst began and
  // started again on the same data directory and ports.
  std::chrono::milliseconds killAfter{0};
  // Every queue paused (Status=1): its jobs stay queued.
  bool paused = false;
  // From the burst to the end of the wait, restart included.
  std::chrono::seconds deadline{60};
};

// Where a server of a scenario runs.
struct ServerPlace {
  std::string workDir;  // the children's working directory, also scratch space for job files
  std::string dataDir;
  uint16_t respondPort = 0;
  uint16_t consolePort = 0;
};

// The queue that the crash scenario pauses to get a log line written after the start.
inline constexpr const char* kSideQueue = "Side";

// A UDP port on 127.0.0.1 that takes datagrams and never answers, like a device that ignores SNMP.
class SilentUdpPort {
 public:
  SilentUdpPort() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("no UDP port on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentUdpPort() { ::close(fd_); }
  SilentUdpPort(const SilentUdpPort&) = delete;
  SilentUdpPort& operator=(const SilentUdpPort&) = delete;
  uint16_t Port() const { return port_; }

  // True once a request has arrived (someone now waits for an answer), false
  // when none came within `timeout`; the requests that came are discarded.
  bool WaitForRequest(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buffer[1500];
    while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    return true;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// User plus system CPU seconds in a /proc stat file (of a process or a thread); 0 when it cannot be read.
inline double StatCpuSeconds(const std::string& statPath) {
  std::ifstream in(statPath);
  std::string line;
  std::getline(in, line);
  const size_t paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 > line.size()) return 0;
  // the fields after the command name start with the third (state); utime and stime are the 14th and 15th
  std::istringstream fields(line.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// User plus system CPU seconds of a running process, from /proc; 0 when it cannot be read.
inline double CpuSeconds(int pid) { return StatCpuSeconds("/proc/" + std::to_string(pid) + "/stat"); }

// User plus system CPU seconds of the threads of a running process whose name
// is `name`, from /proc; 0 when none can be read.
inline double ThreadCpuSeconds(int pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
    std::ifstream commFile(it->path() / "comm");
    std::string comm;
    std::getline(commFile, comm);
    if (comm != name) continue;
    total += StatCpuSeconds(it->path() / "stat");
  }
  return total;
}

// The name of the simulated spooler's own thread, which stands in for a spooler outside the server.
inline constexpr const char* kSpoolerThread = "sim-pump";

// Resident memory of a running process in bytes (VmRSS from /proc); 0 when it cannot be read.
inline double ResidentBytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return 1024.0 * std::strtod(line.c_str() + 6, nullptr);
  return 0;
}

// One number a query gives, read-only beside the running server; -1 when it cannot be read.
inline long long QueryNumber(const std::string& db, const std::string& sql) {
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

inline std::string QueueName(int queue) { return "Q" + std::to_string(queue); }
inline std::string DocumentName(int queue, int job) { return "q" + std::to_string(queue) + "-j" + std::to_string(job); }

// The printers.ini of a scenario: Q0..Qn-1, plus the idle side queue when the scenario kills the server.
inline std::string PrintersIni(const Scenario& s, bool sidePaused = false) {
  std::ostringstream ini;
  for (int q = 0; q < s.queues; ++q)
    ini << "[" << QueueName(q) << "]\nPort=" << s.port << "\nStartDelay=" << s.startDelay
        << "\nSecondsPerPage=" << s.secondsPerPage << "\n" << (s.paused ? "Status=1\n" : "");
  if (s.killAfter.count() > 0)
    ini << "[" << kSideQueue << "]\nPort=LPT1:\nStartDelay=0\nSecondsPerPage=0.01\nStatus=" << (sidePaused ? 1 : 0)
        << "\n";
  return ini.str();
}

// Replaces DATA/sim/printers.ini whole, so the spooler never reads half of it.
inline void WritePrintersIni(const ServerPlace& place, const std::string& text) {
  std::filesystem::create_directories(place.dataDir + "/sim");
  const std::string scratch = place.workDir + "/printers.ini.tmp";
  WriteFileText(scratch, text);
  std::filesystem::rename(scratch, place.dataDir + "/sim/printers.ini");
}

// Drops jobsPerQueue one-page jobs, numbered from firstJob, on each of
// `queues` queues and returns their documents, distinct so that each row names
// its job. Interleaved, job j goes to every queue before job j+1, so all queues
// fill at once; otherwise all jobs of one queue go before the next, so that each
// queue gets its burst in a short window that a busy session (a device poll) can miss.
inline std::vector<std::string> DropJobs(const ServerPlace& place, int queues, int jobsPerQueue, bool interleaved,
                                         int firstJob = 0) {
  std::vector<std::string> documents;
  documents.reserve(static_cast<size_t>(queues) * static_cast<size_t>(jobsPerQueue));
  const int total = queues * jobsPerQueue;
  for (int n = 0; n < total; ++n) {
    const int q = interleaved ? n % queues : n / jobsPerQueue;
    const int j = firstJob + (interleaved ? n / queues : n % jobsPerQueue);
    const std::string document = DocumentName(q, j);
    DropInboxJob(place.dataDir + "/sim/inbox/" + QueueName(q), place.workDir, document + ".prn", "data",
                 "[Job]\nUser=u" + std::to_string(j % 97) + "\nMachine=PC" + std::to_string(q) +
                     "\nDocument=" + document + "\nTotalPages=1\n");
    documents.push_back(document);
  }
  return documents;
}

// Drops a RAW job of `bytes` zero bytes without a page count on queue Q0; the
// file is sparse, so its size costs neither time nor disk. Returns its document.
inline std::string DropBigRawJob(const ServerPlace& place, std::uint64_t bytes) {
  const std::string inbox = place.dataDir + "/sim/inbox/" + QueueName(0);
  const std::string document = "q0-big";
  const std::string data = inbox + "/" + document + ".prn";
  std::filesystem::create_directories(inbox);
  WriteFileText(data, "");
  std::filesystem::resize_file(data, bytes);
  const std::string scratch = place.workDir + "/big.tmp";
  WriteFileText(scratch, "[Job]\nUser=big\nDocument=" + document + "\nDatatype=RAW\nTotalPages=0\n");
  std::filesystem::rename(scratch, inbox + "/" + document + ".job");
  return document;
}

// What the simulated spooler still holds: files in the inboxes, .SPL files in its spool folder.
struct Backlog {
  int inboxFiles = 0;
  int spoolFiles = 0;
  bool Empty() const { return inboxFiles == 0 && spoolFiles == 0; }
};

inline Backlog SpoolerBacklog(const std::string& dataDir) {
  namespace fs = std::filesystem;
  Backlog backlog;
  std::error_code error;
  for (fs::directory_iterator queue(dataDir + "/sim/inbox", error), end; !error && queue != end;
       queue.increment(error)) {
    std::error_code inner;
    for (fs::directory_iterator file(queue->path(), inner); !inner && file != end; file.increment(inner))
      ++backlog.inboxFiles;
  }
  error.clear();
  for (fs::directory_iterator file(dataDir + "/sim/spool", error), end; !error && file != end; file.increment(error)) {
    std::string ext = file->path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".spl") ++backlog.spoolFiles;
  }
  return backlog;
}

// How the wait for a drained spooler ended.
struct DrainWait {
  bool drained = false;
  double secondsToLastRow = 0;  // from the start of the wait's clock to the last change of the row count
  double seconds = 0;           // the whole wait, settling included
  std::string note;             // why it stopped without the spooler drained

  std::string Describe() const {
    char text[160];
    std::snprintf(text, sizeof text, "after %.1f s, last row at %.1f s", seconds, secondsToLastRow);
    return drained ? std::string("drained ") + text : "NOT DRAINED " + std::string(text) + ": " + note;
  }
};

// Waits until the inboxes are empty, the spool folder holds no .SPL and the
// Jobs row count has held for `settle` (or, while it is below `expected`, a
// few seconds longer: a long page count may still bring a row), the server
// ends, or `deadline` passes. Times count from `start`.
inline DrainWait WaitUntilDrained(const std::string& dataDir, long long expected,
                                  std::chrono::steady_clock::time_point start, std::chrono::seconds deadline,
                                  ChildProcess& server, std::chrono::milliseconds settle = std::chrono::seconds(2)) {
  using Clock = std::chrono::steady_clock;
  const std::string db = dataDir + "/db.sqlite";
  const auto seconds = [&](Clock::time_point t) { return std::chrono::duration<double>(t - start).count(); };
  DrainWait wait;
  long long rows = -2;
  Clock::time_point lastChange = Clock::now();
  while (true) {
    const Clock::time_point now = Clock::now();
    const long long count = QueryNumber(db, "select count(*) from Jobs");
    if (count != rows) {
      rows = count;
      lastChange = now;
      wait.secondsToLastRow = seconds(now);
    }
    const Backlog backlog = SpoolerBacklog(dataDir);
    const auto quiet = count >= expected ? settle : settle + std::chrono::seconds(3);
    if (backlog.Empty() && now - lastChange >= quiet) {
      wait.drained = true;
      break;
    }
    if (!server.Running()) {
      wait.note = "the server ended (code " + std::to_string(server.Wait(std::chrono::milliseconds(0)).value_or(-1)) +
                  ") before the spooler drained";
      break;
    }
    if (now - start >= deadline) {
      std::ostringstream note;
      note << "deadline of " << deadline.count() << " s passed: the inboxes hold " << backlog.inboxFiles
           << " files, the spool folder " << backlog.spoolFiles << " .SPL, " << rows << " rows of " << expected
           << ", the last change " << std::chrono::duration<double>(now - lastChange).count() << " s ago";
      wait.note = note.str();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  wait.seconds = seconds(Clock::now());
  return wait;
}

// Submitted jobs held against the Jobs rows.
struct Tally {
  long long submitted = 0;
  long long rows = 0;
  long long lost = 0;        // submitted documents without a row
  long long twice = 0;       // rows beyond the first of a document
  long long twiceById = 0;   // rows beyond the first of a (Printer, ID_PrnJob)
  long long strays = 0;      // rows of documents nobody submitted
  std::vector<std::string> lostSamples;
  std::vector<std::string> twiceSamples;  // "document xN"

  std::string Summary() const {
    std::ostringstream text;
    text << submitted << " submitted, " << rows << " rows: lost " << lost;
    if (!lostSamples.empty()) text << " (" << Join(lostSamples, lost) << ")";
    text << ", twice " << twice;
    if (!twiceSamples.empty()) text << " (" << Join(twiceSamples, twice) << ")";
    text << ", twice by (Printer, ID_PrnJob) " << twiceById << ", rows of unknown documents " << strays;
    return text.str();
  }

 private:
  static std::string Join(const std::vector<std::string>& items, long long total) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
    if (total > static_cast<long long>(items.size())) text += ", ...";
    return text;
  }
};

// Counts lost and doubled jobs by their documents and by their spooler ids.
inline Tally CountJobs(const std::string& db, const std::vector<std::string>& documents, size_t samples = 8) {
  Tally tally;
  tally.submitted = static_cast<long long>(documents.size());
  std::map<std::string, long long> rowsOf;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, "select ifnull(Document, ''), count(*) from Jobs group by Document", -1, &stmt,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW)
        rowsOf[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] = sqlite3_column_int64(stmt, 1);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  tally.rows = QueryNumber(db, "select count(*) from Jobs");
  tally.twiceById =
      tally.rows - QueryNumber(db, "select count(*) from (select distinct Printer, ID_PrnJob from Jobs)");
  const std::set<std::string> submitted(documents.begin(), documents.end());
  for (const auto& document : documents) {
    const auto found = rowsOf.find(document);
    if (found == rowsOf.end()) {
      ++tally.lost;
      if (tally.lostSamples.size() < samples) tally.lostSamples.push_back(document);
    }
  }
  for (const auto& [document, count] : rowsOf) {
    if (submitted.count(document) == 0) {
      tally.strays += count;
    } else if (count > 1) {
      tally.twice += count - 1;
      if (tally.twiceSamples.size() < samples) tally.twiceSamples.push_back(document + " x" + std::to_string(count));
    }
  }
  return tally;
}

inline std::vector<std::string> ServerArgs(const ServerPlace& place, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--data-dir", place.dataDir, "--respond-port", std::to_string(place.respondPort),
                                   "--console-port", std::to_string(place.consolePort)};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Writes one setting with `vpas --setting NAME=VALUE`; false (why in `error`) when it failed.
inline bool WriteSetting(const ServerPlace& place, const std::string& nameValue, std::string& error) {
  ChildProcess child(VPAS_BINARY, ServerArgs(place, {"--setting", nameValue}), place.workDir);
  const auto code = child.Wait(std::chrono::seconds(30));
  if (code == 0) return true;
  error = "vpas --setting " + nameValue + " ended with " + (code ? std::to_string(*code) : "no exit") + ": " +
          child.Stderr();
  return false;
}

// Starts vpas and waits until it answers "Ready"; nullptr (why in `error`) when it did not within 30 s.
inline std::unique_ptr<ChildProcess> StartReadyServer(const ServerPlace& place, std::string& error) {
  auto server = std::make_unique<ChildProcess>(VPAS_BINARY, ServerArgs(place), place.workDir);
  const bool ready = WaitFor(
      [&] {
        if (!server->Running()) return true;
        const auto reply = Exchange(place.respondPort, "Ready?", std::chrono::seconds(1));
        return reply && *reply == "Ready";
      },
      std::chrono::seconds(30));
  if (ready && server->Running()) return server;
  error = std::string(ready ? "vpas ended at its start: " : "vpas was not ready within 30 s: ") + server->Stderr();
  return nullptr;
}

// Asks the server to shut down; its exit code, nullopt when it did not end within 30 s.
inline std::optional<int> StopServer(ChildProcess& server, const ServerPlace& place) {
  Exchange(place.respondPort, "ShutDown", std::chrono::milliseconds(100));
  return server.Wait(std::chrono::seconds(30));
}

// Everything a scenario run observed.
struct ScenarioResult {
  std::string error;  // the run could not be set up; nothing below holds then
  std::vector<std::string> documents;
  Tally tally;
  DrainWait wait;
  double cpuSeconds = 0;         // server CPU from the burst to the drain (of the restarted server after a kill)
  double spoolerCpuSeconds = 0;  // the part of it that the simulated spooler's thread used
  std::optional<int> exitCode;   // of the server at the final shutdown
  std::string serverErrors;      // standard error of the server (of both, one after the other, after a kill)
  bool sidePauseAccounted = false;  // the pause event of the side queue was in the database before the kill
  std::string logAtKill;            // DATA/vpas.log right after the kill
  std::string logAtEnd;             // DATA/vpas.log after the final shutdown
};

// Runs a scenario start to end in `place`: settings, start, (side queue pause,)
// the burst, (kill and restart,) the wait, the shutdown and the tally.
inline ScenarioResult RunScenario(const Scenario& s, const ServerPlace& place) {
  using Clock = std::chrono::steady_clock;
  ScenarioResult result;
  std::filesystem::create_directories(place.dataDir);
  WritePrintersIni(place, PrintersIni(s));
  std::optional<SilentUdpPort> silent;
  std::vector<std::string> settings;
  if (s.autoPageCount) settings.push_back("AutoResPageEngine=1");
  if (s.snmp == Scenario::Snmp::kSilent) {
    silent.emplace();
    settings.push_back("SNMP_Port=" + std::to_string(silent->Port()));
  } else if (s.snmp == Scenario::Snmp::kRefusing) {
    // a port just given back is one nobody listens on
    const uint16_t closed = SilentUdpPort().Port();
    settings.push_back("SNMP_Port=" + std::to_string(closed));
  }
  for (const auto& setting : settings)
    if (!WriteSetting(place, setting, result.error)) return result;

  auto server = StartReadyServer(place, result.error);
  if (!server) return result;
  const std::string db = place.dataDir + "/db.sqlite";
  if (s.killAfter.count() > 0) {
    // a pause is logged after the start's save of the log, and its event shows when the line must be there
    WritePrintersIni(place, PrintersIni(s, /*sidePaused=*/true));
    result.sidePauseAccounted = WaitFor(
        [&] { return QueryNumber(db, "select count(*) from PrintEvents where MessageID = 23") > 0; },
        std::chrono::seconds(10));
  }

  if (s.burstDuringPoll) {
    if (silent) {
      silent->WaitForRequest(std::chrono::seconds(10));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }
  }

  const Clock::time_point start = Clock::now();
  double cpuBefore = CpuSeconds(server->Pid());
  double spoolerCpuBefore = ThreadCpuSeconds(server->Pid(), kSpoolerThread);
  if (s.bigRawBytes > 0) result.documents.push_back(DropBigRawJob(place, s.bigRawBytes));
  for (int wave = 0; wave < s.waves; ++wave) {
    if (wave > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + s.deadline - Clock::now());
      WaitFor([&] { return SpoolerBacklog(place.dataDir).Empty(); }, std::max(left, std::chrono::milliseconds(0)));
    }
    for (auto& document : DropJobs(place, s.queues, s.jobsPerQueue, s.interleaved, wave * s.jobsPerQueue))
      result.documents.push_back(std::move(document));
  }

  if (s.killAfter.count() > 0) {
    std::this_thread::sleep_until(start + s.killAfter);
    server->Signal(SIGKILL);
    server->Wait(std::chrono::seconds(10));
    result.logAtKill = ReadFileText(place.dataDir + "/vpas.log");
    result.serverErrors = server->Stderr();
    server = StartReadyServer(place, result.error);
    if (!server) return result;
    cpuBefore = CpuSeconds(server->Pid());
    spoolerCpuBefore = ThreadCpuSeconds(server->Pid(), kSpoolerThread);
  }

  result.wait = WaitUntilDrained(place.dataDir, static_cast<long long>(result.documents.size()), start, s.deadline,
                                 *server);
  if (server->Running()) {
    result.cpuSeconds = CpuSeconds(server->Pid()) - cpuBefore;
    result.spoolerCpuSeconds = ThreadCpuSeconds(server->Pid(), kSpoolerThread) - spoolerCpuBefore;
  }
  result.exitCode = StopServer(*server, place);
  result.serverErrors += server->Stderr();
  result.logAtEnd = ReadFileText(place.dataDir + "/vpas.log");
  result.tally = CountJobs(db, result.documents);
  return result;
}

// The scenarios of the exactly-once promise, sized by the caller: the tests
// run them small, the benchmark at full size.
inline Scenario BurstScenario(int jobs) {
  Scenario s;
  s.name = "burst";
  s.queues = 5;
  s.jobsPerQueue = jobs / 5;
  s.interleaved = true;
  return s;
}

inline Scenario SilentSnmpScenario(int jobsPerQueue) {
  Scenario s;
  s.name = "snmp";
  s.queues = 50;
  s.jobsPerQueue = jobsPerQueue;
  s.snmp = Scenario::Snmp::kSilent;
  s.burstDuringPoll = true;
  return s;
}

inline Scenario ThroughputScenario(int queues, int jobsPerQueue) {
  Scenario s;
  s.name = "throughput";
  s.queues = queues;
  s.jobsPerQueue = jobsPerQueue;
  return s;
}

inline Scenario PageCountScenario(std::uint64_t bigBytes) {
  Scenario s;
  s.name = "pagecount";
  s.queues = 1;
  s.jobsPerQueue = 50;
  s.autoPageCount = true;
  s.bigRawBytes = bigBytes;
  return s;
}

inline Scenario CrashScenario(int jobs, double secondsPerPage) {
  Scenario s;
  s.name = "crash";
  s.queues = 5;
  s.jobsPerQueue = jobs / 5;
  s.secondsPerPage = secondsPerPage;
  s.killAfter = std::chrono::milliseconds(1500);
  return s;
}

}  // namespace vpas::testing
