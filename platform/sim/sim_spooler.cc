// The simulated spooler: printers.ini queues, inbox pick-up, job progress on the injected clock, handles and notifications.
#include "platform/sim/sim_spooler.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "platform/compact_job.h"
#include "platform/spooler_records.h"
#include "platform/shd_file.h"
#include "platform/sim/sim_job_history.h"
#include "platform/write_all.h"
#include "shared/text.h"

namespace vpas::platform {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;
namespace fs = std::filesystem;

// the pump's pace without inotify, and the shortest spell between two passes with it
constexpr auto kPumpInterval = 50ms;
// a due time further off than this is looked at again then: a day is no cost and no arithmetic overflows
constexpr auto kLongestSleep = 24h;
constexpr uint32_t kSimDirEvents = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_MODIFY |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kInboxEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                  IN_MOVE_SELF | IN_ONLYDIR;
// a .job whose data file has not shown up after this long is dropped
constexpr auto kOrphanJobTimeout = 10s;
// a file or folder changed this recently may change again within the same time stamp, so it is looked at again
constexpr auto kRacyWindow = 2s;
constexpr size_t kMaxIniBytes = size_t{1} << 20;
constexpr size_t kMaxJobFileBytes = size_t{64} << 10;
constexpr size_t kCopyBufferBytes = size_t{64} << 10;
constexpr uint32_t kHaltingPrinterBits =
    kPrinterPaused | kPrinterError | kPrinterPaperJam | kPrinterPaperOut | kPrinterOffline;
constexpr uint32_t kDerivedJobBits = kJobPrinting | kJobOffline | kJobPaperOut | kJobError;
constexpr const char* kInvalidPrinterName = "The printer name is invalid.";
constexpr const char* kInjectedFailure = "injected failure";
constexpr const char* kPrintProcessor = "winprint";
// the owner of a job whose description could not be read: never the server's own account
constexpr const char* kUnknownOwner = "unknown";
// the newest finished jobs of a queue kept in memory besides its history file
constexpr size_t kHistoryInMemory = 256;
// the longest start delay or page time a queue takes: eleven and a half days
constexpr double kMaxSeconds = 1e6;
constexpr const char* kMaxSecondsText = "1000000";

// ---- small INI reader ----------------------------------------------------

struct IniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> values;
};

struct IniText {
  std::vector<IniSection> sections;
  std::vector<std::string> problems;
};

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

IniText ParseIni(std::string_view text) {
  IniText ini;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  size_t lineNumber = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++lineNumber;
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    const std::string where = "line " + std::to_string(lineNumber) + ": ";
    if (line.front() == '[') {
      const std::string_view name = line.back() == ']' ? Trim(line.substr(1, line.size() - 2)) : std::string_view();
      if (name.empty()) {
        ini.problems.push_back(where + "bad section header");
        continue;
      }
      ini.sections.push_back(IniSection{std::string(name), {}});
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos || Trim(line.substr(0, equals)).empty()) {
      ini.problems.push_back(where + "not a key=value line");
      continue;
    }
    if (ini.sections.empty()) {
      ini.problems.push_back(where + "key outside a section");
      continue;
    }
    ini.sections.back().values.emplace_back(std::string(Trim(line.substr(0, equals))),
                                            std::string(Trim(line.substr(equals + 1))));
  }
  return ini;
}

std::optional<int64_t> ParseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

// A number of seconds that is not negative; a huge one may come back infinite, for the reader to clamp.
std::optional<double> ParseSeconds(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // beyond a double either way: the exponent's sign tells too large from too small
    const size_t exponent = text.find_first_of("eE");
    const bool tiny = exponent != std::string_view::npos && exponent + 1 < text.size() && text[exponent + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    if (text.front() == '-') value = -value;
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  if (std::isnan(value) || value < 0) return std::nullopt;
  return value;
}

// Reads the keys of one section: each known key once, checked against its range; problems name the key.
class SectionReader {
 public:
  SectionReader(const IniSection& section, std::vector<std::string>& problems)
      : section_(section), problems_(problems) {}

  void Text(const char* key, std::string& out) {
    if (const std::string* value = Find(key)) out = *value;
  }
  template <typename Int>
  void Integer(const char* key, Int& out, int64_t low, int64_t high) {
    const std::string* value = Find(key);
    if (!value) return;
    const auto parsed = ParseInteger(*value);
    if (parsed && *parsed >= low && *parsed <= high) {
      out = static_cast<Int>(*parsed);
    } else {
      problems_.push_back(std::string(key) + " '" + *value + "' is not a whole number from " + std::to_string(low) +
                          " to " + std::to_string(high) + ", default used");
    }
  }
  void Flag(const char* key, bool& out) {
    int flag = out ? 1 : 0;
    Integer(key, flag, 0, 1);
    out = flag == 1;
  }
  void Seconds(const char* key, double& out) {
    const std::string* value = Find(key);
    if (!value) return;
    if (const auto parsed = ParseSeconds(*value)) {
      out = std::min(*parsed, kMaxSeconds);
      if (*parsed > kMaxSeconds) {
        problems_.push_back(std::string(key) + " '" + *value + "' is more than " + kMaxSecondsText + " seconds, " +
                            kMaxSecondsText + " used");
      }
    } else {
      problems_.push_back(std::string(key) + " '" + *value + "' is not a number of seconds, default used");
    }
  }
  // Keys that no reader asked for.
  void ReportUnknown() {
    for (const auto& entry : section_.values) {
      // a named reference, not a structured binding: clang 14 cannot capture those in a lambda
      const std::string& key = entry.first;
      if (std::none_of(known_.begin(), known_.end(), [&](const std::string& k) { return EqualsIgnoreCase(k, key); })) {
        problems_.push_back("unknown key " + key + " ignored");
      }
    }
  }

 private:
  const std::string* Find(const char* key) {
    known_.emplace_back(key);
    const std::string* found = nullptr;
    for (const auto& [name, value] : section_.values) {
      if (EqualsIgnoreCase(name, key)) found = &value;
    }
    return found;
  }

  const IniSection& section_;
  std::vector<std::string>& problems_;
  std::vector<std::string> known_;
};

struct QueueConfig {
  std::string port;
  std::string driver;
  std::string comment;
  std::string location;
  bool pooled = false;
  double startDelay = 0.5;
  double secondsPerPage = 0.05;
  uint32_t status = 0;
};

QueueConfig ReadQueueConfig(const IniSection& section, std::vector<std::string>& problems) {
  QueueConfig config;
  SectionReader reader(section, problems);
  reader.Text("Port", config.port);
  reader.Text("Driver", config.driver);
  reader.Text("Comment", config.comment);
  reader.Text("Location", config.location);
  reader.Flag("Pooled", config.pooled);
  reader.Seconds("StartDelay", config.startDelay);
  reader.Seconds("SecondsPerPage", config.secondsPerPage);
  reader.Integer("Status", config.status, 0, std::numeric_limits<uint32_t>::max());
  reader.ReportUnknown();
  return config;
}

struct JobSpec {
  std::string user;
  std::string machine;
  std::string document;
  std::string datatype;
  uint32_t totalPages = 0;
  int16_t copies = 1;
  int16_t color = 1;
  int16_t paperSize = 9;
  int16_t duplex = 1;
  uint32_t priority = 1;
  bool hold = false;
  bool noDevMode = false;
};

// `described` tells whether the text had a [Job] section.
JobSpec ReadJobSpec(std::string_view text, JobSpec defaults, std::vector<std::string>& problems, bool& described) {
  const IniText ini = ParseIni(text);
  problems.insert(problems.end(), ini.problems.begin(), ini.problems.end());
  JobSpec description = defaults;
  bool found = false;
  for (const IniSection& section : ini.sections) {
    if (!EqualsIgnoreCase(section.name, "Job")) {
      problems.push_back("section [" + section.name + "] ignored");
      continue;
    }
    found = true;
    SectionReader reader(section, problems);
    reader.Text("User", description.user);
    reader.Text("Machine", description.machine);
    reader.Text("Document", description.document);
    reader.Text("Datatype", description.datatype);
    reader.Integer("TotalPages", description.totalPages, 0, std::numeric_limits<uint32_t>::max());
    reader.Integer("Copies", description.copies, 1, std::numeric_limits<int16_t>::max());
    reader.Integer("Color", description.color, 1, 2);
    reader.Integer("PaperSize", description.paperSize, 1, std::numeric_limits<int16_t>::max());
    reader.Integer("Duplex", description.duplex, 1, 3);
    reader.Integer("Priority", description.priority, 1, 99);
    reader.Flag("Hold", description.hold);
    reader.Flag("NoDevMode", description.noDevMode);
    reader.ReportUnknown();
  }
  if (!found) problems.push_back("no [Job] section, defaults used");
  described = found;
  // an empty value is no better than a missing one
  if (description.document.empty()) description.document = defaults.document;
  if (description.datatype.empty()) description.datatype = defaults.datatype;
  return description;
}

// ---- files -----------------------------------------------------------------

struct FileStamp {
  bool exists = false;
  int64_t mtimeNs = 0;
  ino_t inode = 0;
  off_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return FileStamp{true, int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec, info.st_ino, info.st_size};
}

// File time stamps are coarse: a change within the same tick as the last look leaves the stamp as it was.
bool RecentlyChanged(const FileStamp& stamp) {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t nowNs = int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
  return nowNs - stamp.mtimeNs < std::chrono::duration_cast<Nanos>(kRacyWindow).count();
}

// Up to `limit` bytes of a file; false when it cannot be read, `tooLarge` when it holds more.
bool ReadSmallFile(const std::string& path, size_t limit, std::string& out, bool& tooLarge) {
  out.clear();
  tooLarge = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) {
      tooLarge = true;
      break;
    }
    out.append(buffer, static_cast<size_t>(n));
    // a short read of a regular file is its end: a small file takes one read
    if (static_cast<size_t>(n) < sizeof buffer) break;
  }
  ::close(fd);
  return true;
}

