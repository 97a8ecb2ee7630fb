// A real CUPS scheduler on a free loopback port, with every directory in a temporary one, for the tests
// of the CUPS spooler; and a socket "printer" that swallows the documents its queues send.
//
// What cupsd 2.4 (Debian 12) needs to run this way, found by trying:
// - root: cupsd drops the filters and backends to `User lp` / `Group lp` and refuses `User root`;
//   the whole tree must be traversable by lp, so the temporary directory (0700 from mkdtemp) is
//   made 0755. cupsd itself chowns/chmods ServerRoot (root:lp 0755), RequestRoot (root:lp 0710),
//   CacheDir (root:lp 0770) and StateDir when it starts, but NOT TempDir: that one must be made
//   root:lp 01770 by hand, or every filter fails with "Can't create temporary file" (raw queues
//   still work, as they run the backend alone).
// - `cupsd -f -c <cupsd.conf> -s <cups-files.conf>`, both paths absolute; ServerBin and DataDir keep
//   the system's /usr/lib/cups and /usr/share/cups so the backends, filters and drivers are found.
// - A port taken between choosing and binding does not stop cupsd, not even with `FatalErrors all -browse`: it
//   logs "Unable to open listen socket" and runs on, deaf; Start() watches for that line and moves on.
// - `User root` is refused ("Will not use User root ... for security reasons").
// - No Unix socket is configured, so the test scheduler never meets the system one; clients use
//   `-h 127.0.0.1:PORT`. Over TCP the request carries requesting-user-name only (no peer credentials),
//   so the policy grants every operation with no `Require` and no `AuthType`, and makes job and
//   subscription values public (`JobPrivateValues none`), else Get-Jobs hides the job names and users
//   from anyone but the owner.
// - `lpadmin -m raw` still works in 2.4 (it prints a deprecation warning on stderr); the generic
//   PostScript driver is `drv:///sample.drv/generic.ppd` (from /usr/share/cups/drv/sample.drv; it
//   prints a "drivers are deprecated" warning too). /usr/share/cups/model is empty here.
// - The socket backend takes `socket://127.0.0.1:PORT/?snmp=false` and does the copies of a raw job
//   itself: `lp -n 2` arrives as ONE connection carrying the document twice. After sending it shuts
//   its side down and waits for the printer's EOF, so a connection accepted but not read keeps the job
//   "processing" (seen for 20 s and more) — which is how SocketSink::Hold works. A refused connection
//   instead makes the backend retry only after 5, 10, ... 30 s.
// - SIGTERM stops cupsd within about 2 s. With `DirtyCleanInterval 0` the job history, printers.conf and
//   job.cache are written at once, so even after SIGKILL a restart on the same directories lists the
//   queues and the completed jobs; `PreserveJobFiles Yes` keeps RequestRoot/dNNNNN-NNN after completion.
#pragma once

#include <cups/cups.h>
#include <cups/ipp.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/free_port.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

namespace vpas::testing {

using namespace std::chrono_literals;

inline constexpr const char* kCupsd = "/usr/sbin/cupsd";
inline constexpr const char* kLpadmin = "/usr/sbin/lpadmin";
inline constexpr const char* kLp = "/usr/bin/lp";
inline constexpr const char* kLpstat = "/usr/bin/lpstat";
inline constexpr const char* kGenericPostScriptDriver = "drv:///sample.drv/generic.ppd";
inline constexpr const char* kGenericPostScriptSource = "/usr/share/cups/drv/sample.drv";

// Runs `path` with these arguments (no shell) and environment, stdout and stderr together into
// `output` when given. The exit status, or -1 when it could not start, died of a signal or outlived
// `limit` (then it is killed).
inline int RunProgram(const std::string& path, const std::vector<std::string>& args, std::string* output,
                      std::vector<std::string> env, std::chrono::milliseconds limit = 30s) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  std::string error;
  const pid_t pid = SpawnProgram(path, args, std::move(env), pipeFds[1], "", false, error);
  ::close(pipeFds[1]);
  if (pid == -1) {
    ::close(pipeFds[0]);
    if (output != nullptr) *output = error;
    return -1;
  }
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      timedOut = true;
      break;
    }
    pollfd readable{pipeFds[0], POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (output != nullptr) *output = std::move(text);
  if (timedOut || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The processes below `root` (children, their children...), read from /proc.
inline std::vector<pid_t> DescendantsOf(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, ppid)
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFileText(entry.path().string() + "/stat");
    // the command name in parentheses may itself hold spaces and parentheses
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    parents.emplace_back(static_cast<pid_t>(std::stoi(name)), static_cast<pid_t>(ppid));
  }
  std::vector<pid_t> found = {root};
  for (size_t next = 0; next < found.size(); ++next) {
    for (const auto& [pid, ppid] : parents) {
      if (ppid == found[next]) found.push_back(pid);
    }
  }
  found.erase(found.begin());
  return found;
}

