// The server on real CUPS queues: jobs sent to a test cupsd become one Jobs row each, how soon after the
// scheduler completes them and at what CPU per job beside cupsd's own; and the CPU of watching idle queues.
//
// usage: cups_bench [jobs] [jobs|idle|both [idleSeconds]]
//   jobs         how many jobs the first phase submits, round-robin over 5 raw queues (default 500)
//   jobs|idle|both  which phases run (default jobs)
//   idleSeconds  how long the idle phase measures, 50 raw queues without jobs (default 60)
// Every phase runs a cupsd of its own and vpas in temporary directories on free loopback ports, and every
// wait has a deadline; the exit code is 1 when a job was lost or counted twice or the jobs did not drain.
// Rows whose pages differ from the document's form feeds are listed too; on any such fault the server's
// log and database are copied to /tmp/cups_bench-vpas-PID.* before the temporary directory goes.
#include <cups/cups.h>
#include <cups/ipp.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/process_harness.h"
#include "tests/support/cupsd.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using vpas::testing::CupsJob;
using vpas::testing::ChildProcess;
using vpas::testing::SocketSink;
using vpas::testing::TempDir;
using vpas::testing::TestCupsd;

double WallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// CPU seconds of a process from /proc: its own (utime + stime) and that of its children it has reaped.
struct ProcCpu {
  double own = 0;
  double children = 0;
};

ProcCpu ReadCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  ProcCpu cpu;
  const size_t paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 > line.size()) return cpu;
  // the fields after the command name start with the third (state); utime..cstime are the 14th to 17th
  std::istringstream fields(line.substr(paren + 2));
  std::string field;
  unsigned long long ticks[4] = {0, 0, 0, 0};
  for (int i = 3; i <= 17 && fields >> field; ++i) {
    if (i >= 14) ticks[i - 14] = std::stoull(field);
  }
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  cpu.own = static_cast<double>(ticks[0] + ticks[1]) / hz;
  cpu.children = static_cast<double>(ticks[2] + ticks[3]) / hz;
  return cpu;
}

double ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return 1024.0 * std::strtod(line.c_str() + 6, nullptr);
  return 0;
}

// The cupsd that TestCupsd started, found by its configuration path: the class does not hand out its pid.
pid_t FindCupsd(const TestCupsd& cupsd) {
  const std::string config = cupsd.ServerRoot() + "/cupsd.conf";
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = vpas::testing::ReadFileText(entry.path().string() + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.rfind(vpas::testing::kCupsd, 0) == 0 && cmdline.find(config) != std::string::npos)
      return static_cast<pid_t>(std::stoi(name));
  }
  return -1;
}