// Renames `from` to `to`; across file systems copies through a fixed buffer and removes the source.
bool MoveFile(const std::string& from, const std::string& to, std::string& error) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) {
    error = std::strerror(errno);
    return false;
  }
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    error = std::strerror(errno);
    return false;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    error = std::strerror(errno);
    ::close(in);
    return false;
  }
  std::vector<char> buffer(kCopyBufferBytes);
  bool ok = true;
  while (ok) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = WriteAll(out, std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  if (!ok) error = std::strerror(errno);
  ::close(in);
  if (::close(out) != 0 && ok) {
    ok = false;
    error = std::strerror(errno);
  }
  if (ok) {
    ::unlink(from.c_str());
  } else {
    ::unlink(to.c_str());
  }
  return ok;
}

uint32_t FileSize(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(info.st_size), UINT32_MAX));
}

std::string ProcessAccountName() {
  char buffer[4096];
  passwd entry {};
  passwd* result = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &result) == 0 && result != nullptr) {
    return result->pw_name;
  }
  const char* user = ::getenv("USER");
  return user ? user : "";
}

std::string ThisMachineName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  std::string name(host);
  name = name.substr(0, name.find('.'));
  return "\\\\" + ToUpperAscii(name);
}

Nanos SecondsToNanos(double seconds) {
  // 2^63 is exact as a double; anything from there on does not fit
  if (!(seconds * 1e9 < 9223372036854775808.0)) return Nanos::max();
  return Nanos(static_cast<int64_t>(std::llround(seconds * 1e9)));
}

// The start delay and `pages` page times (at least one); Nanos::max() when that
// does not fit, so that a job of absurd length prints for ever instead of at once.
Nanos PrintingTime(Nanos delay, Nanos perPage, uint32_t pages) {
  const int64_t count = std::max<uint32_t>(pages, 1);
  if (perPage.count() > 0 && perPage.count() > (Nanos::max() - delay).count() / count) return Nanos::max();
  return delay + perPage * count;
}

bool UsableFolderName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// ---- state -----------------------------------------------------------------

struct SimJob {
  CompactJob info;  // Status keeps kJobPaused and kJobSpooling as set; the kDerivedJobBits follow the progress
  // The spool file's name in the spool folder; its path and its shadow's are
  // made when needed, as 200,000 held jobs would otherwise keep two long paths each.
  std::string spoolName;
  std::string SpoolPath(const std::string& spoolDir) const { return spoolDir + "/" + spoolName; }
  std::string ShadowPath(const std::string& spoolDir) const { return ShadowPathOf(SpoolPath(spoolDir)); }
  Nanos progress{0};  // time credited towards start delay and pages
  std::optional<Steady::time_point> arrived;  // when the job entered the queue (the clock's moment)
  bool started = false;  // past its start delay: printing
  uint32_t bytesPrinted = 0;
};

// One change notification's side of the queue: what it has not yet been told.
struct NotifyState {
  std::condition_variable cv;
  bool dirty = false;
  bool woken = false;
  uint32_t changeWord = 0;
  bool printerChanged = false;
  std::set<uint32_t> changedJobs;
  std::optional<Steady::time_point> deadline;  // of a timed Wait in progress
};

// Guarded by Core::mutex, except the inbox fields, which only Pump touches.
struct QueueState {
  std::string name;
  QueueConfig config;
  bool present = false;
  uint64_t generation = 0;  // grows when the section disappears: older handles stay broken
  uint32_t status = 0;      // PrinterStatus bits
  std::list<SimJob> jobs;   // queue order; changed through Add, Erase, SetPriority, Credit and Restart
  // What lets a pass over a long queue look at its head alone: how many jobs
  // have each priority, how many have started printing or hold credited time,
  // and whether a job that is not printing may show derived bits or progress.
  std::array<uint32_t, 100> jobsOfPriority{};
  uint32_t startedJobs = 0;
  uint32_t creditedJobs = 0;
  bool refreshAll = false;
  uint64_t jobsVersion = 0;  // grows with every change a watcher is told of, and with the seconds printed
  std::vector<NotifyState*> watchers;
  std::optional<Steady::time_point> lastAdvance;
  // when its printing next changes by itself (the clock's time); none while it stands still
  std::optional<Steady::time_point> dueAt;
  SimJobHistory history;  // opened when the queue first appears
  void Add(SimJob job) {
    ++jobsOfPriority[PriorityIndex(job.info.Priority)];
    if (job.started) ++startedJobs;
    if (job.progress != Nanos(0)) ++creditedJobs;
    if (job.started || (job.info.Status & kDerivedJobBits) != 0 || job.info.PagesPrinted != 0 || job.info.Time != 0 ||
        job.bytesPrinted != 0)
      refreshAll = true;
    jobs.push_back(std::move(job));
  }
  void Erase(std::list<SimJob>::iterator job) {
    --jobsOfPriority[PriorityIndex(job->info.Priority)];
    if (job->started) --startedJobs;
    if (job->progress != Nanos(0)) --creditedJobs;
    jobs.erase(job);
  }
  void SetPriority(SimJob& job, uint32_t priority) {
    --jobsOfPriority[PriorityIndex(job.info.Priority)];
    job.info.Priority = priority;
    ++jobsOfPriority[PriorityIndex(priority)];
  }
  // adds printing time; the job starts once it has waited out `delay`
  void Credit(SimJob& job, Nanos by, Nanos delay) {
    if (job.progress == Nanos(0) && by != Nanos(0)) ++creditedJobs;
    job.progress += by;
    if (!job.started && job.progress >= delay) {
      job.started = true;
      ++startedJobs;
    }
  }
  // the job waits out its start delay again; its derived state is brought back by the next Refresh
  void Restart(SimJob& job) {
    if (job.progress != Nanos(0)) --creditedJobs;
    if (job.started) {
      --startedJobs;
      refreshAll = true;
    }
    job.progress = Nanos(0);
    job.started = false;
  }
  // the printing job, if any: at most one job has started
  std::list<SimJob>::iterator Started() {
    if (startedJobs == 0) return jobs.end();
    return std::find_if(jobs.begin(), jobs.end(), [](const SimJob& j) { return j.started; });
  }
  // the highest priority any job has, 0 for none
  uint32_t TopPriority() const {
    for (size_t p = jobsOfPriority.size(); p-- > 1;) {
      if (jobsOfPriority[p] != 0) return static_cast<uint32_t>(p);
    }
    return 0;
  }
  static size_t PriorityIndex(uint32_t priority) { return std::min<uint32_t>(priority, 99); }

  // touched by Pump alone
  std::string inboxDir;  // empty when the queue's name cannot be a folder
  FileStamp inboxStamp;
  bool inboxPending = false;
  std::map<std::string, Steady::time_point> orphanSince;  // .job names waiting for their data file
  std::optional<Steady::time_point> orphanDue;            // when the oldest of them is dropped
  int inboxWatch = -1;     // inotify watch of watchedDir
  std::string watchedDir;  // the folder inboxWatch is on
  bool inboxDirty = false;  // inotify saw the folder change since it was last read
  JobTextsPool jobTexts;  // shares the texts its jobs have in common; guarded by Core::mutex
};

}  // namespace