// Waits until the process is gone or a zombie (someone else's child: it cannot be reaped here).
inline bool WaitUntilDead(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close, 4, ") Z ") == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// One job as Get-Jobs reports it.
struct CupsJob {
  int id = 0;
  ipp_jstate_t state = IPP_JSTATE_PENDING;
  std::string printer;  // the queue name, from job-printer-uri
  std::string user;     // job-originating-user-name
  std::string title;    // job-name
  int completedAt = 0;  // time-at-completed, whole seconds since the epoch; 0 while not completed
  int impressions = -1;  // job-impressions, -1 when the scheduler gives none
  int impressionsCompleted = -1;
};

// cupsd in the foreground with its configuration, spool, cache, state and logs in a temporary
// directory, listening on 127.0.0.1 only; stopped by Stop(), Kill() or the destructor.
class TestCupsd {
 public:
  TestCupsd() = default;
  ~TestCupsd() { Stop(); }
  TestCupsd(const TestCupsd&) = delete;
  TestCupsd& operator=(const TestCupsd&) = delete;

  // Why this machine cannot run a test cupsd, or empty when it can.
  static std::string Unavailable() {
    if (::geteuid() != 0) return "cupsd runs its backends as lp and needs to be started as root";
    for (const char* tool : {kCupsd, kLpadmin, kLp, kLpstat}) {
      if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
    }
    if (::getpwnam("lp") == nullptr) return "there is no lp user for the filters and backends";
    return {};
  }

  // "warn" by default; "debug" logs every filter's arguments and environment. Applies from the next start.
  void SetLogLevel(std::string level) { logLevel_ = std::move(level); }
  // Lines appended to cupsd.conf at the next start (e.g. "ErrorPolicy abort-job").
  void SetExtraConfig(std::string lines) { extraConfig_ = std::move(lines); }

  // Starts cupsd and waits until it answers IPP. The first start makes the directories and picks the
  // port; later ones (after Stop or Kill) reuse both, so queues and job history carry over.
  bool Start(std::string* error = nullptr) {
    std::string why;
    const bool ok = StartOnce(why);
    if (!ok && error != nullptr) *error = why + "\n" + ErrorLog();
    return ok;
  }