// A read-only view of the server's database that stays open between polls.
class Database {
 public:
  explicit Database(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
    } else {
      sqlite3_busy_timeout(db_, 2000);
    }
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Every row of the query, each column as text.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) const {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* stmt = nullptr;
    if (db_ == nullptr || sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const unsigned char* text = sqlite3_column_text(stmt, c);
        row.push_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

// vpas in a temporary data directory on free ports, watching the test cupsd.
struct Server {
  TempDir dir{"cups-bench"};
  std::string dataDir = dir / "data";
  uint16_t respondPort = vpas::testing::FreeLoopbackPort();
  uint16_t consolePort = vpas::testing::FreeLoopbackPort();
  std::unique_ptr<ChildProcess> process;

  std::string Db() const { return dataDir + "/db.sqlite"; }
  std::string Log() const { return dataDir + "/vpas.log"; }

  std::vector<std::string> Args(const TestCupsd& cupsd, std::vector<std::string> extra) const {
    std::vector<std::string> args = {"--data-dir",  dataDir,       "--respond-port",
                                     std::to_string(respondPort), "--console-port", std::to_string(consolePort),
                                     "--spooler",   "cups",        "--cups-server", cupsd.Host(),
                                     "--cups-files", cupsd.ServerRoot() + "/cups-files.conf"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Counts pages from the spool files the scheduler keeps, then starts and waits for "Ready".
  bool Start(const TestCupsd& cupsd, std::string& error) {
    ChildProcess setting(VPAS_BINARY, Args(cupsd, {"--setting", "AutoResPageEngine=1"}), dir.path());
    const auto code = setting.Wait(30s);
    if (code != 0) {
      error = "vpas --setting AutoResPageEngine=1 ended with " + (code ? std::to_string(*code) : "no exit") + ": " +
              setting.Stderr();
      return false;
    }
    process = std::make_unique<ChildProcess>(VPAS_BINARY, Args(cupsd, {}), dir.path());
    const bool ready = vpas::testing::WaitFor(
        [&] {
          if (!process->Running()) return true;
          const auto reply = vpas::testing::Exchange(respondPort, "Ready?", 1s);
          return reply && *reply == "Ready";
        },
        30s);
    if (ready && process->Running()) return true;
    error = std::string(ready ? "vpas ended at its start: " : "vpas was not ready within 30 s: ") + process->Stderr();
    return false;
  }

  // True once every queue has its row in Printers, false after `limit`.
  bool WaitForPrinters(const std::vector<std::string>& queues, std::chrono::milliseconds limit) const {
    std::string list;
    for (const std::string& queue : queues) list += (list.empty() ? "'" : ",'") + queue + "'";
    const std::string sql = "select count(distinct PrinterName) from Printers where PrinterName in (" + list + ")";
    return vpas::testing::WaitFor(
        [&] {
          Database db(Db());
          const auto rows = db.Rows(sql);
          return !rows.empty() && std::atoi(rows[0][0].c_str()) == static_cast<int>(queues.size());
        },
        limit);
  }

  // "ShutDown" on the respond port; the exit code, nullopt when it did not end within 30 s (then it is killed).
  std::optional<int> Stop() {
    if (!process) return std::nullopt;
    vpas::testing::Exchange(respondPort, "ShutDown", 100ms);
    return process->Wait(30s);
  }
};

// A scheduler with one raw queue per sink, each sink on its own port.
struct Queues {
  std::vector<std::unique_ptr<SocketSink>> sinks;
  TestCupsd cupsd;
  std::vector<std::string> names;

  bool Start(int count, const std::string& prefix, std::string& error) {
    if (!cupsd.Start(&error)) return false;
    for (int q = 0; q < count; ++q) {
      sinks.push_back(std::make_unique<SocketSink>());
      char name[32];
      std::snprintf(name, sizeof name, "%s%02d", prefix.c_str(), q);
      // "localhost" rather than an address keeps the server from polling SNMP for the queue
      const std::string uri = "socket://localhost:" + std::to_string(sinks.back()->Port()) + "/?snmp=false";
      std::string output;
      if (!cupsd.AddRawQueue(name, uri, &output)) {
        error = std::string("lpadmin could not add ") + name + ": " + output;
        return false;
      }
      names.push_back(name);
    }
    return true;
  }
};

http_t* ConnectTo(const TestCupsd& cupsd) {
  http_t* http =
      httpConnect2("127.0.0.1", cupsd.Port(), nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (http != nullptr) {
    httpSetTimeout(http, 10.0, nullptr, nullptr);
    // a request goes out in several small writes: without this each job waits for a delayed ACK
    const int on = 1;
    ::setsockopt(httpGetFd(http), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return http;
}

// One Print-Job on an open connection; the job id, 0 (why in `error`) when the scheduler did not take it.
int PrintJob(http_t* http, const TestCupsd& cupsd, const std::string& queue, const std::string& user,
             const std::string& title, const std::string& data, std::string& error) {
  ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
  const std::string uri = cupsd.PrinterUri(queue);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, user.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/vnd.cups-raw");
  const std::string resource = "/printers/" + queue;
  int id = 0;
  // the length covers the encoded request as well as the document after it
  if (cupsSendRequest(http, request, resource.c_str(), ippLength(request) + data.size()) == HTTP_STATUS_CONTINUE &&
      cupsWriteRequestData(http, data.data(), data.size()) == HTTP_STATUS_CONTINUE) {
    ipp_t* response = cupsGetResponse(http, resource.c_str());
    if (ipp_attribute_t* attr = response ? ippFindAttribute(response, "job-id", IPP_TAG_INTEGER) : nullptr)
      id = ippGetInteger(attr, 0);
    ippDelete(response);
  }
  ippDelete(request);
  if (id == 0) error = cupsLastErrorString() ? cupsLastErrorString() : "no job-id";
  return id;
}

std::string Key(const std::string& queue, int id) { return queue + "-" + std::to_string(id); }

// A small text document of 1 to 3 pages, each ended by a form feed; its first line names the job.
std::string Document(int index, const std::string& user, int pages) {
  std::string text = "cups_bench job " + std::to_string(index) + " for " + user + "\n";
  for (int page = 1; page <= pages; ++page)
    text += "page " + std::to_string(page) + " of " + std::to_string(pages) + "\nsome text on it\n\f";
  return text;
}

// The job index a document names on its first line, -1 when none.
int DocumentIndex(const std::string& document) {
  static const std::string kTag = "cups_bench job ";
  const size_t at = document.find(kTag);
  return at == std::string::npos ? -1 : std::atoi(document.c_str() + at + kTag.size());
}

struct Stats {
  size_t count = 0;
  double median = 0;
  double p90 = 0;
  double max = 0;
};

Stats Summarise(std::vector<double> values) {
  Stats s;
  s.count = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.median = values[values.size() / 2];
  s.p90 = values[std::min(values.size() - 1, values.size() * 9 / 10)];
  s.max = values.back();
  return s;
}

// The lines of the server's log that name the queue and the job id, at most `limit`.
std::vector<std::string> LogLines(const std::string& log, const std::string& queue, int id, size_t limit) {
  std::vector<std::string> found;
  std::istringstream in(vpas::testing::ReadFileText(log));
  const std::string idText = std::to_string(id);
  for (std::string line; std::getline(in, line) && found.size() < limit;) {
    if (line.find(queue) == std::string::npos) continue;
    for (size_t at = line.find(idText); at != std::string::npos; at = line.find(idText, at + 1)) {
      const bool before = at == 0 || !std::isdigit(static_cast<unsigned char>(line[at - 1]));
      const size_t end = at + idText.size();
      const bool after = end >= line.size() || !std::isdigit(static_cast<unsigned char>(line[end]));
      if (before && after) {
        found.push_back(line);
        break;
      }
    }
  }
  return found;
}

// One submitted job and what was seen of it.
struct Submitted {
  std::string queue;
  std::string user;
  int pages = 0;
  int id = 0;
  double deliveredAt = 0;  // when its sink had read it to the end, by the 50 ms poll
  double rowAt = 0;        // when its first Jobs row was seen, by the 50 ms poll
  int rows = 0;
  int recordedPages = -1;
};

bool JobsPhase(int jobCount) {
  constexpr int kQueues = 5;
  constexpr int kUsers = 20;
  Queues queues;
  std::string error;
  if (!queues.Start(kQueues, "bench", error)) {
    std::printf("jobs: not run: %s\n", error.c_str());
    return false;
  }
  Server server;
  if (!server.Start(queues.cupsd, error)) {
    std::printf("jobs: not run: %s\n", error.c_str());
    return false;
  }
  if (!server.WaitForPrinters(queues.names, 30s)) {
    std::printf("jobs: not run: the %d queues were not all in Printers within 30 s\n", kQueues);
    server.Stop();
    return false;
  }
  const pid_t cupsdPid = FindCupsd(queues.cupsd);
  const int vpasPid = server.process->Pid();
  // the sessions settle on the queues before the clock starts
  std::this_thread::sleep_for(2s);

  std::vector<Submitted> jobs(static_cast<size_t>(jobCount));
  std::map<std::string, size_t> byKey;
  const ProcCpu vpasBefore = ReadCpu(vpasPid);
  const ProcCpu cupsdBefore = ReadCpu(cupsdPid);
  const double start = WallNow();
  const auto startSteady = std::chrono::steady_clock::now();
  const auto deadline = startSteady + std::chrono::milliseconds(200LL * jobCount) + 60s;

  // the submitter fills `jobs` and `byKey` while the loop below watches the sinks and the database
  std::mutex mutex;
  int refused = 0;
  std::string firstRefusal;
  std::atomic<bool> submitting{true};
  std::atomic<double> submitSeconds{0};
  std::thread submitter([&] {
    // one connection for every submission: the figure is the scheduler's and the server's, not connection setup
    http_t* http = ConnectTo(queues.cupsd);
    for (int k = 0; k < jobCount && std::chrono::steady_clock::now() < deadline; ++k) {
      const std::string queue = queues.names[static_cast<size_t>(k % kQueues)];
      const std::string user = "user" + std::to_string(k % kUsers);
      const int pages = 1 + k % 3;
      if (http == nullptr) http = ConnectTo(queues.cupsd);
      std::string why;
      const int id =
          http ? PrintJob(http, queues.cupsd, queue, user, "bench " + std::to_string(k), Document(k, user, pages), why)
               : 0;
      std::lock_guard lock(mutex);
      Submitted& job = jobs[static_cast<size_t>(k)];
      job.queue = queue;
      job.user = user;
      job.pages = pages;
      job.id = id;
      if (id == 0) {
        ++refused;
        if (firstRefusal.empty()) firstRefusal = why;
        httpClose(http);
        http = nullptr;
        continue;
      }
      byKey[Key(queue, id)] = static_cast<size_t>(k);
    }
    httpClose(http);
    submitSeconds = WallNow() - start;
    submitting = false;
  });

  Database db(server.Db());
  long long lastRowId = 0;
  long long rowsTotal = 0;
  // rows not matched yet: a row may come before its Print-Job answer has been read
  struct Row {
    std::string key;
    std::string text;
    double seenAt = 0;
    int pages = -1;
  };
  std::vector<Row> unmatched;
  std::vector<size_t> delivered(queues.sinks.size(), 0);
  auto poll = [&] {
    const double now = WallNow();
    std::lock_guard lock(mutex);
    for (size_t s = 0; s < queues.sinks.size(); ++s) {
      if (queues.sinks[s]->Documents() == delivered[s]) continue;
      const std::vector<std::string> documents = queues.sinks[s]->Contents();
      for (size_t d = delivered[s]; d < documents.size(); ++d) {
        const int index = DocumentIndex(documents[d]);
        if (index >= 0 && index < jobCount && jobs[static_cast<size_t>(index)].deliveredAt == 0)
          jobs[static_cast<size_t>(index)].deliveredAt = now;
      }
      delivered[s] = documents.size();
    }
    const auto rows = db.Rows(
        "select j.ID_Job, coalesce(p.PrinterName, '?' || j.Printer), j.ID_PrnJob, j.PrintPages from Jobs j "
        "left join Printers p on p.ID_Printer = j.Printer where j.ID_Job > " +
        std::to_string(lastRowId) + " order by j.ID_Job");
    for (const auto& row : rows) {
      lastRowId = std::max(lastRowId, std::atoll(row[0].c_str()));
      ++rowsTotal;
      unmatched.push_back({Key(row[1], std::atoi(row[2].c_str())),
                           row[1] + " job " + row[2] + " (ID_Job " + row[0] + ")", now,
                           row[3].empty() ? -1 : std::atoi(row[3].c_str())});
    }
    std::erase_if(unmatched, [&](const Row& row) {
      const auto found = byKey.find(row.key);
      if (found == byKey.end()) return false;
      Submitted& job = jobs[found->second];
      if (job.rows++ == 0) {
        job.rowAt = row.seenAt;
        job.recordedPages = row.pages;
      }
      return true;
    });
  };
  auto allAccounted = [&] {
    std::lock_guard lock(mutex);
    return std::all_of(jobs.begin(), jobs.end(), [](const Submitted& j) { return j.id == 0 || j.rows > 0; });
  };

  bool drained = false;
  long long notCompleted = -1;
  auto lastAsked = std::chrono::steady_clock::time_point{};
  while (std::chrono::steady_clock::now() < deadline) {
    poll();
    const bool allRows = !submitting && allAccounted();
    // asking the scheduler costs it CPU too, so once a second, or at once when every row is there
    if (allRows || std::chrono::steady_clock::now() - lastAsked >= 1s) {
      lastAsked = std::chrono::steady_clock::now();
      if (const auto open = queues.cupsd.TryJobs("not-completed"))
        notCompleted = static_cast<long long>(open->size());
    }
    if (allRows && notCompleted == 0) {
      drained = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  submitter.join();
  const int submitted = static_cast<int>(byKey.size());
  const double drainSeconds = WallNow() - start;
  const ProcCpu vpasAfter = ReadCpu(vpasPid);
  const ProcCpu cupsdAfter = ReadCpu(cupsdPid);
  const double vpasRss = ResidentBytes(vpasPid);
  // a row written twice may come a little after the first
  const auto settleUntil = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < settleUntil) {
    poll();
    std::this_thread::sleep_for(50ms);
  }
  const auto history = queues.cupsd.TryJobs("all");
  const std::optional<int> exitCode = server.Stop();

  std::vector<std::string> strays;
  for (const Row& row : unmatched) strays.push_back(row.text);
  std::map<std::string, CupsJob> cupsByKey;
  if (history)
    for (const CupsJob& job : *history) cupsByKey[Key(job.printer, job.id)] = job;
  long long accounted = 0, lost = 0, twice = 0, notFinished = 0, aborted = 0, pagesRight = 0, pagesWrong = 0;
  std::vector<double> lagCompleted, lagDelivered;
  std::vector<std::string> lostSamples, twiceSamples, pageSamples;
  std::map<std::string, int> pagesByImpressions;
  std::string wrongPageIds;
  std::vector<double> lagWrongPages;
  int lastCompleted = 0;
  double lastRow = 0;
  for (const Submitted& job : jobs) {
    if (job.id == 0) continue;
    const auto cups = cupsByKey.find(Key(job.queue, job.id));
    const bool completed = cups != cupsByKey.end() && cups->second.state == IPP_JSTATE_COMPLETED;
    if (cups != cupsByKey.end() && cups->second.state >= IPP_JSTATE_CANCELED && !completed) ++aborted;
    if (cups == cupsByKey.end() || cups->second.state < IPP_JSTATE_STOPPED) ++notFinished;
    if (completed) lastCompleted = std::max(lastCompleted, cups->second.completedAt);
    if (job.rows == 0) {
      ++lost;
      if (lostSamples.size() < 10) lostSamples.push_back(job.queue + " job " + std::to_string(job.id));
      continue;
    }
    ++accounted;
    lastRow = std::max(lastRow, job.rowAt);
    if (job.rows > 1) {
      twice += job.rows - 1;
      if (twiceSamples.size() < 10)
        twiceSamples.push_back(job.queue + " job " + std::to_string(job.id) + " x" + std::to_string(job.rows));
    }
    // what the scheduler said of the job's pages, beside what the row holds
    const std::string impressions =
        cups == cupsByKey.end() ? "not in cupsd"
                                : "cupsd job-impressions " + std::to_string(cups->second.impressions) + ", completed " +
                                      std::to_string(cups->second.impressionsCompleted);
    ++pagesByImpressions[(job.recordedPages == job.pages ? "right, " : "wrong, ") + impressions];
    if (job.recordedPages == job.pages) {
      ++pagesRight;
    } else {
      ++pagesWrong;
      if (job.deliveredAt > 0) lagWrongPages.push_back(job.rowAt - job.deliveredAt);
      wrongPageIds += (wrongPageIds.empty() ? "" : " ") + job.queue + "/" + std::to_string(job.id);
      if (pageSamples.size() < 5) {
        // the document the scheduler keeps: still there to be counted, or not
        const std::string spool = vpas::testing::ReadFileText(queues.cupsd.SpoolFile(job.id));
        const long long feeds = std::count(spool.begin(), spool.end(), '\f');
        const std::string kept =
            spool.empty() ? "no spool file" : "spool file holds " + std::to_string(feeds) + " form feeds";
        pageSamples.push_back(job.queue + " job " + std::to_string(job.id) + ": " +
                              std::to_string(job.recordedPages) + " for " + std::to_string(job.pages) + " (" +
                              impressions + "; " + kept + ")");
      }
    }
    if (completed && cups->second.completedAt > 0) lagCompleted.push_back(job.rowAt - cups->second.completedAt);
    if (job.deliveredAt > 0) lagDelivered.push_back(job.rowAt - job.deliveredAt);
  }

  const double vpasCpu = vpasAfter.own - vpasBefore.own;
  const double cupsdCpu = cupsdAfter.own - cupsdBefore.own;
  const double backendCpu = cupsdAfter.children - cupsdBefore.children;
  const double perJob = accounted > 0 ? 1000.0 / static_cast<double>(accounted) : 0;
  const double perSubmitted = submitted > 0 ? 1000.0 / submitted : 0;
  const Stats byCompletion = Summarise(lagCompleted);
  const Stats byDelivery = Summarise(lagDelivered);

  std::printf("\njobs: %d jobs round-robin on %d raw queues from %d users, 1-3 form-feed pages each\n", jobCount,
              kQueues, kUsers);
  const double submitTook = submitSeconds;
  std::printf("jobs:   submitted over one IPP connection in %.2f s (%.0f jobs/s); refused %d%s%s\n", submitTook,
              submitTook > 0 ? submitted / submitTook : 0, refused, refused ? ", first: " : "", firstRefusal.c_str());
  if (submitted + refused < jobCount)
    std::printf("jobs:   %d not submitted: the deadline came first\n", jobCount - submitted - refused);
  const std::string why =
      drained ? "" : " (deadline; " + std::to_string(notCompleted) + " not completed in cupsd at the last ask)";
  std::printf("jobs:   %s after %.1f s%s\n", drained ? "drained" : "NOT drained", drainSeconds, why.c_str());
  if (lastCompleted > 0 && lastRow > 0)
    std::printf("jobs:   last completion in cupsd %.0f s after the first submission, last row %.1f s after it\n",
                lastCompleted - start, lastRow - start);
  std::printf("jobs:   server exit after ShutDown: %s; resident memory at the end %.1f MB\n",
              exitCode ? std::to_string(*exitCode).c_str() : "none within 30 s", vpasRss / 1e6);

  std::printf("\n%-34s %14s   %s\n", "", "vpas", "reference");
  std::printf("%-34s %14d\n", "jobs submitted (taken by cupsd)", submitted);
  std::printf("%-34s %14lld   %lld completed in cupsd, %lld canceled/aborted, %lld unfinished\n",
              "accounted (a Jobs row)", accounted,
              static_cast<long long>(submitted) - aborted - notFinished, aborted, notFinished);
  std::printf("%-34s %14lld\n", "lost (no row)", lost);
  std::printf("%-34s %14lld   (extra rows for one printer + job id)\n", "twice", twice);
  std::printf("%-34s %14zu   (rows of no submitted job; %lld rows in all)\n", "strays", strays.size(), rowsTotal);
  std::printf("%-34s %14lld   %lld wrong\n", "pages right (form feeds)", pagesRight, pagesWrong);
  std::printf("%-34s %7.2f /%5.2f s   p90 %.2f s, over %zu jobs; CUPS time-at-completed has whole seconds,\n",
              "lag completed -> row, median/max", byCompletion.median, byCompletion.max, byCompletion.p90,
              byCompletion.count);
  std::printf("%-34s %14s   so this overstates by 0-1 s (0.5 s on average)\n", "", "");
  std::printf("%-34s %7.2f /%5.2f s   p90 %.2f s, over %zu jobs; from the sink's read of the document\n",
              "lag delivered -> row, median/max", byDelivery.median, byDelivery.max, byDelivery.p90, byDelivery.count);
  std::printf("%-34s %14s   (50 ms polls; includes the backend's exit and cupsd completing the job)\n", "", "");
  std::printf("%-34s %11.3f ms   cupsd %.3f ms; its backends %.3f ms more\n", "CPU per job (utime+stime)",
              vpasCpu * perJob, cupsdCpu * perSubmitted, backendCpu * perSubmitted);
  std::printf("%-34s %12.2f s   cupsd %.2f s, backends %.2f s (cupsd also answers the server and this bench)\n",
              "CPU over the run", vpasCpu, cupsdCpu, backendCpu);

  for (const std::string& sample : lostSamples) {
    std::printf("lost: %s\n", sample.c_str());
  }
  for (const std::string& sample : twiceSamples) std::printf("twice: %s\n", sample.c_str());
  for (size_t i = 0; i < strays.size() && i < 10; ++i) std::printf("stray: %s\n", strays[i].c_str());
  for (const std::string& sample : pageSamples) std::printf("pages: %s\n", sample.c_str());
  if (pagesWrong > 0) {
    std::printf("pages: wrong on %s\n", wrongPageIds.c_str());
    const Stats wrong = Summarise(lagWrongPages);
    std::printf("pages: their rows came %.2f s (median) / %.2f s (max) after delivery, all rows %.2f / %.2f s\n",
                wrong.median, wrong.max, byDelivery.median, byDelivery.max);
  }
  if (pagesWrong > 0)
    for (const auto& [kind, count] : pagesByImpressions) std::printf("pages: %4d %s\n", count, kind.c_str());
  // the evidence goes with the temporary directory, so the log lines of the faulty jobs are shown here
  size_t shown = 0;
  for (const Submitted& job : jobs) {
    if (job.id == 0 || (job.rows == 1 && job.recordedPages == job.pages) || shown >= 5) continue;
    ++shown;
    for (const std::string& line : LogLines(server.Log(), job.queue, job.id, 8))
      std::printf("vpas.log (%s %d): %s\n", job.queue.c_str(), job.id, line.c_str());
  }
  if (lost + twice + pagesWrong > 0 || !strays.empty()) {
    const std::string kept = "/tmp/cups_bench-vpas-" + std::to_string(::getpid());
    std::error_code failed;
    std::filesystem::copy_file(server.Log(), kept + ".log", std::filesystem::copy_options::overwrite_existing, failed);
    if (!failed) std::printf("the server's log is kept as %s.log\n", kept.c_str());
    std::filesystem::copy_file(server.Db(), kept + ".sqlite", std::filesystem::copy_options::overwrite_existing,
                               failed);
    // rows may still sit in the write-ahead log beside it
    std::filesystem::copy_file(server.Db() + "-wal", kept + ".sqlite-wal",
                               std::filesystem::copy_options::overwrite_existing, failed);
    std::printf("its database as %s.sqlite\n", kept.c_str());
  }
  std::fflush(stdout);
  return drained && lost == 0 && twice == 0 && strays.empty() && refused == 0;
}

bool IdlePhase(int seconds) {
  constexpr int kQueues = 50;
  Queues queues;
  std::string error;
  if (!queues.Start(kQueues, "idle", error)) {
    std::printf("idle: not run: %s\n", error.c_str());
    return false;
  }
  // the scheduler's own idle cost before any server asks it anything
  const pid_t cupsdPid = FindCupsd(queues.cupsd);
  const int aloneSeconds = std::min(seconds, 15);
  const ProcCpu aloneBefore = ReadCpu(cupsdPid);
  std::this_thread::sleep_for(std::chrono::seconds(aloneSeconds));
  const double cupsdAlone = ReadCpu(cupsdPid).own - aloneBefore.own;
  Server server;
  if (!server.Start(queues.cupsd, error)) {
    std::printf("idle: not run: %s\n", error.c_str());
    return false;
  }
  if (!server.WaitForPrinters(queues.names, 60s)) {
    std::printf("idle: not run: the %d queues were not all in Printers within 60 s\n", kQueues);
    server.Stop();
    return false;
  }
  const int vpasPid = server.process->Pid();
  std::this_thread::sleep_for(5s);
  const ProcCpu vpasBefore = ReadCpu(vpasPid);
  const ProcCpu cupsdBefore = ReadCpu(cupsdPid);
  const ProcCpu selfBefore = ReadCpu(::getpid());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const ProcCpu vpasAfter = ReadCpu(vpasPid);
  const ProcCpu cupsdAfter = ReadCpu(cupsdPid);
  const ProcCpu selfAfter = ReadCpu(::getpid());
  const double rss = ResidentBytes(vpasPid);
  const bool running = server.process->Running();
  const std::optional<int> exitCode = server.Stop();

  const double vpasCpu = vpasAfter.own - vpasBefore.own;
  const double cupsdCpu = cupsdAfter.own - cupsdBefore.own;
  const double selfCpu = selfAfter.own - selfBefore.own;
  std::printf("\nidle: %d raw queues, no jobs, measured over %.1f s after 5 s of settling\n", kQueues, elapsed);
  std::printf("\n%-34s %14s   %s\n", "", "vpas", "reference over the same seconds");
  std::printf("%-34s %11.2f s    cupsd %.2f s (it answers the server's requests too)\n", "CPU", vpasCpu, cupsdCpu);
  std::printf("%-34s %12.3f %%   cupsd %.3f %%; this bench's 50 socket sinks %.3f %%\n", "share of one core",
              100.0 * vpasCpu / elapsed, 100.0 * cupsdCpu / elapsed, 100.0 * selfCpu / elapsed);
  std::printf("%-34s %14s   cupsd alone, before the server started: %.3f %% over %d s\n", "", "",
              100.0 * cupsdAlone / aloneSeconds, aloneSeconds);
  std::printf("%-34s %11.1f MB\n", "resident memory", rss / 1e6);
  std::printf("%-34s %14s\n", "server after ShutDown", exitCode ? ("exit " + std::to_string(*exitCode)).c_str()
                                                                     : (running ? "no exit within 30 s" : "died"));
  std::fflush(stdout);
  return running && exitCode == 0;
}

bool IsNumber(const char* text) { return *text != '\0' && std::strspn(text, "0123456789") == std::strlen(text); }

}  // namespace

int main(int argc, char** argv) {
  int jobCount = 500;
  int idleSeconds = 60;
  std::string mode = "jobs";
  bool modeGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // a number before the mode is the job count, one after it the idle seconds
    if (IsNumber(argv[i])) {
      (modeGiven ? idleSeconds : jobCount) = std::atoi(argv[i]);
    } else if (arg == "jobs" || arg == "idle" || arg == "both") {
      mode = arg;
      modeGiven = true;
    } else {
      std::fprintf(stderr, "usage: cups_bench [jobs] [jobs|idle|both [idleSeconds]]\n");
      return 2;
    }
  }
  if (const std::string why = TestCupsd::Unavailable(); !why.empty()) {
    std::printf("not run: %s\n", why.c_str());
    return 1;
  }
  bool ok = true;
  if (mode != "idle") ok = JobsPhase(std::max(jobCount, 1)) && ok;
  if (mode != "jobs") ok = IdlePhase(std::max(idleSeconds, 1)) && ok;
  return ok ? 0 : 1;
}