struct SimSpooler::Core {
  Core(std::string dataDir, Clock& clockIn, LogFunction logIn, size_t historyKeptIn)
      : clock(clockIn),
        historyKept(historyKeptIn),
        log(std::move(logIn)),
        simDir(dataDir + "/sim"),
        iniPath(simDir + "/printers.ini"),
        spoolDir(simDir + "/spool"),
        inboxRoot(simDir + "/inbox"),
        historyDir(simDir + "/history"),
        defaultUser(ProcessAccountName()),
        defaultMachine(ThisMachineName()),
        wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Core() {
    if (wakeFd >= 0) ::close(wakeFd);
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  Clock& clock;
  const size_t historyKept;
  const LogFunction log;
  const std::string simDir;
  const std::string iniPath;
  const std::string spoolDir;
  const std::string inboxRoot;
  const std::string historyDir;
  const std::string defaultUser;
  const std::string defaultMachine;
  // wakes the pump thread; it lives as long as the handles that write to it
  const int wakeFd;
  // the pump thread runs: callers' changes then credit the time so far first and wake it
  std::atomic<bool> threaded{false};

  std::mutex pumpMutex;
  FileStamp iniStamp;                  // guarded by pumpMutex
  std::optional<std::string> iniText;  // guarded by pumpMutex
  int inotifyFd = -1;                  // guarded by pumpMutex; -1 while nothing is watched
  int simWatch = -1;                   // guarded by pumpMutex; the watch of simDir
  bool iniDirty = false;               // guarded by pumpMutex
  std::map<int, QueueState*> inboxWatches;  // guarded by pumpMutex

  std::mutex mutex;
  std::map<std::string, std::unique_ptr<QueueState>> queues;  // by lower-case name, never erased; guarded by mutex
  std::vector<QueueState*> order;                             // present queues in file order; guarded by mutex
  uint32_t nextJobId = 1;                                     // guarded by mutex
  uint32_t nextPooled = 1;                                    // guarded by mutex
  std::map<Operation, int> failures;                          // guarded by mutex
  int discards = 0;                                           // guarded by mutex
  std::vector<std::string> problems;  // found under mutex, logged by the next Pump; guarded by mutex

  void Log(const std::vector<std::string>& lines) {
    if (!log) return;
    for (const std::string& line : lines) log("sim spooler: " + line);
  }

  // mutex held
  bool ConsumeFailure(Operation op) {
    auto it = failures.find(op);
    if (it == failures.end() || it->second <= 0) return false;
    --it->second;
    return true;
  }

  // mutex held; present queues only
  QueueState* FindQueue(const std::string& name) {
    auto it = queues.find(ToLowerAscii(name));
    if (it != queues.end() && it->second->present) return it->second.get();
    if (name.size() > 2 && name[0] == '\\' && name[1] == '\\') {
      const size_t slash = name.find('\\', 2);
      if (slash != std::string::npos) return FindQueue(name.substr(slash + 1));
    }
    return nullptr;
  }

  // mutex held
  static void Changed(QueueState& q, uint32_t bits, uint32_t jobId) {
    ++q.jobsVersion;
    for (NotifyState* w : q.watchers) {
      w->dirty = true;
      w->changeWord |= bits;
      if (jobId != 0) w->changedJobs.insert(jobId);
      // a job coming or going changes the job count too
      if (jobId == 0 || (bits & (kChangeAddJob | kChangeDeleteJob)) != 0) w->printerChanged = true;
      w->cv.notify_all();
    }
  }

  // Any thread: the pump thread looks at its due times again.
  void WakePump() const {
    if (!threaded || wakeFd < 0) return;
    const uint64_t one = 1;
    // a full counter already wakes the thread, so a failed write loses nothing
    [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
  }

  // mutex held; before a caller changes the queue: with the pump thread asleep
  // until the queue's next due time, the time so far is credited in the state
  // it was spent in, as a pump every few milliseconds would have done. The
  // thread is woken even if the change then fails, as a job may have ended.
  void Settle(QueueState& q) {
    if (!threaded) return;
    Advance(q, clock.SteadyNow());
    WakePump();
  }

  // mutex held; after a caller changed the queue (or found a problem to log): the pump thread recomputes its sleep
  void Touched(QueueState& q) {
    if (!threaded) return;
    q.dueAt = DueOf(q, clock.SteadyNow());
    WakePump();
  }

  // mutex held; the next moment the queue's records change by themselves when
  // nobody touches it: the start delay ending, a page or a second of printing
  // time completing, or the job leaving; none while it stands still
  static std::optional<Steady::time_point> DueOf(QueueState& q, Steady::time_point now) {
    if (!q.present || (q.status & kHaltingPrinterBits) != 0) return std::nullopt;
    auto current = q.Started();
    if (current == q.jobs.end()) current = PickNext(q);
    if (current == q.jobs.end() || (current->info.Status & kJobPaused) != 0) return std::nullopt;
    const Nanos delay = SecondsToNanos(q.config.startDelay);
    const Nanos perPage = SecondsToNanos(q.config.secondsPerPage);
    const Nanos progress = current->progress;
    Nanos next = PrintingTime(delay, perPage, current->info.TotalPages);
    // a boundary `count` steps of `step` past the start delay, if it comes before `next`
    const auto boundary = [&](Nanos step, int64_t count) {
      if (step.count() <= 0 || count <= 0 || step.count() > (Nanos::max() - delay).count() / count) return;
      next = std::min(next, delay + step * count);
    };
    if (!current->started) {
      next = std::min(next, delay);
    } else {
      const Nanos printed = std::max(Nanos(0), progress - delay);
      if (perPage.count() > 0 && printed / perPage < int64_t{current->info.TotalPages})
        boundary(perPage, printed / perPage + 1);
      boundary(Nanos(1s), printed / Nanos(1s) + 1);
    }
    const Nanos wait = std::clamp(next - progress, Nanos(0), Nanos(kLongestSleep));
    // the progress stands as of the last advance, and a fresh job's from its arrival
    Steady::time_point from = q.lastAdvance.value_or(now);
    if (progress == Nanos(0) && current->arrived) from = std::max(from, *current->arrived);
    return from + wait;
  }

  // mutex held
  uint32_t NewJobId() {
    const uint32_t id = nextJobId;
    nextJobId = nextJobId == UINT32_MAX ? 1 : nextJobId + 1;
    return id;
  }

  // mutex held; the spool file name of a new job in `q`
  std::string NewSpoolName(const QueueState& q, uint32_t jobId) {
    if (!q.config.pooled) return SpoolFileName(jobId);
    for (int tries = 0; tries < 99999; ++tries) {
      const uint32_t number = nextPooled;
      nextPooled = nextPooled >= 99999 ? 1 : nextPooled + 1;
      const std::string name = PooledSpoolFileName(number);
      if (::access((spoolDir + "/" + name).c_str(), F_OK) != 0) return name;
    }
    return SpoolFileName(jobId);
  }

  JobInfo2 NewJobInfo(const QueueState& q, uint32_t jobId, const JobSpec& description) {
    JobInfo2 info;
    info.JobId = jobId;
    info.PrinterName = q.name;
    info.MachineName = description.machine;
    info.UserName = description.user;
    info.NotifyName = description.user;
    info.Document = description.document;
    info.Datatype = description.datatype;
    info.PrintProcessor = kPrintProcessor;
    info.DriverName = q.config.driver;
    if (!description.noDevMode) {
      DevMode devMode;
      devMode.deviceName = q.name;
      devMode.paperSize = description.paperSize;
      devMode.copies = description.copies;
      devMode.color = description.color;
      devMode.duplex = description.duplex;
      info.devMode = devMode;
    }
    info.Status = description.hold ? uint32_t{kJobPaused} : 0u;
    info.Priority = description.priority;
    info.TotalPages = description.totalPages;
    info.Submitted = SystemTimeFromUtc(clock.Now());
    return info;
  }

  JobSpec DefaultSpec(const std::string& document) const {
    JobSpec description;
    description.user = defaultUser;
    description.machine = defaultMachine;
    description.document = document;
    description.datatype = "RAW";
    return description;
  }

  // mutex held; the history file of a queue: its name when that is a plain file name, else hex
  std::string HistoryPath(const std::string& queue) const {
    const bool plain = !queue.empty() && queue.front() != '.' && std::all_of(queue.begin(), queue.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
             c == '-' || c == ' ';
    });
    if (plain) return historyDir + "/" + ToLowerAscii(queue) + ".hist";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = "x";
    for (unsigned char c : ToLowerAscii(queue)) {
      name += kHex[c >> 4];
      name += kHex[c & 15];
    }
    return historyDir + "/" + name + ".hist";
  }

  // mutex held; removes the job and its files, and keeps its last record in the
  // queue's history (a printed job with every page printed)
  void RemoveJob(QueueState& q, std::list<SimJob>::iterator job, bool printed = false) {
    const uint32_t id = job->info.JobId;
    JobInfo2 last = job->info.Full();
    if (printed) {
      last.PagesPrinted = last.TotalPages;
      last.Status = (last.Status & ~kDerivedJobBits) | kJobPrinted;
    } else {
      last.Status |= kJobDeleted;
    }
    std::string problem;
    if (!q.history.Append(last, clock.Now(), problem)) problems.push_back(q.name + ": " + problem);
    ::unlink(job->SpoolPath(spoolDir).c_str());
    ::unlink(job->ShadowPath(spoolDir).c_str());
    q.Erase(job);
    Changed(q, kChangeDeleteJob, id);
  }

  // mutex held; brings the derived job and printer bits, page counts and times in line with the progress
  void Refresh(QueueState& q) {
    const Nanos delay = SecondsToNanos(q.config.startDelay);
    const Nanos perPage = SecondsToNanos(q.config.secondsPerPage);
    const bool halted = (q.status & kHaltingPrinterBits) != 0;
    bool printing = false;
    // a job that has not started shows no derived bits, pages or time: past the
    // printing job the walk has nothing to change, unless a restart left one behind
    uint32_t startedLeft = q.startedJobs;
    const bool all = q.refreshAll;
    q.refreshAll = false;
    for (SimJob& job : q.jobs) {
      if (!all && startedLeft == 0) break;
      if (job.started) --startedLeft;
      uint32_t derived = 0;
      uint32_t pages = 0;
      uint32_t seconds = 0;
      if (job.started) {
        derived |= kJobPrinting;
        if (q.status & kPrinterOffline) derived |= kJobOffline;
        if (q.status & kPrinterPaperOut) derived |= kJobPaperOut;
        if (q.status & (kPrinterError | kPrinterPaperJam)) derived |= kJobError;
        const Nanos printed = std::max(Nanos(0), job.progress - delay);
        pages = perPage.count() > 0
                    ? static_cast<uint32_t>(std::min<int64_t>(job.info.TotalPages, printed / perPage))
                    : job.info.TotalPages;
        seconds = static_cast<uint32_t>(std::min<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(printed).count(),
                                                          std::numeric_limits<uint32_t>::max()));
        printing = printing || (!halted && (job.info.Status & kJobPaused) == 0);
      }
      const uint32_t status = (job.info.Status & ~kDerivedJobBits) | derived;
      const uint32_t bytesPrinted = job.started ? job.info.Size : 0;
      const bool changed =
          status != job.info.Status || pages != job.info.PagesPrinted || bytesPrinted != job.bytesPrinted;
      // the seconds printed change without a notification, but an enumeration shows them
      if (seconds != job.info.Time) ++q.jobsVersion;
      job.info.Status = status;
      job.info.PagesPrinted = pages;
      job.info.Time = seconds;
      job.bytesPrinted = bytesPrinted;
      if (changed) Changed(q, kChangeSetJob, job.info.JobId);
    }
    const uint32_t printerStatus = (q.status & ~uint32_t{kPrinterPrinting}) | (printing ? uint32_t{kPrinterPrinting} : 0u);
    if (printerStatus != q.status) {
      q.status = printerStatus;
      Changed(q, kChangeSetPrinter, 0);
    }
  }