  // SIGTERM, then SIGKILL when cupsd has not finished within 10 s.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!Reap(10s)) Kill();
    pid_ = -1;
  }

  // A crash: SIGKILL at once. The filters and backends cupsd had started are killed too, which a real
  // crash would not do, so that none of them outlives the test.
  void Kill() {
    if (pid_ <= 0) return;
    const std::vector<pid_t> children = DescendantsOf(pid_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    for (pid_t child : children) ::kill(child, SIGKILL);
    for (pid_t child : children) WaitUntilDead(child, 5s);
    pid_ = -1;
  }

  bool Restart(std::string* error = nullptr) {
    Stop();
    return Start(error);
  }

  bool Running() const { return pid_ > 0; }
  uint16_t Port() const { return port_; }
  // The server argument of the client tools' -h.
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string PrinterUri(const std::string& queue) const { return "ipp://" + Host() + "/printers/" + queue; }
  std::string Dir() const { return dir_ ? dir_->path() : std::string(); }
  std::string ServerRoot() const { return Dir() + "/conf"; }
  std::string RequestRoot() const { return Dir() + "/spool"; }
  std::string CacheDir() const { return Dir() + "/cache"; }
  std::string StateDir() const { return Dir() + "/state"; }
  // The spooled copy of a job's document (1-based), kept after completion.
  std::string SpoolFile(int job, int document = 1) const {
    char name[32];
    std::snprintf(name, sizeof name, "/d%05d-%03d", job, document);
    return RequestRoot() + name;
  }
  // The scheduler's log and whatever it wrote to stderr before the log was open.
  std::string ErrorLog() const {
    if (!dir_) return {};
    return ReadFileText(Dir() + "/log/cupsd.out") + ReadFileText(Dir() + "/log/error_log");
  }

  // A queue without a driver that passes documents to the device untouched.
  bool AddRawQueue(const std::string& name, const std::string& deviceUri, std::string* output = nullptr) {
    return RunTool(kLpadmin, {"-h", Host(), "-p", name, "-E", "-v", deviceUri, "-m", "raw"}, output) == 0;
  }
  // A queue with the generic PostScript driver, so documents go through the CUPS filters; false when
  // the driver is not installed.
  bool AddPostScriptQueue(const std::string& name, const std::string& deviceUri, std::string* output = nullptr) {
    if (::access(kGenericPostScriptSource, R_OK) != 0) return false;
    return RunTool(kLpadmin, {"-h", Host(), "-p", name, "-E", "-v", deviceUri, "-m", kGenericPostScriptDriver},
                   output) == 0;
  }
  bool DeleteQueue(const std::string& name, std::string* output = nullptr) {
    return RunTool(kLpadmin, {"-h", Host(), "-x", name}, output) == 0;
  }

  // /usr/bin/lp against this scheduler; its exit status.
  int RunLp(const std::vector<std::string>& args, std::string* output = nullptr) const {
    std::vector<std::string> all = {"-h", Host()};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool(kLp, all, output);
  }
  // Any client tool, with HOME in the temporary directory (no lpoptions of the user running the test)
  // and CUPS_SERVER pointing here; `args` must carry -h Host() for tools that do not read CUPS_SERVER.
  int RunTool(const std::string& path, const std::vector<std::string>& args, std::string* output = nullptr) const {
    return RunProgram(path, args, output,
                      {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C", "HOME=" + Dir(), "CUPS_SERVER=" + Host()});
  }

  // Get-Jobs for every queue; `which` is "completed", "not-completed" or "all".
  std::vector<CupsJob> Jobs(const std::string& which = "all") const { return TryJobs(which).value_or(std::vector<CupsJob>{}); }

  // The same; nullopt when the scheduler did not answer.
  std::optional<std::vector<CupsJob>> TryJobs(const std::string& which) const {
    http_t* http = Connect();
    if (http == nullptr) return std::nullopt;
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "root");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, which.c_str());
    static const char* const kWanted[] = {"job-id",           "job-state",         "job-printer-uri",
                                          "job-originating-user-name", "job-name", "time-at-completed",
                                          "job-impressions",  "job-impressions-completed"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 8, nullptr, kWanted);
    ipp_t* response = cupsDoRequest(http, request, "/");
    httpClose(http);
    if (response == nullptr || ippGetStatusCode(response) > IPP_STATUS_OK_CONFLICTING) {
      // "not found" is how the scheduler answers a Get-Jobs that matches no job
      const bool none = response != nullptr && ippGetStatusCode(response) == IPP_STATUS_ERROR_NOT_FOUND;
      ippDelete(response);
      if (none) return std::vector<CupsJob>{};
      return std::nullopt;
    }
    std::vector<CupsJob> jobs;
    CupsJob job;
    auto flush = [&] {
      if (job.id > 0) jobs.push_back(job);
      job = CupsJob{};
    };
    for (ipp_attribute_t* attr = ippFirstAttribute(response); attr != nullptr; attr = ippNextAttribute(response)) {
      const char* name = ippGetName(attr);
      // a nameless attribute separates one job's group from the next
      if (name == nullptr) {
        flush();
        continue;
      }
      const std::string key = name;
      const bool integer = ippGetValueTag(attr) == IPP_TAG_INTEGER;
      if (key == "job-id") job.id = ippGetInteger(attr, 0);
      if (key == "job-state") job.state = static_cast<ipp_jstate_t>(ippGetInteger(attr, 0));
      if (key == "job-originating-user-name") job.user = ippGetString(attr, 0, nullptr);
      if (key == "job-name") job.title = ippGetString(attr, 0, nullptr);
      if (key == "time-at-completed" && integer) job.completedAt = ippGetInteger(attr, 0);
      if (key == "job-impressions" && integer) job.impressions = ippGetInteger(attr, 0);
      if (key == "job-impressions-completed" && integer) job.impressionsCompleted = ippGetInteger(attr, 0);
      if (key == "job-printer-uri") {
        const std::string uri = ippGetString(attr, 0, nullptr);
        job.printer = uri.substr(uri.rfind('/') + 1);
      }
    }
    flush();
    ippDelete(response);
    return jobs;
  }

  // The job as Get-Jobs lists it; id 0 when it is not there.
  CupsJob Job(int id) const {
    for (const CupsJob& job : Jobs("all")) {
      if (job.id == id) return job;
    }
    return {};
  }

  // Polls until the job reaches `state`.
  bool WaitForJobState(int id, ipp_jstate_t state, std::chrono::milliseconds limit = 30s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (Job(id).state == state) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  // True when cupsd answers an IPP request (CUPS-Get-Printers; "not found" with no queues counts).
  bool Answers() const {
    http_t* http = Connect(1.0);
    if (http == nullptr) return false;
    ipp_t* response = cupsDoRequest(http, ippNewRequest(IPP_OP_CUPS_GET_PRINTERS), "/");
    const bool answered = response != nullptr;
    ippDelete(response);
    httpClose(http);
    return answered;
  }

 private:
  // Requests give up after `seconds`, so a peer that never answers cannot hang a test.
  http_t* Connect(double seconds = 5.0) const {
    http_t* http = httpConnect2("127.0.0.1", port_, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 2000, nullptr);
    if (http != nullptr) httpSetTimeout(http, seconds, nullptr, nullptr);
    return http;
  }

  bool StartOnce(std::string& error) {
    if (pid_ > 0) return true;
    if (std::string why = Unavailable(); !why.empty()) {
      error = why;
      return false;
    }
    const bool fresh = !dir_;
    if (fresh && !MakeDirectories(error)) return false;
    // only a fresh scheduler may move to another port when the chosen one was taken meanwhile
    for (int attempt = 0; attempt < (fresh ? 5 : 2); ++attempt) {
      if (fresh) port_ = FreeLoopbackPortOf(SOCK_STREAM);
      if (port_ == 0) continue;
      WriteConfig();
      const size_t logStart = ReadFileText(Dir() + "/log/error_log").size();
      if (Spawn(error) && WaitUntilAnswering(logStart, error)) return true;
      if (!fresh) std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  bool MakeDirectories(std::string& error) {
    dir_ = std::make_unique<TempDir>("cupsd");
    const passwd* lp = ::getpwnam("lp");
    for (const char* sub : {"conf", "spool", "cache", "state", "tmp", "log"}) {
      std::error_code failed;
      std::filesystem::create_directories(Dir() + "/" + sub, failed);
      if (failed) {
        error = "cannot create " + Dir() + "/" + sub + ": " + failed.message();
        return false;
      }
    }
    // lp must reach the spool (backends open the documents) and write the filters' temporary files
    if (::chmod(Dir().c_str(), 0755) != 0 || ::chown((Dir() + "/tmp").c_str(), 0, lp->pw_gid) != 0 ||
        ::chmod((Dir() + "/tmp").c_str(), 01770) != 0) {
      error = "cannot set the permissions under " + Dir();
      return false;
    }
    return true;
  }

  void WriteConfig() const {
    const std::string dir = Dir();
    WriteFileText(ServerRoot() + "/cups-files.conf",
                  "ServerRoot " + ServerRoot() + "\nRequestRoot " + RequestRoot() + "\nCacheDir " + CacheDir() +
                      "\nStateDir " + StateDir() + "\nTempDir " + dir + "/tmp\nErrorLog " + dir +
                      "/log/error_log\nAccessLog " + dir + "/log/access_log\nPageLog " + dir +
                      "/log/page_log\nUser lp\nGroup lp\nSystemGroup root\nFileDevice Yes\n");
    WriteFileText(ServerRoot() + "/cupsd.conf", "LogLevel " + logLevel_ + "\nMaxLogSize 0\nListen 127.0.0.1:" +
                                                    std::to_string(port_) + "\n" + kCupsdPolicy + extraConfig_ +
                                                    "\n");
  }

  bool Spawn(std::string& error) {
    const std::string out = Dir() + "/log/cupsd.out";
    std::vector<std::string> args = {"-f", "-c", ServerRoot() + "/cupsd.conf", "-s", ServerRoot() + "/cups-files.conf"};
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
    pid_ = SpawnProgram(kCupsd, std::move(args), std::move(env), -1, out, true, error);
    return pid_ != -1;
  }

  // `logStart`: the error log's size before this start; only what follows is this cupsd's.
  bool WaitUntilAnswering(size_t logStart, std::string& error) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error = "cupsd exited with status " + std::to_string(status);
        return false;
      }
      const std::string log = ReadFileText(Dir() + "/log/error_log");
      if (log.find("Unable to open listen socket", std::min(logStart, log.size())) != std::string::npos) {
        error = "cupsd could not listen on port " + std::to_string(port_);
        Kill();
        return false;
      }
      if (Answers()) return true;
      std::this_thread::sleep_for(50ms);
    }
    error = "cupsd did not answer within 10 s";
    Kill();
    return false;
  }

  // Waits for cupsd to exit; false when it is still running after `limit`.
  bool Reap(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Everything open to loopback clients without authentication; job details public to every requester.
  static constexpr const char* kCupsdPolicy = R"(Browsing No
BrowseLocalProtocols none
WebInterface No
DefaultAuthType None
DefaultEncryption Never
DirtyCleanInterval 0
PreserveJobHistory Yes
PreserveJobFiles Yes
MaxJobs 0
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
)";

  std::unique_ptr<TempDir> dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string logLevel_ = "warn";
  std::string extraConfig_;
};