  // mutex held; credits the time since the last call to the queue's printing
  void Advance(QueueState& q, Steady::time_point now) {
    if (!q.lastAdvance) q.lastAdvance = now;
    Nanos budget = std::max(Nanos(0), std::chrono::duration_cast<Nanos>(now - *q.lastAdvance));
    q.lastAdvance = now;
    if (!q.present) {
      q.dueAt.reset();
      return;
    }
    const Nanos delay = SecondsToNanos(q.config.startDelay);
    const Nanos perPage = SecondsToNanos(q.config.secondsPerPage);
    const bool halted = (q.status & kHaltingPrinterBits) != 0;
    while (true) {
      auto current = q.Started();
      if (current == q.jobs.end()) {
        current = PickNext(q);
        // a job that was waiting out its start delay but is no longer first starts over
        const uint32_t kept = current != q.jobs.end() && current->progress != Nanos(0) ? 1 : 0;
        for (auto it = q.jobs.begin(); q.creditedJobs > kept && it != q.jobs.end(); ++it) {
          if (it != current) q.Restart(*it);
        }
        if (current == q.jobs.end()) break;
      }
      if (halted || (current->info.Status & kJobPaused) != 0) break;
      // a job never prints time from before it entered the queue: a long idle
      // spell or a slow pump must not let a fresh job come and go unseen
      if (current->progress == Nanos(0) && current->arrived)
        budget = std::min(budget, std::max(Nanos(0), std::chrono::duration_cast<Nanos>(now - *current->arrived)));
      const Nanos total = PrintingTime(delay, perPage, current->info.TotalPages);
      const Nanos need = std::max(Nanos(0), total - current->progress);
      if (budget >= need) {
        budget -= need;
        RemoveJob(q, current, true);
        continue;
      }
      q.Credit(*current, budget, delay);
      break;
    }
    Refresh(q);
    q.dueAt = DueOf(q, now);
  }

  // mutex held; the job a free printer takes next
  static std::list<SimJob>::iterator PickNext(QueueState& q) {
    // the first ready job with the highest priority of all is the pick: nothing behind it can beat it
    const uint32_t top = q.TopPriority();
    auto best = q.jobs.end();
    for (auto it = q.jobs.begin(); it != q.jobs.end(); ++it) {
      if ((it->info.Status & (kJobPaused | kJobSpooling)) != 0) continue;
      if (best == q.jobs.end() || it->info.Priority > best->info.Priority) best = it;
      if (best->info.Priority >= top) break;
    }
    return best;
  }

  // pumpMutex held, mutex too; a waiter's time-out runs on the injected clock, which may have jumped
  static void NotifyExpiredWaiters(QueueState& q, Steady::time_point now) {
    for (NotifyState* w : q.watchers) {
      if (w->deadline && now >= *w->deadline) w->cv.notify_all();
    }
  }

  // pumpMutex held. One pass: with `everything`, every queue advanced and
  // printers.ini and every inbox looked at; otherwise only the queues that are
  // due, a printers.ini and the inboxes inotify reported changed, and the
  // inboxes whose orphan .job files are due. `force` reads files and folders
  // even when their time stamps say nothing changed.
  void Pass(bool everything, bool force) {
    std::vector<std::string> logs;
    if (everything || iniDirty) ReloadPrintersIni(logs, force);
    std::vector<QueueState*> scans;
    {
      std::lock_guard lock(mutex);
      const Steady::time_point now = clock.SteadyNow();
      for (auto& [key, q] : queues) {
        if (everything || (q->dueAt && now >= *q->dueAt)) {
          Advance(*q, now);
        } else if (!q->dueAt) {
          // it stood still, so there is nothing to credit; its clock starts again from here
          q->lastAdvance = now;
        }
        NotifyExpiredWaiters(*q, now);
      }
      for (QueueState* q : order) {
        if (q->inboxDir.empty()) continue;
        if (everything || q->inboxDirty || (q->orphanDue && now >= *q->orphanDue)) scans.push_back(q);
      }
      logs.insert(logs.end(), problems.begin(), problems.end());
      problems.clear();
    }
    for (QueueState* q : scans) {
      // a look by time stamp alone may skip the folder, so what inotify saw stays to be read
      if (force) q->inboxDirty = false;
      ScanInbox(*q, logs, force);
    }
    Log(logs);
  }

  // pumpMutex held. The pump thread's pass while inotify watches: only what is
  // due or was seen changing is looked at; `full` (the first pass, or events
  // lost) looks at everything. Gives the time until the next due moment, none
  // when only an event can bring work; false in `watching` when inotify gave up.
  std::optional<Nanos> WatchedPass(bool full, bool& watching) {
    std::vector<std::string> logs;
    watching = KeepWatching(logs);
    if (!watching) {
      Log(logs);
      return std::nullopt;
    }
    Pass(full, /*force=*/true);
    // a queue added to printers.ini by this pass gets its watch before the sleep
    logs.clear();
    watching = KeepWatching(logs);
    Log(logs);
    if (!watching) return std::nullopt;
    std::lock_guard lock(mutex);
    std::optional<Steady::time_point> next;
    const auto earliest = [&next](const std::optional<Steady::time_point>& due) {
      if (due && (!next || *due < *next)) next = due;
    };
    for (QueueState* q : order) {
      // a folder watched only now may hold jobs already
      if (q->inboxDirty) return Nanos(0);
      earliest(q->dueAt);
      earliest(q->orphanDue);
    }
    if (iniDirty) return Nanos(0);
    if (!next) return std::nullopt;
    return std::max(Nanos(0), std::chrono::duration_cast<Nanos>(*next - clock.SteadyNow()));
  }