// A raw socket "printer" on a free loopback port: reads each connection to EOF, one at a time, and
// counts each as one document. Throws std::runtime_error when it cannot listen.
class SocketSink {
 public:
  SocketSink() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (listener_ >= 0) ::close(listener_);
      throw std::runtime_error("SocketSink cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SocketSink() {
    stop_ = true;
    thread_.join();
    for (int connection : parked_) ::close(connection);
    ::close(listener_);
  }
  SocketSink(const SocketSink&) = delete;
  SocketSink& operator=(const SocketSink&) = delete;

  // While held, connections are accepted (and counted) but not read: the backend has written a small
  // document into the socket buffers, or blocks writing a large one, and waits for the printer's EOF,
  // so the CUPS job stays processing. Released, the parked connections are read in arrival order.
  void Hold(bool held) { held_ = held; }

  uint16_t Port() const { return port_; }
  std::string Uri() const { return "socket://127.0.0.1:" + std::to_string(port_) + "/?snmp=false"; }

  // Connections accepted so far, held ones included.
  size_t Connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  size_t Documents() const {
    std::lock_guard lock(mutex_);
    return documents_.size();
  }
  size_t Bytes() const {
    std::lock_guard lock(mutex_);
    size_t total = 0;
    for (const std::string& document : documents_) total += document.size();
    return total;
  }
  // Every document read so far, in arrival order.
  std::vector<std::string> Contents() const {
    std::lock_guard lock(mutex_);
    return documents_;
  }