  // pumpMutex held: sets up inotify on the sim folder. False (with the reason logged) when it cannot.
  bool StartWatching() {
    std::vector<std::string> logs;
    if (inotifyFd < 0 && wakeFd >= 0) inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0) {
      logs.push_back(std::string("cannot watch the sim folder (") +
                     (wakeFd < 0 ? "no eventfd" : std::strerror(errno)) + "), looking every 50 ms");
    }
    const bool watching = inotifyFd >= 0 && KeepWatching(logs);
    Log(logs);
    return watching;
  }

  // pumpMutex held: no more watches
  void StopWatching() {
    if (inotifyFd >= 0) ::close(inotifyFd);
    inotifyFd = -1;
    simWatch = -1;
    inboxWatches.clear();
    std::lock_guard lock(mutex);
    for (auto& [key, q] : queues) {
      q->inboxWatch = -1;
      q->watchedDir.clear();
    }
  }

  // pumpMutex held: the sim folder and every present queue's inbox watched; a
  // new watch marks its folder to be read, as it may have changed unseen. When
  // a watch cannot be had, watching stops (false) and the pump looks every 50 ms.
  bool KeepWatching(std::vector<std::string>& logs) {
    if (inotifyFd < 0) return false;
    if (simWatch < 0) {
      simWatch = ::inotify_add_watch(inotifyFd, simDir.c_str(), kSimDirEvents);
      if (simWatch < 0) {
        logs.push_back("cannot watch " + simDir + " (" + std::strerror(errno) + "), looking every 50 ms");
        StopWatching();
        return false;
      }
      iniDirty = true;
    }
    std::vector<QueueState*> present;
    {
      std::lock_guard lock(mutex);
      present = order;
    }
    for (QueueState* q : present) {
      if (q->inboxWatch >= 0 && q->watchedDir == q->inboxDir) continue;
      DropInboxWatch(*q);
      if (q->inboxDir.empty()) continue;
      std::error_code ignored;
      fs::create_directories(q->inboxDir, ignored);
      const int wd = ::inotify_add_watch(inotifyFd, q->inboxDir.c_str(), kInboxEvents);
      if (wd < 0) {
        logs.push_back("cannot watch " + q->inboxDir + " (" + std::strerror(errno) + "), looking every 50 ms");
        StopWatching();
        return false;
      }
      inboxWatches[wd] = q;
      q->inboxWatch = wd;
      q->watchedDir = q->inboxDir;
      q->inboxDirty = true;
    }
    return true;
  }

  // pumpMutex held
  void DropInboxWatch(QueueState& q) {
    if (q.inboxWatch < 0) return;
    if (inotifyFd >= 0) ::inotify_rm_watch(inotifyFd, q.inboxWatch);
    inboxWatches.erase(q.inboxWatch);
    q.inboxWatch = -1;
    q.watchedDir.clear();
  }

  // pumpMutex held: takes the waiting inotify events in. True when events were lost and everything must be looked at.
  bool ReadEvents() {
    bool lost = false;
    alignas(inotify_event) char buffer[16384];
    while (inotifyFd >= 0) {
      const ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        const char* name = buffer + at + sizeof(inotify_event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        if ((event.mask & IN_Q_OVERFLOW) != 0) lost = true;
        if (event.wd == simWatch) {
          if ((event.mask & IN_IGNORED) != 0) {
            // the sim folder itself went: watched again (or given up) on the next pass
            simWatch = -1;
          } else if (event.len > 0 && std::strcmp(name, "printers.ini") == 0) {
            iniDirty = true;
          }
          continue;
        }
        const auto watched = inboxWatches.find(event.wd);
        if (watched == inboxWatches.end()) continue;
        QueueState& q = *watched->second;
        q.inboxDirty = true;
        if ((event.mask & IN_IGNORED) != 0) {
          // the folder went; the next pass makes it again and watches the new one
          inboxWatches.erase(watched);
          q.inboxWatch = -1;
          q.watchedDir.clear();
        }
      }
    }
    return lost;
  }

  // pumpMutex held
  void ReloadPrintersIni(std::vector<std::string>& logs, bool force = false) {
    if (force) iniDirty = false;
    const FileStamp stamp = StampOf(iniPath);
    if (!force && iniText && stamp == iniStamp && !(stamp.exists && RecentlyChanged(stamp))) return;
    iniStamp = stamp;
    std::string text;
    if (stamp.exists) {
      bool tooLarge = false;
      if (!ReadSmallFile(iniPath, kMaxIniBytes, text, tooLarge)) return;
      if (tooLarge) {
        if (iniText) logs.push_back("printers.ini is larger than 1 MiB, change ignored");
        if (!iniText) iniText = std::string();
        return;
      }
    }
    if (iniText && *iniText == text) return;
    iniText = text;

    const IniText ini = ParseIni(text);
    for (const std::string& problem : ini.problems) logs.push_back("printers.ini: " + problem);
    std::vector<std::pair<std::string, QueueConfig>> sections;
    std::set<std::string> keys;
    for (const IniSection& section : ini.sections) {
      std::vector<std::string> problems;
      QueueConfig config = ReadQueueConfig(section, problems);
      for (const std::string& problem : problems) logs.push_back("printers.ini [" + section.name + "]: " + problem);
      if (!keys.insert(ToLowerAscii(section.name)).second) {
        logs.push_back("printers.ini: second section [" + section.name + "] ignored");
        continue;
      }
      sections.emplace_back(section.name, std::move(config));
    }

    std::vector<QueueState*> present;
    std::vector<QueueState*> gone;
    {
      std::lock_guard lock(mutex);
      const Steady::time_point now = clock.SteadyNow();
      if (threaded) {
        // the time so far is credited under the old settings, and a queue coming back does not print its absence
        for (auto& [key, q] : queues) Advance(*q, now);
      }
      order.clear();
      for (auto& [name, config] : sections) {
        auto& slot = queues[ToLowerAscii(name)];
        if (!slot) {
          slot = std::make_unique<QueueState>();
          std::error_code ignored;
          fs::create_directories(historyDir, ignored);
          std::vector<std::string> problems;
          slot->history.Open(HistoryPath(name), historyKept, kHistoryInMemory, problems);
          for (const std::string& problem : problems) logs.push_back("history of " + name + ": " + problem);
        }
        QueueState& q = *slot;
        if (!q.present || config.status != q.config.status) {
          q.status = config.status;
          Changed(q, kChangeSetPrinter, 0);
        }
        q.present = true;
        q.name = name;
        q.config = std::move(config);
        order.push_back(&q);
      }
      for (auto& [key, q] : queues) {
        if (!q->present || keys.count(key) != 0) continue;
        q->present = false;
        ++q->generation;
        q->dueAt.reset();
        for (NotifyState* w : q->watchers) w->cv.notify_all();
        gone.push_back(q.get());
      }
      for (QueueState* q : order) {
        Refresh(*q);
        q->dueAt = DueOf(*q, now);
      }
      present = order;
    }
    // a queue that went picks nothing up until it comes back
    for (QueueState* q : gone) DropInboxWatch(*q);
    for (QueueState* q : present) {
      if (!UsableFolderName(q->name)) {
        logs.push_back("queue " + q->name + " has no inbox: its name cannot be a folder");
        q->inboxDir.clear();
        continue;
      }
      q->inboxDir = inboxRoot + "/" + q->name;
      std::error_code ignored;
      fs::create_directories(q->inboxDir, ignored);
    }
  }

  // pumpMutex held; `force` reads the folder even when its time stamp says nothing changed
  void ScanInbox(QueueState& q, std::vector<std::string>& logs, bool force) {
    const FileStamp stamp = StampOf(q.inboxDir);
    if (!stamp.exists) {
      std::error_code ignored;
      fs::create_directories(q.inboxDir, ignored);
      return;
    }
    if (!force && stamp == q.inboxStamp && !q.inboxPending && !RecentlyChanged(stamp)) return;
    q.inboxStamp = stamp;

    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(q.inboxDir, error), end; !error && it != end; it.increment(error)) {
      std::error_code typeError;
      if (it->is_regular_file(typeError)) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());

    q.inboxPending = false;
    const Steady::time_point now = clock.SteadyNow();
    std::set<std::string> waiting;
    const std::map<std::string, std::string> dataFiles = DataFilesByStem(names);
    for (const std::string& name : names) {
      if (name.size() <= 4 || !EndsWithIgnoreCase(name, ".job")) continue;
      const std::string stem = name.substr(0, name.size() - 4);
      const auto data = dataFiles.find(stem);
      const std::string jobPath = q.inboxDir + "/" + name;
      if (data == dataFiles.end()) {
        const Steady::time_point since = q.orphanSince.try_emplace(stem, now).first->second;
        if (now - since >= kOrphanJobTimeout) {
          logs.push_back(q.name + "/" + name + ": no data file " + stem + ".* arrived, job dropped");
          ::unlink(jobPath.c_str());
          q.orphanSince.erase(stem);
        } else {
          waiting.insert(stem);
          q.inboxPending = true;
        }
        continue;
      }
      q.orphanSince.erase(stem);
      Submit(q, jobPath, q.inboxDir + "/" + data->second, data->second, logs);
    }
    std::erase_if(q.orphanSince, [&](const auto& entry) { return waiting.count(entry.first) == 0; });
    q.orphanDue.reset();
    for (const auto& [stem, since] : q.orphanSince) {
      if (!q.orphanDue || since + kOrphanJobTimeout < *q.orphanDue) q.orphanDue = since + kOrphanJobTimeout;
    }
  }

  // The data file of each NAME: a file NAME.<ext> that is not itself a .job; the shortest name wins.
  static std::map<std::string, std::string> DataFilesByStem(const std::vector<std::string>& names) {
    std::map<std::string, std::string> data;
    for (const std::string& name : names) {
      if (EndsWithIgnoreCase(name, ".job")) continue;
      // "a.b.pdf" can be the data of "a.job" or of "a.b.job"
      for (size_t dot = name.find('.', 1); dot != std::string::npos && dot + 1 < name.size();
           dot = name.find('.', dot + 1)) {
        auto [it, added] = data.try_emplace(name.substr(0, dot), name);
        if (!added && name.size() < it->second.size()) it->second = name;
      }
    }
    return data;
  }

  // pumpMutex held, mutex not: puts the jobs whose spool and shadow files an
  // earlier run left back into their queues, in job id order, as a restarted
  // spooler does; files that cannot make a job are removed. Job ids and pooled
  // numbers go on after the highest ones found here or in the histories.
  void RestoreSpooledJobs(std::vector<std::string>& logs) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(spoolDir, error), end; !error && it != end; it.increment(error)) {
      std::error_code typeError;
      if (it->is_regular_file(typeError)) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    const auto drop = [&](const std::string& name, const std::string& why) {
      logs.push_back("spool file " + name + " " + why + ", removed");
      ::unlink((spoolDir + "/" + name).c_str());
    };
    std::set<std::string> shadows;
    for (const std::string& name : names) {
      if (EndsWithIgnoreCase(name, ".SHD")) shadows.insert(name);
    }
    struct Restored {
      QueueState* q;
      SimJob job;
      JobInfo2 info;
    };
    std::vector<Restored> restored;
    uint32_t highestPooled = 0;
    for (const std::string& name : names) {
      if (!EndsWithIgnoreCase(name, ".SPL")) continue;
      const std::string spoolPath = spoolDir + "/" + name;
      const std::string shadowPath = ShadowPathOf(spoolPath);
      const std::string shadowName = shadowPath.substr(spoolDir.size() + 1);
      if (shadows.erase(shadowName) == 0) {
        drop(name, "has no shadow file");
        continue;
      }
      const TSHDFileDataProvider shadow(shadowPath, kMaxJobFileBytes);
      QueueState* q = nullptr;
      if (shadow.ErrorText.empty()) {
        std::lock_guard lock(mutex);
        q = FindQueue(shadow.PrinterName);
      }
      if (!shadow.ErrorText.empty() || q == nullptr || shadow.JobId == 0) {
        const std::string why = !shadow.ErrorText.empty() ? "has an unreadable shadow file (" + shadow.ErrorText + ")"
                                : shadow.JobId == 0    ? "has no job id"
                                                       : "belongs to the unknown queue " + shadow.PrinterName;
        drop(name, why);
        drop(shadowName, why);
        continue;
      }
      if (name.size() == 11 && EqualsIgnoreCase(name.substr(0, 2), "FP")) {
        if (const auto number = ParseInteger(name.substr(2, 5))) highestPooled = std::max<uint32_t>(highestPooled, static_cast<uint32_t>(*number));
      }
      SimJob job;
      job.spoolName = name;
      JobInfo2 info;
      info.JobId = shadow.JobId;
      info.PrinterName = q->name;
      info.MachineName = shadow.MachineName;
      info.UserName = shadow.Owner;
      info.NotifyName = shadow.NotifyName;
      info.Document = shadow.Document;
      info.Datatype = shadow.Datatype;
      info.PrintProcessor = shadow.PrintProcessor;
      info.DriverName = shadow.DriverName;
      info.devMode = shadow.DevModeFields();
      info.Status = shadow.Status & kJobPaused;
      info.Priority = shadow.Priority >= 1 && shadow.Priority <= 99 ? shadow.Priority : 1;
      info.TotalPages = shadow.Pages;
      info.Size = FileSize(spoolPath);
      info.Submitted = shadow.Submitted;
      restored.push_back(Restored{q, std::move(job), std::move(info)});
    }
    for (const std::string& name : shadows) drop(name, "has no spool file");
    std::sort(restored.begin(), restored.end(),
              [](const Restored& a, const Restored& b) { return a.info.JobId < b.info.JobId; });

    std::lock_guard lock(mutex);
    uint32_t highestId = 0;
    for (auto& [key, q] : queues) highestId = std::max(highestId, q->history.HighestJobId());
    std::map<std::string, int> perQueue;
    for (auto& [q, job, info] : restored) {
      job.info = CompactJobOf(std::move(info), q->jobTexts);
      highestId = std::max(highestId, job.info.JobId);
      job.arrived = clock.SteadyNow();
      const uint32_t id = job.info.JobId;
      q->Add(std::move(job));
      Changed(*q, kChangeAddJob, id);
      ++perQueue[q->name];
    }
    for (const auto& [queue, count] : perQueue) {
      logs.push_back("queue " + queue + ": " + std::to_string(count) + " job(s) left queued by an earlier run restored");
    }
    for (QueueState* q : order) Refresh(*q);
    nextJobId = highestId == UINT32_MAX ? 1 : highestId + 1;
    nextPooled = highestPooled >= 99999 ? 1 : highestPooled + 1;
  }

  // pumpMutex held; moves the data into the spool folder and queues the job
  void Submit(QueueState& q, const std::string& jobPath, const std::string& dataPath, const std::string& dataName,
              std::vector<std::string>& logs) {
    const std::string where = q.name + "/" + jobPath.substr(jobPath.rfind('/') + 1);
    std::string text;
    bool tooLarge = false;
    std::vector<std::string> problems;
    if (!ReadSmallFile(jobPath, kMaxJobFileBytes, text, tooLarge)) problems.push_back("cannot be read");
    if (tooLarge) {
      problems.push_back("larger than 64 KiB");
      text.clear();
    }
    bool described = false;
    JobSpec description = ReadJobSpec(text, DefaultSpec(dataName), problems, described);
    // a job nobody described belongs to nobody known, least of all to the server's account
    if (!described) description.user = kUnknownOwner;
    for (const std::string& problem : problems) logs.push_back(where + ": " + problem);

    uint32_t jobId = 0;
    std::string spoolName;
    {
      std::lock_guard lock(mutex);
      jobId = NewJobId();
      spoolName = NewSpoolName(q, jobId);
    }
    SimJob job;
    job.spoolName = spoolName;
    const std::string spoolPath = job.SpoolPath(spoolDir);
    std::string error;
    if (!MoveFile(dataPath, spoolPath, error)) {
      logs.push_back(where + ": cannot move " + dataName + " to the spool folder (" + error + "), job dropped");
      ::unlink(jobPath.c_str());
      return;
    }
    {
      std::lock_guard lock(mutex);
      job.info = CompactJobOf(NewJobInfo(q, jobId, description), q.jobTexts);
    }
    job.info.Size = FileSize(spoolPath);
    const TSHDFileDataStore shadow(job.ShadowPath(spoolDir), "", job.info.Full());
    if (!shadow.Ok()) logs.push_back(where + ": " + shadow.ErrorText);
    {
      std::lock_guard lock(mutex);
      const Steady::time_point now = clock.SteadyNow();
      // the pump's own change: the time so far goes to the queue as it was, without waking the pump again
      if (threaded) Advance(q, now);
      job.arrived = now;
      q.Add(std::move(job));
      Changed(q, kChangeAddJob, jobId);
      Refresh(q);
      q.dueAt = DueOf(q, now);
    }
    ::unlink(jobPath.c_str());
  }
};