  bool WaitForConnections(size_t count, std::chrono::milliseconds limit = 30s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return connections_ >= count; });
  }
  bool WaitForDocuments(size_t count, std::chrono::milliseconds limit = 30s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return documents_.size() >= count; });
  }

 private:
  void Serve() {
    while (!stop_) {
      if (!held_ && !parked_.empty()) {
        const int connection = parked_.front();
        parked_.erase(parked_.begin());
        if (!Read(connection)) return;
        continue;
      }
      pollfd pending{listener_, POLLIN, 0};
      if (::poll(&pending, 1, 50) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      changed_.notify_all();
      if (held_ || !parked_.empty()) {
        parked_.push_back(connection);
      } else if (!Read(connection)) {
        return;
      }
    }
  }

  // Reads the connection to EOF (or an error) and keeps it as a document; false when stopped first.
  bool Read(int connection) {
    std::string document;
    bool complete = false;
    while (!stop_ && !complete) {
      pollfd readable{connection, POLLIN, 0};
      if (::poll(&readable, 1, 50) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n > 0) {
        document.append(buffer, static_cast<size_t>(n));
      } else {
        complete = true;
      }
    }
    ::close(connection);
    if (!complete) return false;
    {
      std::lock_guard lock(mutex_);
      documents_.push_back(std::move(document));
    }
    changed_.notify_all();
    return true;
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> held_{false};
  std::atomic<bool> stop_{false};
  std::vector<int> parked_;  // only the serving thread touches it until the destructor
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  size_t connections_ = 0;
  std::vector<std::string> documents_;
  std::thread thread_;
};

}  // namespace vpas::testing