namespace {

using Core = SimSpooler::Core;

JobInfo2 JobRecord(const SimJob& job, uint32_t position) {
  JobInfo2 info = job.info.Full();
  info.Position = position;
  return info;
}

class SimNotification final : public ChangeNotification {
 public:
  // Core mutex held by the caller.
  SimNotification(std::shared_ptr<Core> core, QueueState* queue, uint64_t generation)
      : core_(std::move(core)), queue_(queue), generation_(generation) {
    queue_->watchers.push_back(&state_);
  }
  ~SimNotification() override {
    std::lock_guard lock(core_->mutex);
    std::erase(queue_->watchers, &state_);
  }

  WaitResult Wait(std::optional<std::chrono::milliseconds> timeout) override {
    std::unique_lock lock(core_->mutex);
    if (timeout) state_.deadline = core_->clock.SteadyNow() + *timeout;
    WaitResult result = WaitResult::kTimedOut;
    while (true) {
      if (!Valid()) {
        result = WaitResult::kFailed;
        break;
      }
      if (state_.woken) {
        state_.woken = false;
        result = WaitResult::kWoken;
        break;
      }
      if (state_.dirty) {
        result = WaitResult::kSignalled;
        break;
      }
      if (!state_.deadline) {
        state_.cv.wait(lock);
        continue;
      }
      const Steady::time_point now = core_->clock.SteadyNow();
      if (now >= *state_.deadline) {
        result = WaitResult::kTimedOut;
        break;
      }
      state_.cv.wait_for(lock, *state_.deadline - now);
    }
    state_.deadline.reset();
    return result;
  }

  void Wake() override {
    std::lock_guard lock(core_->mutex);
    state_.woken = true;
    state_.cv.notify_all();
  }

  bool FindNext(uint32_t& changeWord, bool refresh, NotifyInfo& info) override {
    std::lock_guard lock(core_->mutex);
    info = NotifyInfo{};
    if (core_->ConsumeFailure(SimSpooler::Operation::kFindNext) || !Valid()) {
      changeWord = kChangeFailedConnection;
      return false;
    }
    changeWord = state_.changeWord;
    if (core_->discards > 0) {
      --core_->discards;
      info.flags = kNotifyInfoDiscarded;
      return true;
    }
    // one allocation for the round: a job gives two dozen items, each moved again on every regrowth
    const size_t jobsSent = refresh ? queue_->jobs.size() : state_.changedJobs.size();
    info.items.reserve(2 + jobsSent * kJobNotifyItemCount);
    if (refresh || state_.printerChanged) {
      AppendPrinterItems(queue_->status, static_cast<uint32_t>(queue_->jobs.size()), info.items);
    }
    uint32_t position = 0;
    for (const SimJob& job : queue_->jobs) {
      ++position;
      if (refresh || state_.changedJobs.count(job.info.JobId) != 0) {
        AppendJobItems(job.info.Full(), queue_->config.port, position, job.bytesPrinted, info.items);
      }
    }
    state_.dirty = false;
    state_.changeWord = 0;
    state_.printerChanged = false;
    state_.changedJobs.clear();
    return true;
  }

 private:
  bool Valid() const { return queue_->present && queue_->generation == generation_; }

  const std::shared_ptr<Core> core_;
  QueueState* const queue_;
  const uint64_t generation_;
  NotifyState state_;  // guarded by core_->mutex
};

class SimPrinterHandle final : public PrinterHandle {
 public:
  SimPrinterHandle(std::shared_ptr<Core> core, QueueState* queue, uint64_t generation, Spooler::Access access)
      : core_(std::move(core)), queue_(queue), generation_(generation), access_(access) {}

  // A document left open is abandoned: its job goes.
  ~SimPrinterHandle() override {
    std::lock_guard doc(docMutex_);
    if (docJobId_ == 0) return;
    ::close(docFd_);
    std::lock_guard lock(core_->mutex);
    if (auto job = FindJob(docJobId_); job != queue_->jobs.end()) {
      core_->RemoveJob(*queue_, job);
      // a history file that failed is logged by the pump thread
      core_->Touched(*queue_);
    }
  }

  bool GetPrinter(PrinterInfo2& out) override {
    std::lock_guard lock(core_->mutex);
    if (core_->ConsumeFailure(SimSpooler::Operation::kGetPrinter) || !Valid()) return false;
    out = PrinterInfo2{};
    out.PrinterName = queue_->name;
    out.PortName = queue_->config.port;
    out.DriverName = queue_->config.driver;
    out.Comment = queue_->config.comment;
    out.Location = queue_->config.location;
    out.Status = queue_->status;
    out.cJobs = static_cast<uint32_t>(queue_->jobs.size());
    return true;
  }

  bool EnumJobs(size_t maxJobs, std::vector<JobInfo2>& out) override {
    std::lock_guard lock(core_->mutex);
    if (core_->ConsumeFailure(SimSpooler::Operation::kEnumJobs) || !Valid()) return false;
    out.clear();
    // a session enumerates a long queue again and again: the records are copied once, never moved on growth
    out.reserve(std::min(maxJobs, queue_->jobs.size()));
    uint32_t position = 0;
    for (const SimJob& job : queue_->jobs) {
      if (out.size() >= maxJobs) break;
      out.push_back(JobRecord(job, ++position));
    }
    return true;
  }

  std::optional<uint64_t> JobsVersion() override {
    std::lock_guard lock(core_->mutex);
    if (!Valid()) return std::nullopt;
    return queue_->jobsVersion;
  }

  bool GetJob(uint32_t jobId, JobInfo2& out) override {
    std::lock_guard lock(core_->mutex);
    if (!Valid()) return false;
    uint32_t position = 0;
    for (const SimJob& job : queue_->jobs) {
      ++position;
      if (job.info.JobId == jobId) {
        out = JobRecord(job, position);
        return true;
      }
    }
    return false;
  }

  bool SetJobCommand(uint32_t jobId, JobCommand command) override {
    std::lock_guard lock(core_->mutex);
    if (core_->ConsumeFailure(SimSpooler::Operation::kSetJob) || !Valid()) return false;
    core_->Settle(*queue_);
    auto job = FindJob(jobId);
    if (job == queue_->jobs.end()) return false;
    switch (command) {
      case JobCommand::kPause:
      case JobCommand::kResume: {
        const uint32_t before = job->info.Status;
        if (command == JobCommand::kPause) {
          job->info.Status |= kJobPaused;
        } else {
          job->info.Status &= ~uint32_t{kJobPaused};
        }
        if (job->info.Status != before) SimSpooler::Core::Changed(*queue_, SimSpooler::kChangeSetJob, jobId);
        break;
      }
      case JobCommand::kCancel:
        core_->RemoveJob(*queue_, job);
        core_->Touched(*queue_);
        return true;
      case JobCommand::kRestart:
        queue_->Restart(*job);
        SimSpooler::Core::Changed(*queue_, SimSpooler::kChangeSetJob, jobId);
        break;
    }
    core_->Refresh(*queue_);
    core_->Touched(*queue_);
    return true;
  }

  bool SetJobPriority(uint32_t jobId, uint32_t priority) override {
    std::lock_guard lock(core_->mutex);
    if (core_->ConsumeFailure(SimSpooler::Operation::kSetJob) || !Valid()) return false;
    core_->Settle(*queue_);
    auto job = FindJob(jobId);
    if (job == queue_->jobs.end() || priority < 1 || priority > 99) return false;
    if (job->info.Priority != priority) {
      queue_->SetPriority(*job, priority);
      SimSpooler::Core::Changed(*queue_, SimSpooler::kChangeSetJob, jobId);
      core_->Touched(*queue_);
    }
    return true;
  }

  bool SetPrinterCommand(PrinterCommand command) override {
    std::lock_guard lock(core_->mutex);
    if (!Valid() || access_ != Spooler::Access::kAll) return false;
    core_->Settle(*queue_);
    switch (command) {
      case PrinterCommand::kPause:
        if ((queue_->status & kPrinterPaused) == 0) {
          queue_->status |= kPrinterPaused;
          SimSpooler::Core::Changed(*queue_, SimSpooler::kChangeSetPrinter, 0);
        }
        break;
      case PrinterCommand::kResume:
        if ((queue_->status & kPrinterPaused) != 0) {
          queue_->status &= ~uint32_t{kPrinterPaused};
          SimSpooler::Core::Changed(*queue_, SimSpooler::kChangeSetPrinter, 0);
        }
        break;
      case PrinterCommand::kPurge:
        while (!queue_->jobs.empty()) core_->RemoveJob(*queue_, queue_->jobs.begin());
        break;
    }
    core_->Refresh(*queue_);
    core_->Touched(*queue_);
    return true;
  }

  bool KeepsJobHistory() const override { return true; }

  bool ReadJobHistory(uint64_t from, size_t maxJobs, JobHistoryPage& out) override {
    std::lock_guard lock(core_->mutex);
    out = JobHistoryPage{};
    if (!Valid()) return false;
    return queue_->history.Read(from, maxJobs, out);
  }

  std::unique_ptr<ChangeNotification> FindFirstPrinterChangeNotification() override {
    std::lock_guard lock(core_->mutex);
    if (core_->ConsumeFailure(SimSpooler::Operation::kFindFirst) || !Valid()) return nullptr;
    return std::make_unique<SimNotification>(core_, queue_, generation_);
  }

  uint32_t StartDocPrinter(const std::string& documentName, const std::string& datatype) override {
    std::lock_guard doc(docMutex_);
    if (docJobId_ != 0) return 0;
    std::lock_guard lock(core_->mutex);
    if (!Valid()) return 0;
    const uint32_t jobId = core_->NewJobId();
    SimJob job;
    job.spoolName = core_->NewSpoolName(*queue_, jobId);
    const int fd = ::open(job.SpoolPath(core_->spoolDir).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    JobSpec description = core_->DefaultSpec(documentName);
    if (!datatype.empty()) description.datatype = datatype;
    JobInfo2 info = core_->NewJobInfo(*queue_, jobId, description);
    info.Status = kJobSpooling;
    TSHDFileDataStore(job.ShadowPath(core_->spoolDir), "", info);
    job.info = CompactJobOf(std::move(info), queue_->jobTexts);
    job.arrived = core_->clock.SteadyNow();
    queue_->Add(std::move(job));
    SimSpooler::Core::Changed(*queue_, SimSpooler::kChangeAddJob, jobId);
    docFd_ = fd;
    docJobId_ = jobId;
    inPage_ = false;
    return jobId;
  }

  bool StartPagePrinter() override {
    std::lock_guard doc(docMutex_);
    if (docJobId_ == 0 || inPage_) return false;
    std::lock_guard lock(core_->mutex);
    if (!Valid() || FindJob(docJobId_) == queue_->jobs.end()) return false;
    inPage_ = true;
    return true;
  }

  bool EndPagePrinter() override {
    std::lock_guard doc(docMutex_);
    if (docJobId_ == 0 || !inPage_) return false;
    inPage_ = false;
    std::lock_guard lock(core_->mutex);
    auto job = FindJob(docJobId_);
    if (!Valid() || job == queue_->jobs.end()) return false;
    ++job->info.TotalPages;
    SimSpooler::Core::Changed(*queue_, SimSpooler::kChangeSetJob, docJobId_);
    return true;
  }

  bool WritePrinter(const void* data, size_t size) override {
    std::lock_guard doc(docMutex_);
    if (docJobId_ == 0) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (!Valid() || FindJob(docJobId_) == queue_->jobs.end()) return false;
    }
    // the data goes to the file without the spooler's lock; a job cancelled meanwhile fails below
    if (!WriteAll(docFd_, std::string_view(static_cast<const char*>(data), size))) return false;
    std::lock_guard lock(core_->mutex);
    auto job = FindJob(docJobId_);
    if (job == queue_->jobs.end()) return false;
    job->info.Size = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{job->info.Size} + size, UINT32_MAX));
    SimSpooler::Core::Changed(*queue_, SimSpooler::kChangeWriteJob, docJobId_);
    return true;
  }

  bool EndDocPrinter() override {
    std::lock_guard doc(docMutex_);
    if (docJobId_ == 0) return false;
    const uint32_t jobId = docJobId_;
    const bool closed = ::close(docFd_) == 0;
    docFd_ = -1;
    docJobId_ = 0;
    inPage_ = false;
    std::lock_guard lock(core_->mutex);
    core_->Settle(*queue_);
    auto job = FindJob(jobId);
    if (job == queue_->jobs.end()) return false;
    job->info.Status &= ~uint32_t{kJobSpooling};
    // the shadow file is written under the lock so that a cancel cannot leave it behind
    TSHDFileDataStore(job->ShadowPath(core_->spoolDir), "", job->info.Full());
    SimSpooler::Core::Changed(*queue_, SimSpooler::kChangeSetJob, jobId);
    core_->Refresh(*queue_);
    core_->Touched(*queue_);
    return closed && Valid();
  }

 private:
  bool Valid() const { return queue_->present && queue_->generation == generation_; }
  std::list<SimJob>::iterator FindJob(uint32_t jobId) {
    return std::find_if(queue_->jobs.begin(), queue_->jobs.end(),
                        [&](const SimJob& job) { return job.info.JobId == jobId; });
  }

  const std::shared_ptr<Core> core_;
  QueueState* const queue_;
  const uint64_t generation_;
  const Spooler::Access access_;
  std::mutex docMutex_;  // taken before core_->mutex, never under it
  int docFd_ = -1;         // guarded by docMutex_
  uint32_t docJobId_ = 0;  // guarded by docMutex_; 0 = no open document
  bool inPage_ = false;    // guarded by docMutex_
};

}  // namespace

SimSpooler::SimSpooler(std::string dataDir, Clock& clock, LogFunction log, size_t historyKept)
    : core_(std::make_shared<Core>(std::move(dataDir), clock, std::move(log), historyKept)) {
  std::error_code ignored;
  fs::create_directories(core_->spoolDir, ignored);
  fs::create_directories(core_->inboxRoot, ignored);
  std::vector<std::string> logs;
  {
    std::lock_guard pumpLock(core_->pumpMutex);
    core_->ReloadPrintersIni(logs);
    // the queues must be known before the jobs left in the spool folder go back into them
    core_->RestoreSpooledJobs(logs);
  }
  core_->Log(logs);
}

SimSpooler::~SimSpooler() { Stop(); }

void SimSpooler::Pump() {
  {
    std::lock_guard pumpLock(core_->pumpMutex);
    core_->Pass(/*everything=*/true, /*force=*/false);
  }
  // what this pass queued may be due before the pump thread meant to wake
  core_->WakePump();
}

void SimSpooler::Start() {
  std::lock_guard lock(threadMutex_);
  if (thread_.joinable()) return;
  stopThread_ = false;
  core_->threaded = true;
  thread_ = std::thread([this] { Run(); });
}

void SimSpooler::Stop() {
  std::thread thread;
  {
    std::lock_guard lock(threadMutex_);
    if (!thread_.joinable()) return;
    stopThread_ = true;
    thread = std::move(thread_);
  }
  threadWake_.notify_all();
  if (core_->wakeFd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(core_->wakeFd, &one, sizeof one);
  }
  thread.join();
  core_->threaded = false;
}

bool SimSpooler::StopRequested() {
  std::lock_guard lock(threadMutex_);
  return stopThread_;
}

// The pump thread: sleeps until a queue is due, inotify reports a change in
// printers.ini or an inbox, or a caller changed a queue; then one pass, never
// sooner than kPumpInterval after the previous one, so that a busy spooler
// batches its work instead of waking for every page. Without inotify it
// passes over everything every kPumpInterval.
void SimSpooler::Run() {
  // named so that its share of the server's time can be told apart
  ::pthread_setname_np(::pthread_self(), "sim-pump");
  Core& core = *core_;
  bool watching = false;
  {
    std::lock_guard pumpLock(core.pumpMutex);
    watching = core.StartWatching();
  }
  bool full = true;
  while (!StopRequested()) {
    std::optional<Nanos> wait;
    uint64_t wakes = 0;
    while (core.wakeFd >= 0 && ::read(core.wakeFd, &wakes, sizeof wakes) < 0 && errno == EINTR) {
    }
    if (watching) {
      std::lock_guard pumpLock(core.pumpMutex);
      if (core.ReadEvents()) full = true;
      wait = core.WatchedPass(full, watching);
    }
    if (!watching) {
      std::lock_guard pumpLock(core.pumpMutex);
      core.Pass(/*everything=*/true, /*force=*/false);
      wait = kPumpInterval;
    }
    full = false;
    const Steady::time_point passed = Steady::now();
    // a Stop() from here on leaves the event counter readable, so the sleep below ends at once
    if (StopRequested()) break;
    if (watching) {
      int timeout = -1;
      if (wait) {
        const auto millis = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
        timeout = static_cast<int>(std::min<int64_t>(millis, std::numeric_limits<int>::max()));
      }
      int inotifyFd = -1;
      {
        std::lock_guard pumpLock(core.pumpMutex);
        inotifyFd = core.inotifyFd;
      }
      pollfd fds[2] = {{core.wakeFd, POLLIN, 0}, {inotifyFd, POLLIN, 0}};
      while (::poll(fds, 2, timeout) < 0 && errno == EINTR) {
      }
    }
    std::unique_lock lock(threadMutex_);
    threadWake_.wait_until(lock, passed + kPumpInterval, [this] { return stopThread_; });
  }
  std::lock_guard pumpLock(core.pumpMutex);
  core.StopWatching();
}

void SimSpooler::FailNext(Operation op, int count) {
  std::lock_guard lock(core_->mutex);
  core_->failures[op] = count;
}

void SimSpooler::DiscardNext(int count) {
  std::lock_guard lock(core_->mutex);
  core_->discards = count;
}

std::string SimSpooler::SimDir() const { return core_->simDir; }
std::string SimSpooler::PrintersIniPath() const { return core_->iniPath; }
std::string SimSpooler::SpoolDir() const { return core_->spoolDir; }
std::string SimSpooler::InboxDir(const std::string& queue) const { return core_->inboxRoot + "/" + queue; }

std::unique_ptr<PrinterHandle> SimSpooler::OpenPrinter(const std::string& name, Access access, std::string& error) {
  std::lock_guard lock(core_->mutex);
  if (core_->ConsumeFailure(Operation::kOpenPrinter)) {
    error = kInjectedFailure;
    return nullptr;
  }
  QueueState* queue = core_->FindQueue(name);
  if (queue == nullptr) {
    error = kInvalidPrinterName;
    return nullptr;
  }
  return std::make_unique<SimPrinterHandle>(core_, queue, queue->generation, access);
}

std::vector<std::string> SimSpooler::EnumLocalPrinters() {
  std::lock_guard lock(core_->mutex);
  std::vector<std::string> names;
  for (const QueueState* q : core_->order) names.push_back(q->name);
  return names;
}

std::string SimSpooler::PrintServerSpoolDir(const std::string&) { return core_->spoolDir; }

std::string SimSpooler::TcpPortAddress(const std::string&, const std::string& portName) {
  if (portName.size() <= 3 || !EqualsIgnoreCase(portName.substr(0, 3), "IP_")) return {};
  const std::string address = portName.substr(3);
  return address.substr(0, address.find('_'));
}

}  // namespace vpas::platform
