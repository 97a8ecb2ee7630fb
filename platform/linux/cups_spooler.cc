// The CUPS spooler: queues, jobs, commands, change notifications, history and raw documents over IPP.
#include "platform/linux/cups_spooler.h"

#include <cups/cups.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/linux/cups_files.h"
#include "platform/linux/ipp_values.h"
#include "platform/spooler_records.h"

namespace vpas::platform {
namespace {

using Steady = std::chrono::steady_clock;

// Given both for a name that fails the syntax checks and for a queue the scheduler answers "not
// found" for, so callers see one error in both cases.
constexpr const char* kInvalidPrinterName = "The printer name is invalid.";
// Change word bits of the events (PRINTER_CHANGE_*).
constexpr uint32_t kChangeSetPrinter = 0x2;
// Deliver maps job-created to AddJob, job-completed to DeleteJob, every other job event to SetJob,
// and any other event to SetPrinter.
constexpr uint32_t kChangeAddJob = 0x100;
constexpr uint32_t kChangeSetJob = 0x200;
constexpr uint32_t kChangeDeleteJob = 0x400;
// How long events keep the pump at its brisk pace.
constexpr auto kBusySpell = std::chrono::seconds(3);
// Only bounds opening the connection; the per-request timeout comes from the options and is
// applied after connecting.
constexpr int kConnectTimeoutMs = 5000;

// Asked for in every job query. ReadJobAttribute handles these names, so a name added here also
// needs a branch there before it is used.
const char* const kJobAttributes[] = {
    "job-id",           "job-printer-uri",          "job-originating-user-name", "job-originating-host-name",
    "job-name",         "document-format",          "document-format-detected",  "job-k-octets",
    "job-impressions",  "job-impressions-completed", "copies",                   "media",
    "print-color-mode", "sides",                    "job-priority",              "time-at-creation",
    "time-at-processing", "time-at-completed",      "job-state",                 "job-state-reasons",
    "job-printer-state-message", "job-printer-up-time"};

// Read by ParsePrinter. printer-up-time also serves as the scheduler's clock for ReadJobHistory.
const char* const kPrinterAttributes[] = {"printer-name",     "printer-state",          "printer-state-reasons",
                                          "queued-job-count", "device-uri",             "printer-info",
                                          "printer-location", "printer-make-and-model", "printer-up-time"};

// The subscription's event list. Deliver only tells apart job-created, job-completed, other job-
// events and the rest, so adding a printer event here needs no other change.
const char* const kEvents[] = {"job-created",           "job-completed",          "job-state-changed",
                               "job-config-changed",    "job-progress",           "printer-state-changed",
                               "printer-config-changed", "printer-deleted",       "printer-modified"};

struct IppDelete {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDelete>;

// The scheduler asks for a password only when its policy wants one for an
// operation; a server process has no one to ask, so the request fails instead
// of blocking on a terminal prompt.
const char* NoPassword(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

// Each thread that sends requests calls this first: callers' threads for queue requests, and the
// pump thread for subscriptions. The thread_local flag installs the callback once per thread.
void PrepareThread() {
  // libcups keeps its password callback per thread
  thread_local bool prepared = false;
  if (prepared) return;
  cupsSetPasswordCB2(NoPassword, nullptr);
  prepared = true;
}

// Returns "" when libcups gives no string at that index, so a missing value reads the same as an
// empty one.
std::string Text(ipp_attribute_t* attribute, int index = 0) {
  const char* value = ippGetString(attribute, index, nullptr);
  return value != nullptr ? value : "";
}

// Only integer and enum values are read; any other tag gives 0, which callers treat as absent. A
// job whose id reads 0 is dropped by ParseJobs.
int Integer(ipp_attribute_t* attribute) {
  const ipp_tag_t tag = ippGetValueTag(attribute);
  return tag == IPP_TAG_INTEGER || tag == IPP_TAG_ENUM ? ippGetInteger(attribute, 0) : 0;
}

// Every value of a multi-valued attribute, in order, such as the several job-state-reasons
// keywords.
std::vector<std::string> Texts(ipp_attribute_t* attribute) {
  std::vector<std::string> values;
  for (int i = 0; i < ippGetCount(attribute); ++i) values.push_back(Text(attribute, i));
  return values;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The queue a printer or job URI names ("ipp://h/printers/Q" → "Q").
std::string QueueOfUri(const std::string& uri) {
  char scheme[32], user[256], host[256], resource[1024];
  int port = 0;
  // A URI that libcups cannot split gives an empty queue name instead of an error.
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user, host, sizeof host,
                      &port, resource, sizeof resource) < HTTP_URI_STATUS_OK) {
    return "";
  }
  const std::string_view path = resource;
  for (const std::string_view prefix : {"/printers/", "/classes/"}) {
    if (path.starts_with(prefix)) return std::string(path.substr(prefix.size()));
  }
  return "";
}

// ---- the scheduler's address ------------------------------------------------

struct Endpoint {
  std::string host;  // a name, an address or a domain socket path
  // ParseServer overwrites this with ippPort() before any configured port is applied.
  int port = 631;

  // Used in error messages and by Where: a socket path stands alone, any other host shows as
  // "host:port", e.g. "printsrv:631".
  std::string Display() const { return host.starts_with('/') ? host : host + ":" + std::to_string(port); }
  // Lets Endpoint key Impl's map of event pumps, so each host and port pair gets one pump.
  bool operator<(const Endpoint& other) const { return std::tie(host, port) < std::tie(other.host, other.port); }
};

// An empty setting falls back to cupsServer(). "[::1]:8631" gives host "::1" and port 8631, and
// "printsrv:632" splits at the colon. A port that is out of range or does not start with digits
// leaves ippPort().
Endpoint ParseServer(const std::string& configured) {
  Endpoint endpoint;
  endpoint.port = ippPort();
  const std::string server = configured.empty() ? std::string(cupsServer()) : configured;
  if (server.starts_with('/')) {
    endpoint.host = server;
    return endpoint;
  }
  std::string host = server;
  std::string port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close != std::string::npos) {
      if (host.size() > close + 1 && host[close + 1] == ':') port = host.substr(close + 2);
      host = host.substr(1, close - 1);
    }
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    const size_t colon = host.find(':');
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    try {
      const int number = std::stoi(port);
      if (number > 0 && number < 65536) endpoint.port = number;
    } catch (const std::exception&) {
    }
  }
  // A setting such as ":632" has an empty host, which becomes localhost.
  endpoint.host = host.empty() ? "localhost" : host;
  return endpoint;
}

// Names compare without case against the full host name and its part before the first dot. With
// host name "ps1.lan", both "PS1" and "ps1.lan" match. If gethostname fails, the name is treated
// as another machine.
bool IsThisMachine(const std::string& name) {
  if (name.empty() || EqualIgnoringCase(name, "localhost") || name == "127.0.0.1" || name == "::1") return true;
  char own[256] = {};
  // The buffer starts zeroed and one byte is held back, so the name stays terminated even if
  // gethostname fills the rest.
  if (::gethostname(own, sizeof own - 1) != 0) return false;
  const std::string_view ownName = own;
  const std::string_view shortName = ownName.substr(0, ownName.find('.'));
  return EqualIgnoringCase(name, ownName) || EqualIgnoringCase(name, shortName);
}

// ---- one connection, one request at a time -------------------------------------

struct Answer {
  IppPtr response;
  // Defaults to an error status, so an answer that never reached the scheduler is never Ok.
  ipp_status_t status = IPP_STATUS_ERROR_INTERNAL;
  std::string error;
  // the scheduler did not answer at all (as opposed to answering with an error)
  bool unreachable = false;

  // Any status up to OK_EVENTS_COMPLETE counts as success, so answers with ignored or substituted
  // attributes pass too.
  bool Ok() const { return response != nullptr && status <= IPP_STATUS_OK_EVENTS_COMPLETE; }
  // Tells an unknown queue or job apart from a scheduler that failed; SchedulerAnswers also counts
  // it as an answer.
  bool NotFound() const { return response != nullptr && status == IPP_STATUS_ERROR_NOT_FOUND; }
};

// Holds one lazily opened http_t per instance and serialises every request on it. After a request
// with no response the handle is dropped, and the next Do opens a fresh one.
class Connection {
 public:
  Connection(Endpoint endpoint, std::chrono::seconds timeout) : endpoint_(std::move(endpoint)), timeout_(timeout) {}
  ~Connection() {
    if (http_ != nullptr) httpClose(http_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the request (always consumed) to `resource`.
  Answer Do(ipp_t* request, const char* resource) {
    // Called before the lock, so whichever thread sends the request has the no-password callback
    // installed.
    PrepareThread();
    Answer answer;
    // One request at a time on the shared http_t, and cupsLastError is read under the same lock
    // right after the call, so concurrent callers do not mix their answers.
    std::lock_guard lock(mutex_);
    // When no connection can be made, the request is still deleted so that it is always consumed,
    // and the answer is marked unreachable.
    if (!Open(answer.error)) {
      ippDelete(request);
      answer.unreachable = true;
      return answer;
    }
    // cupsDoRequest takes ownership of the request and frees it, which keeps the rule that Do
    // consumes it on every path.
    answer.response.reset(cupsDoRequest(http_, request, resource));
    answer.status = cupsLastError();
    if (!answer.Ok()) answer.error = cupsLastErrorString();
    if (answer.response == nullptr) {
      // a refusal over HTTP is an answer: the scheduler is there but wants credentials
      const http_status_t http = httpGetStatus(http_);
      const bool refused = http == HTTP_STATUS_UNAUTHORIZED || http == HTTP_STATUS_FORBIDDEN;
      // the connection is in an unknown state: the next request starts a new one
      httpClose(http_);
      http_ = nullptr;
      // An HTTP 401 or 403 means the scheduler is running, so callers such as the event pump do
      // not treat it as lost.
      answer.unreachable = !refused;
      if (answer.error.empty()) answer.error = "no answer";
      // Gives messages like "the print scheduler at localhost:631 did not answer: no answer".
      answer.error = "the print scheduler at " + endpoint_.Display() +
                     (refused ? " refused the request: " : " did not answer: ") + answer.error;
    }
    return answer;
  }

  // A connection of its own for one streamed document; nullptr with `error` set.
  http_t* OpenSeparate(std::string& error) const {
    // Each call opens a new connection that the caller owns and must close with httpClose. Open
    // uses it for the shared connection, and StartDocPrinter for a document stream.
    PrepareThread();
    // The host string is passed as is, with the encryption setting from cupsEncryption(), blocking
    // mode and a five-second connect limit.
    http_t* http = httpConnect2(endpoint_.host.c_str(), endpoint_.port, nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                kConnectTimeoutMs, nullptr);
    if (http == nullptr) {
      error = "cannot reach the print scheduler at " + endpoint_.Display() + ": " + std::strerror(errno);
      return nullptr;
    }
    // Applies the spooler's request timeout, in seconds, to reads and writes on this connection.
    httpSetTimeout(http, static_cast<double>(timeout_.count()), nullptr, nullptr);
    return http;
  }

 private:
  // Caller holds mutex_. An already open connection is reused; otherwise a failed attempt leaves
  // http_ null so the next request tries again.
  bool Open(std::string& error) {
    if (http_ != nullptr) return true;
    http_ = OpenSeparate(error);
    return http_ != nullptr;
  }

  const Endpoint endpoint_;
  const std::chrono::seconds timeout_;
  std::mutex mutex_;
  http_t* http_ = nullptr;
};

// Every request names its target URI and the process's user from cupsUser(). Callers add the rest
// and hand the request to Connection::Do, which frees it.
ipp_t* NewRequest(ipp_op_t operation, const std::string& printerUri) {
  ipp_t* request = ippNewRequest(operation);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  return request;
}

// The count comes from the array's length, so the list and the number sent cannot disagree.
template <size_t N>
void RequestAttributes(ipp_t* request, const char* const (&names)[N]) {
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", static_cast<int>(N), nullptr,
                names);
}

// Unknown names are ignored. document-format-detected always overwrites the format, while
// document-format only fills an empty one, so the detected type wins in either order.
void ReadJobAttribute(ipp_attribute_t* attribute, IppJobAttributes& job) {
  const std::string_view name = ippGetName(attribute);
  if (name == "job-id") {
    job.id = Integer(attribute);
  } else if (name == "job-printer-uri") {
    // Queue::Jobs overwrites this with the queue's own name. Queue::Job keeps it, so GetJob can
    // reject a job of another queue.
    job.printerName = QueueOfUri(Text(attribute));
  } else if (name == "job-originating-user-name") {
    job.user = Text(attribute);
  } else if (name == "job-originating-host-name") {
    job.host = Text(attribute);
  } else if (name == "job-name") {
    job.name = Text(attribute);
  } else if (name == "document-format-detected") {
    job.format = Text(attribute);
  } else if (name == "document-format") {
    if (job.format.empty()) job.format = Text(attribute);
  } else if (name == "job-k-octets") {
    job.kOctets = Integer(attribute);
  } else if (name == "job-impressions") {
    job.impressions = Integer(attribute);
  } else if (name == "job-impressions-completed") {
    job.impressionsCompleted = Integer(attribute);
  } else if (name == "copies") {
    job.copies = Integer(attribute);
  } else if (name == "media") {
    job.media = Text(attribute);
  } else if (name == "print-color-mode") {
    job.colorMode = Text(attribute);
  } else if (name == "sides") {
    job.sides = Text(attribute);
  } else if (name == "job-priority") {
    job.priority = Integer(attribute);
  } else if (name == "time-at-creation") {
    job.timeAtCreation = Integer(attribute);
  } else if (name == "time-at-processing") {
    job.timeAtProcessing = Integer(attribute);
  } else if (name == "time-at-completed") {
    job.timeAtCompleted = Integer(attribute);
  } else if (name == "job-state") {
    job.state = Integer(attribute);
  } else if (name == "job-state-reasons") {
    job.reasons = Texts(attribute);
  } else if (name == "job-printer-state-message") {
    job.stateMessage = Text(attribute);
  } else if (name == "job-printer-up-time") {
    // The scheduler's clock at the time of the answer, kept with every job read.
    job.schedulerNow = Integer(attribute);
  }
}

// The job groups of an answer, in its order.
std::vector<IppJobAttributes> ParseJobs(ipp_t* response) {
  std::vector<IppJobAttributes> jobs;
  bool inJob = false;
  for (ipp_attribute_t* a = ippFirstAttribute(response); a != nullptr; a = ippNextAttribute(response)) {
    if (ippGetGroupTag(a) != IPP_TAG_JOB || ippGetName(a) == nullptr) {
      inJob = false;
      continue;
    }
    if (!inJob) jobs.emplace_back();
    inJob = true;
    ReadJobAttribute(a, jobs.back());
  }
  std::erase_if(jobs, [](const IppJobAttributes& job) { return job.id <= 0; });
  return jobs;
}

struct PrinterAttributes {
  std::string name;
  int state = 0;
  std::vector<std::string> reasons;
  int queued = 0;
  std::string deviceUri;
  std::string info;
  std::string location;
  std::string makeAndModel;
  // printer-up-time, read through Integer, so it is 0 when missing or not an integer.
  int64_t upTime = 0;
};

// Only printer-group attributes count. Missing ones keep their defaults, and if an answer held
// several printer groups, later values would overwrite earlier ones.
PrinterAttributes ParsePrinter(ipp_t* response) {
  PrinterAttributes printer;
  for (ipp_attribute_t* a = ippFirstAttribute(response); a != nullptr; a = ippNextAttribute(response)) {
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER || ippGetName(a) == nullptr) continue;
    const std::string_view name = ippGetName(a);
    if (name == "printer-name") {
      printer.name = Text(a);
    } else if (name == "printer-state") {
      printer.state = Integer(a);
    } else if (name == "printer-state-reasons") {
      printer.reasons = Texts(a);
    } else if (name == "queued-job-count") {
      printer.queued = Integer(a);
    } else if (name == "device-uri") {
      printer.deviceUri = Text(a);
    } else if (name == "printer-info") {
      printer.info = Text(a);
    } else if (name == "printer-location") {
      printer.location = Text(a);
    } else if (name == "printer-make-and-model") {
      printer.makeAndModel = Text(a);
    } else if (name == "printer-up-time") {
      printer.upTime = Integer(a);
    }
  }
  return printer;
}

// ---- one queue --------------------------------------------------------------

class Queue {
 public:
  Queue(std::string name, std::string serverName, const Endpoint& endpoint, std::chrono::seconds timeout)
      : name_(std::move(name)), serverName_(std::move(serverName)), connection_(endpoint, timeout) {
    char uri[1024];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr,
                     endpoint.host.starts_with('/') ? "localhost" : endpoint.host.c_str(), endpoint.port,
                     "/printers/%s", name_.c_str());
    uri_ = uri;
  }

  const std::string& name() const { return name_; }
  const std::string& serverName() const { return serverName_; }
  const std::string& uri() const { return uri_; }
  // Shared with StartDocPrinter, which sends Create-Job on it and opens document streams from the
  // same endpoint.
  Connection& connection() { return connection_; }

  Answer Printer(PrinterAttributes& out) {
    ipp_t* request = NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, uri_);
    RequestAttributes(request, kPrinterAttributes);
    Answer answer = connection_.Do(request, "/");
    // out is only assigned on success, so callers must check the answer before reading it.
    if (answer.Ok()) out = ParsePrinter(answer.response.get());
    return answer;
  }

  // Jobs of the queue: "not-completed" in queue order, or "completed".
  Answer Jobs(const char* which, size_t limit, std::vector<IppJobAttributes>& out) {
    ipp_t* request = NewRequest(IPP_OP_GET_JOBS, uri_);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, which);
    // A limit of 0 sends none, so the scheduler returns every job. Larger values are clamped to
    // INT_MAX because IPP integers are 32-bit signed.
    if (limit > 0) {
      ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit",
                    static_cast<int>(std::min<size_t>(limit, INT_MAX)));
    }
    RequestAttributes(request, kJobAttributes);
    Answer answer = connection_.Do(request, "/");
    // Cleared before the check, so a failed query leaves an empty list.
    out.clear();
    if (answer.Ok()) {
      out = ParseJobs(answer.response.get());
      // The request named this queue, so every job is marked as the queue's, whatever URI the job
      // carried.
      for (IppJobAttributes& job : out) job.printerName = name_;
    }
    return answer;
  }

  Answer Job(uint32_t jobId, std::vector<IppJobAttributes>& out) {
    ipp_t* request = NewRequest(IPP_OP_GET_JOB_ATTRIBUTES, uri_);
    // Callers pass ids up to INT_MAX: GetJob rejects larger ones, and document job ids come from
    // positive IPP integers.
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(jobId));
    RequestAttributes(request, kJobAttributes);
    Answer answer = connection_.Do(request, "/");
    out.clear();
    if (answer.Ok()) out = ParseJobs(answer.response.get());
    return answer;
  }

  Answer JobOperation(ipp_op_t operation, uint32_t jobId) {
    ipp_t* request = NewRequest(operation, uri_);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(jobId));
    // Job operations go to the scheduler's /jobs/ resource.
    return connection_.Do(request, "/jobs/");
  }

  Answer SetPriority(uint32_t jobId, int priority) {
    ipp_t* request = NewRequest(IPP_OP_SET_JOB_ATTRIBUTES, uri_);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(jobId));
    // The new priority goes in the job group, as the attribute to change; the operation group only
    // names the job.
    ippAddInteger(request, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-priority", priority);
    return connection_.Do(request, "/jobs/");
  }

  Answer PrinterOperation(ipp_op_t operation) {
    ipp_t* request = NewRequest(operation, uri_);
    // the cancelled jobs stay in the scheduler's history, where they are accounted
    if (operation == IPP_OP_PURGE_JOBS) ippAddBoolean(request, IPP_TAG_OPERATION, "purge-jobs", 0);
    // Pause, resume and purge go to the /admin/ resource; a password request there fails through
    // NoPassword.
    return connection_.Do(request, "/admin/");
  }

 private:
  const std::string name_;
  const std::string serverName_;
  Connection connection_;
  std::string uri_;
};

// ---- change notifications ------------------------------------------------------

struct Listener {
  // Queue name whose events this listener takes. Events without a queue name reach every listener.
  std::string printer;
  // Pump generation when registered. A mismatch later means the scheduler was lost since then.
  uint64_t generation = 0;
  // Set by Signal and cleared only by FindNext, so a Wait after an unread event returns at once.
  bool dirty = false;
  // Set by Wake and cleared by the Wait that reports it.
  bool woken = false;
  // Change bits gathered since the last FindNext, which hands them out and resets them.
  uint32_t word = 0;
  std::condition_variable cv;
};

// The scheduler's one subscription and the thread that asks for its events.
class EventPump {
 public:
  EventPump(const Endpoint& endpoint, const CupsSpoolerOptions& options)
      : options_(options), connection_(endpoint, options.requestTimeout) {
    char uri[1024];
    httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr,
                    endpoint.host.starts_with('/') ? "localhost" : endpoint.host.c_str(), endpoint.port, "/");
    rootUri_ = uri;
  }

  // stop_ is set under the lock and the thread is joined before Cancel, so Run has left its loop
  // before members go away. The subscription is ended last, so the scheduler stops keeping events
  // for it.
  ~EventPump() {
    {
      std::lock_guard lock(mutex);
      stop_ = true;
      wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    if (subscriptionId_ != 0) Cancel(subscriptionId_);
  }

  // Registers a listener; false when the scheduler gives no subscription now.
  bool Add(Listener& listener, std::string& error) {
    // taken first: a loss noticed while the subscription is made fails this listener too
    {
      std::lock_guard lock(mutex);
      listener.generation = generation;
    }
    bool unreachable = false;
    // On failure the listener is not added, so Start fails and no notification is returned.
    if (!EnsureSubscription(error, unreachable)) return false;
    std::lock_guard lock(mutex);
    listeners_.push_back(&listener);
    // The thread starts with the first listener and runs until the pump is destroyed, even when
    // every listener has left.
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    return true;
  }

  // After this, Signal and FailAll no longer touch the listener, so its owner can be destroyed.
  // CupsNotification calls it from its destructor.
  void Remove(Listener& listener) {
    std::lock_guard lock(mutex);
    std::erase(listeners_, &listener);
  }

  // Guards the listeners and the generation; the notifications wait on it.
  std::mutex mutex;
  // Rises whenever the scheduler was lost: notifications made before fail.
  uint64_t generation = 0;

 private:
  // `unreachable`: the scheduler did not answer at all.
  bool EnsureSubscription(std::string& error, bool& unreachable) {
    // Serialises subscribing, so concurrent Add calls and the pump thread make one subscription.
    // mutex is not held during the request, so waiters and Signal are not blocked by it.
    std::lock_guard subscribing(subscribeMutex_);
    {
      std::lock_guard lock(mutex);
      if (subscriptionId_ != 0) return true;
    }
    ipp_t* request = NewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS, rootUri_);
    ippAddStrings(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events",
                  static_cast<int>(std::size(kEvents)), nullptr, kEvents);
    // ippget means events are fetched with Get-Notifications; the lease length in seconds comes
    // from the options.
    ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
    ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                  static_cast<int>(options_.lease.count()));
    const Answer answer = connection_.Do(request, "/");
    int id = 0;
    if (answer.Ok()) {
      // The id is read only from a successful answer; a missing one stays 0 and fails the call.
      if (ipp_attribute_t* a = ippFindAttribute(answer.response.get(), "notify-subscription-id", IPP_TAG_INTEGER)) {
        id = ippGetInteger(a, 0);
      }
    }
    if (id <= 0) {
      error = answer.error.empty() ? "the print scheduler gave no subscription" : answer.error;
      unreachable = answer.unreachable;
      return false;
    }
    std::vector<int> stale;
    {
      std::lock_guard lock(mutex);
      subscriptionId_ = id;
      // Sequence numbers restart at 1 for the new subscription. Renewal is due at half the lease:
      // a 3600-second lease renews after 1800 seconds.
      nextSequence_ = 1;
      renewAt_ = Steady::now() + options_.lease / 2;
      // Stale ids are taken under the lock and cancelled after it is released, because each Cancel
      // is a request.
      stale.swap(stale_);
    }
    // a scheduler that lost its saved state may give the new subscription an old number
    std::erase(stale, id);
    // a scheduler back from a crash restores the subscriptions it had; the old one is ended
    for (const int old : stale) Cancel(old);
    return true;
  }

  // The answer is ignored, and a failed cancel is not tried again.
  void Cancel(int id) {
    ipp_t* request = NewRequest(IPP_OP_CANCEL_SUBSCRIPTION, rootUri_);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id);
    connection_.Do(request, "/");
  }

  // True only on a successful answer. On failure renewAt_ stays in the past, so Run tries again on
  // its next round.
  bool Renew(int id) {
    ipp_t* request = NewRequest(IPP_OP_RENEW_SUBSCRIPTION, rootUri_);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id);
    ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                  static_cast<int>(options_.lease.count()));
    return connection_.Do(request, "/").Ok();
  }

  // mutex held
  void Signal(const std::string& printer, uint32_t bits) {
    for (Listener* listener : listeners_) {
      if (!printer.empty() && listener->printer != printer) continue;
      listener->dirty = true;
      listener->word |= bits;
      listener->cv.notify_all();
    }
  }

  // mutex held
  void FailAll() {
    ++generation;
    if (subscriptionId_ != 0) stale_.push_back(subscriptionId_);
    subscriptionId_ = 0;
    for (Listener* listener : listeners_) listener->cv.notify_all();
  }

  // Requests run with the lock released, so Wait, Wake and Signal are not held up by the network.
  // The lock is taken back before each continue, because the loop top expects it held.
  void Run() {
    std::unique_lock lock(mutex);
    while (!stop_) {
      // Within kBusySpell of the last event the pump polls at busyPoll, otherwise at idlePoll. The
      // predicate ends the wait early only for stop_.
      const bool busy = Steady::now() - lastEvent_ < kBusySpell;
      wake_.wait_for(lock, busy ? options_.busyPoll : options_.idlePoll, [this] { return stop_; });
      // With no listeners and no subscription there is nothing to do; a subscription without
      // listeners is still renewed below.
      if (stop_ || (listeners_.empty() && subscriptionId_ == 0)) continue;
      int id = subscriptionId_;
      const int sequence = nextSequence_;
      const bool renew = Steady::now() >= renewAt_;
      lock.unlock();
      std::string error;
      if (id == 0) {
        // a subscription the scheduler lost while it still answered: every queue looks again;
        // a scheduler that does not answer fails every notification
        bool unreachable = false;
        const bool made = EnsureSubscription(error, unreachable);
        lock.lock();
        // A new subscription may have missed events, so every queue is marked to look again. If
        // the scheduler answered but gave no subscription, neither branch runs and the next round
        // tries again.
        if (made) Signal("", 0);
        if (unreachable) FailAll();
        continue;
      }
      // A failed renewal does not drop the subscription; a lost one shows up through the
      // Get-Notifications answer below.
      if (renew && Renew(id)) {
        std::lock_guard again(mutex);
        renewAt_ = Steady::now() + options_.lease / 2;
      }
      bool listening = true;
      {
        std::lock_guard again(mutex);
        listening = !listeners_.empty();
      }
      // with no queue listening the subscription is only kept alive
      if (!listening) {
        lock.lock();
        continue;
      }
      ipp_t* request = NewRequest(IPP_OP_GET_NOTIFICATIONS, rootUri_);
      ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", id);
      // Asks for events from the next unseen sequence number on; events already delivered are not
      // returned again.
      ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers", sequence);
      const Answer answer = connection_.Do(request, "/");
      lock.lock();
      if (answer.unreachable) {
        FailAll();
        continue;
      }
      // The scheduler answered with an error, for example for an unknown subscription. The id is
      // cleared only if no new subscription replaced it in the meantime, so the next round
      // subscribes again through the id 0 path.
      if (!answer.Ok()) {
        if (subscriptionId_ == id) {
          stale_.push_back(id);
          subscriptionId_ = 0;
        }
        continue;
      }
      Deliver(answer.response.get(), sequence);
    }
  }

  // mutex held
  void Deliver(ipp_t* response, int expected) {
    int highest = expected - 1;
    bool first = true;
    int eventSequence = 0;
    std::string printer;
    uint32_t bits = 0;
    const auto flush = [&] {
      // An event group without a sequence number is dropped with its bits.
      if (eventSequence == 0) return;
      // events the scheduler dropped before they were fetched: every queue looks again
      if (first && eventSequence > expected) Signal("", 0);
      first = false;
      highest = std::max(highest, eventSequence);
      Signal(printer, bits);
      lastEvent_ = Steady::now();
      eventSequence = 0;
      printer.clear();
      bits = 0;
    };
    for (ipp_attribute_t* a = ippFirstAttribute(response); a != nullptr; a = ippNextAttribute(response)) {
      if (ippGetGroupTag(a) != IPP_TAG_EVENT_NOTIFICATION || ippGetName(a) == nullptr) {
        flush();
        continue;
      }
      const std::string_view name = ippGetName(a);
      if (name == "notify-sequence-number") {
        eventSequence = Integer(a);
      } else if (name == "notify-printer-uri") {
        // printer-name always overwrites, while the URI only fills an empty name, so printer-name
        // wins in either order.
        if (printer.empty()) printer = QueueOfUri(Text(a));
      } else if (name == "printer-name") {
        printer = Text(a);
      } else if (name == "notify-subscribed-event") {
        const std::string event = Text(a);
        if (event == "job-created") {
          bits |= kChangeAddJob;
        } else if (event == "job-completed") {
          bits |= kChangeDeleteJob;
        } else if (event.starts_with("job-")) {
          bits |= kChangeSetJob;
        } else {
          bits |= kChangeSetPrinter;
        }
      }
    }
    // The last event group has no separator after it, so it is flushed here.
    flush();
    nextSequence_ = highest + 1;
  }

  const CupsSpoolerOptions options_;
  Connection connection_;
  std::string rootUri_;
  std::mutex subscribeMutex_;
  std::vector<Listener*> listeners_;  // guarded by mutex
  int subscriptionId_ = 0;            // guarded by mutex
  std::vector<int> stale_;            // lost with the scheduler, cancelled once it is back; guarded by mutex
  int nextSequence_ = 1;              // guarded by mutex
  Steady::time_point renewAt_;        // guarded by mutex
  Steady::time_point lastEvent_;      // guarded by mutex
  bool stop_ = false;                 // guarded by mutex
  // Only used to stop the thread early; events reach listeners through their own condition
  // variables.
  std::condition_variable wake_;
  std::thread thread_;
};

// The jobs of a queue as the sessions read them: records in queue order.
bool ReadQueueJobs(Queue& queue, size_t maxJobs, std::vector<JobInfo2>& out) {
  // Cleared first, so a failed query leaves no jobs.
  out.clear();
  // Asking for no jobs succeeds at once without a request.
  if (maxJobs == 0) return true;
  std::vector<IppJobAttributes> jobs;
  if (!queue.Jobs("not-completed", maxJobs, jobs).Ok()) return false;
  uint32_t position = 0;
  for (const IppJobAttributes& job : jobs) {
    // The limit is also passed to the scheduler; this check caps the list again when the answer
    // holds more.
    if (out.size() >= maxJobs) break;
    out.push_back(JobRecordFromIpp(job));
    // Positions count from 1 in the order of the answer: the third job gets 3.
    out.back().Position = ++position;
  }
  return true;
}

// Owns one Listener registered with the shared pump. The shared pointers keep the pump and the
// queue alive as long as the notification.
class CupsNotification final : public ChangeNotification {
 public:
  CupsNotification(std::shared_ptr<EventPump> pump, std::shared_ptr<Queue> queue)
      : pump_(std::move(pump)), queue_(std::move(queue)) {
    // Events are matched against the queue's name as the scheduler spells it, which OpenPrinter
    // makes sure of.
    listener_.printer = queue_->name();
  }
  ~CupsNotification() override { pump_->Remove(listener_); }

  // Must succeed before Wait and FindNext mean anything; FindFirstPrinterChangeNotification
  // discards the notification on failure.
  bool Start(std::string& error) { return pump_->Add(listener_, error); }

  // Checks run in order: a lost scheduler, then a pending Wake, which is consumed, then unread
  // events, which are left for FindNext. With no timeout it waits until one of these holds.
  WaitResult Wait(std::optional<std::chrono::milliseconds> timeout) override {
    std::unique_lock lock(pump_->mutex);
    // Without a timeout the deadline is never reached; the branch below then waits without one.
    const Steady::time_point deadline = timeout ? Steady::now() + *timeout : Steady::time_point::max();
    while (true) {
      if (listener_.generation != pump_->generation) return WaitResult::kFailed;
      if (listener_.woken) {
        listener_.woken = false;
        return WaitResult::kWoken;
      }
      if (listener_.dirty) return WaitResult::kSignalled;
      if (!timeout) {
        // Spurious and unrelated wakeups just loop back to the checks.
        listener_.cv.wait(lock);
      } else if (listener_.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
        return listener_.dirty ? WaitResult::kSignalled : WaitResult::kTimedOut;
      }
    }
  }

  // Stays set until a Wait reports it, so a Wake given before the Wait is not lost.
  void Wake() override {
    std::lock_guard lock(pump_->mutex);
    listener_.woken = true;
    listener_.cv.notify_all();
  }

  // Takes and clears the change bits under the lock, then reads the printer and all its queued
  // jobs without it. After a lost scheduler the generation never matches again, so this
  // notification keeps reporting a failed connection.
  bool FindNext(uint32_t& changeWord, bool /*refresh*/, NotifyInfo& info) override {
    info = NotifyInfo{};
    {
      std::lock_guard lock(pump_->mutex);
      if (listener_.generation != pump_->generation) {
        changeWord = kChangeFailedConnection;
        return false;
      }
      changeWord = listener_.word;
      listener_.word = 0;
      listener_.dirty = false;
    }
    // every round describes the whole queue: the scheduler's events only say that it changed
    PrinterAttributes printer;
    std::vector<JobInfo2> jobs;
    // SIZE_MAX reads every queued job. A failed read returns the bits gathered so far plus the
    // failed-connection bit.
    if (!queue_->Printer(printer).Ok() || !ReadQueueJobs(*queue_, SIZE_MAX, jobs)) {
      changeWord |= kChangeFailedConnection;
      return false;
    }
    // Room for the printer's items and each job's items, so the list is not regrown while it is
    // filled.
    info.items.reserve(2 + jobs.size() * kJobNotifyItemCount);
    AppendPrinterItems(PrinterStatusFromIpp(printer.state, printer.reasons), static_cast<uint32_t>(jobs.size()),
                       info.items);
    // The port shown for each job is the device URI with any user name and password removed.
    const std::string port = DeviceUriWithoutCredentials(printer.deviceUri);
    for (const JobInfo2& job : jobs) AppendJobItems(job, port, job.Position, 0, info.items);
    return true;
  }

 private:
  const std::shared_ptr<EventPump> pump_;
  const std::shared_ptr<Queue> queue_;
  Listener listener_;  // guarded by pump_->mutex
};

}  // namespace

// ---- the spooler ---------------------------------------------------------------

struct CupsSpooler::Impl {
  // The local endpoint is parsed once, from the options' server or else from the libcups default.
  explicit Impl(CupsSpoolerOptions o) : options(std::move(o)), local(ParseServer(options.server)) {}

  // One pump per endpoint, made on first use. Nothing here removes it, so it lives as long as the
  // spooler and keeps its subscription renewed.
  std::shared_ptr<EventPump> PumpFor(const Endpoint& endpoint) {
    std::lock_guard lock(mutex);
    std::shared_ptr<EventPump>& pump = pumps[endpoint];
    if (!pump) pump = std::make_shared<EventPump>(endpoint, options);
    return pump;
  }

  const CupsSpoolerOptions options;
  const Endpoint local;
  std::mutex mutex;
  std::map<Endpoint, std::shared_ptr<EventPump>> pumps;  // guarded by mutex
};

namespace {

// Shares Impl so that pumps can be found, and holds a Queue whose name is the scheduler's
// spelling. Document calls keep their own connection under documentMutex_.
class CupsPrinterHandle final : public PrinterHandle {
 public:
  CupsPrinterHandle(std::shared_ptr<CupsSpooler::Impl> spooler, std::shared_ptr<Queue> queue, Endpoint endpoint)
      : spooler_(std::move(spooler)), queue_(std::move(queue)), endpoint_(std::move(endpoint)) {}

  ~CupsPrinterHandle() override {
    // The lock keeps a WritePrinter or EndDocPrinter from running while the document is cancelled
    // and closed.
    std::lock_guard lock(documentMutex_);
    // a document never finished would wait in the scheduler for data that does not come
    if (document_ != nullptr) queue_->JobOperation(IPP_OP_CANCEL_JOB, documentJob_);
    CloseDocument();
  }

  bool GetPrinter(PrinterInfo2& out) override {
    PrinterAttributes printer;
    if (!queue_->Printer(printer).Ok()) return false;
    // out is only replaced after a successful read. ServerName stays empty for a queue of this
    // machine.
    out = PrinterInfo2{};
    out.ServerName = queue_->serverName();
    out.PrinterName = queue_->name();
    out.ShareName = queue_->name();
    out.PortName = DeviceUriWithoutCredentials(printer.deviceUri);
    out.DriverName = printer.makeAndModel;
    out.Comment = printer.info;
    out.Location = printer.location;
    out.Status = PrinterStatusFromIpp(printer.state, printer.reasons);
    // A missing or negative count is reported as 0.
    out.cJobs = static_cast<uint32_t>(std::max(printer.queued, 0));
    return true;
  }

  bool EnumJobs(size_t maxJobs, std::vector<JobInfo2>& out) override { return ReadQueueJobs(*queue_, maxJobs, out); }

  bool GetJob(uint32_t jobId, JobInfo2& out) override {
    std::vector<IppJobAttributes> jobs;
    // Job ids go out as IPP integers, so 0 and ids over INT_MAX are rejected before any request:
    // 3000000000 gives false.
    if (jobId == 0 || jobId > INT_MAX || !queue_->Job(jobId, jobs).Ok() || jobs.empty()) return false;
    const IppJobAttributes& job = jobs.front();
    // a job of another queue, or one that has left the queue, is not this handle's
    if (job.printerName != queue_->name() || job.state >= static_cast<int>(IppJobState::kCanceled)) return false;
    out = JobRecordFromIpp(job);
    return true;
  }

  // The scheduler finds a job by its number alone: commands go only to jobs this queue holds.
  bool SetJobCommand(uint32_t jobId, JobCommand command) override {
    // The job is read first to check that it belongs to this queue and to learn its state for
    // Restart.
    JobInfo2 job;
    if (!GetJob(jobId, job)) return false;
    switch (command) {
      case JobCommand::kPause:
        return queue_->JobOperation(IPP_OP_HOLD_JOB, jobId).Ok();
      case JobCommand::kResume:
        return queue_->JobOperation(IPP_OP_RELEASE_JOB, jobId).Ok();
      case JobCommand::kCancel:
        return queue_->JobOperation(IPP_OP_CANCEL_JOB, jobId).Ok();
      case JobCommand::kRestart:
        // Restart-Job only requeues jobs that have stopped or finished; a job being
        // printed starts again by being held and released, one not yet printing has
        // nothing to start again
        if ((job.Status & kJobPrinting) != 0) {
          return queue_->JobOperation(IPP_OP_HOLD_JOB, jobId).Ok() &&
                 queue_->JobOperation(IPP_OP_RELEASE_JOB, jobId).Ok();
        }
        if ((job.Status & kJobError) != 0) return queue_->JobOperation(IPP_OP_RESTART_JOB, jobId).Ok();
        // A job that is neither printing nor in error has nothing to restart, and reports success
        // without a request.
        return true;
    }
    // Reached only for a value outside the enum.
    return false;
  }

  bool SetJobPriority(uint32_t jobId, uint32_t priority) override {
    JobInfo2 job;
    // Checked first so that only jobs of this queue are changed, since the scheduler finds a job
    // by its number alone.
    if (!GetJob(jobId, job)) return false;
    return queue_->SetPriority(jobId, IppPriorityFrom(priority)).Ok();
  }

  bool SetPrinterCommand(PrinterCommand command) override {
    ipp_op_t operation = IPP_OP_PAUSE_PRINTER;
    switch (command) {
      case PrinterCommand::kPause:
        operation = IPP_OP_PAUSE_PRINTER;
        break;
      case PrinterCommand::kResume:
        operation = IPP_OP_RESUME_PRINTER;
        break;
      case PrinterCommand::kPurge:
        operation = IPP_OP_PURGE_JOBS;
        break;
    }
    return queue_->PrinterOperation(operation).Ok();
  }

  // Each call makes a new notification on the endpoint's shared pump. When no subscription can be
  // made, the error is dropped and nullptr is returned.
  std::unique_ptr<ChangeNotification> FindFirstPrinterChangeNotification() override {
    auto notification = std::make_unique<CupsNotification>(spooler_->PumpFor(endpoint_), queue_);
    std::string error;
    if (!notification->Start(error)) return nullptr;
    return notification;
  }

  // The history comes from the scheduler's completed jobs, read by ReadJobHistory.
  bool KeepsJobHistory() const override { return true; }
  // An open document stays readable whatever the scheduler does, and holding a
  // job that prints makes CUPS stop it and print it again from the start.
  bool HoldJobWhileCounting() const override { return false; }

  // Positions come from HistoryPositionOf(completion time, job id), and next is the position of
  // the current second with id 0. Jobs from the current second or later are left for a later call.
  // oldest is the lowest position seen below next, even one before from. The page holds the
  // maxJobs lowest positions from from on.
  bool ReadJobHistory(uint64_t from, size_t maxJobs, JobHistoryPage& out) override {
    out = JobHistoryPage{};
    // The scheduler's clock is read before its list: a job that finishes in between
    // is in a later second than `now`, so it is handed out by a later read.
    PrinterAttributes printer;
    // A scheduler clock of 0 or below, or a missing one, fails the read instead of giving
    // positions from time zero.
    if (!queue_->Printer(printer).Ok() || printer.upTime <= 0) return false;
    const int64_t now = printer.upTime;
    std::vector<IppJobAttributes> jobs;
    if (!queue_->Jobs("completed", 0, jobs).Ok()) return false;
    // the jobs of the current second are handed out once it has passed
    const uint64_t next = HistoryPositionOf(now, 0);
    std::vector<FinishedJob> finished;
    uint64_t oldest = next;
    for (const IppJobAttributes& job : jobs) {
      // Skips jobs without a completion time and jobs not yet in a final state (canceled and
      // above).
      if (job.timeAtCompleted <= 0 || job.state < static_cast<int>(IppJobState::kCanceled)) continue;
      const uint64_t position = HistoryPositionOf(job.timeAtCompleted, job.id);
      if (position >= next) continue;
      oldest = std::min(oldest, position);
      if (position < from) continue;
      FinishedJob entry;
      entry.Position = position;
      entry.Record = JobRecordFromIpp(job);
      // The completion time in seconds is read as a time_t.
      entry.Finished = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(job.timeAtCompleted));
      finished.push_back(std::move(entry));
    }
    std::sort(finished.begin(), finished.end(),
              [](const FinishedJob& a, const FinishedJob& b) { return a.Position < b.Position; });
    if (finished.size() > maxJobs) finished.resize(maxJobs);
    out.Jobs = std::move(finished);
    // With from 0 the page starts at the oldest job; otherwise at from, or at an older job if one
    // exists.
    out.First = from != 0 ? std::min(from, oldest) : oldest;
    out.Next = next;
    return true;
  }

  // Only one document at a time: a second call returns 0 while one is open. The job is made with
  // Create-Job on the queue's connection, then its data is streamed on a separate connection as
  // the job's last document. The result is the job id, or 0.
  uint32_t StartDocPrinter(const std::string& documentName, const std::string& datatype) override {
    std::lock_guard lock(documentMutex_);
    if (document_ != nullptr) return 0;
    ipp_t* request = NewRequest(IPP_OP_CREATE_JOB, queue_->uri());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, documentName.c_str());
    const Answer answer = queue_->connection().Do(request, "/");
    ipp_attribute_t* id = answer.Ok() ? ippFindAttribute(answer.response.get(), "job-id", IPP_TAG_INTEGER) : nullptr;
    // A missing, non-integer or non-positive job id counts as failure; no job is left to cancel.
    if (id == nullptr || ippGetInteger(id, 0) <= 0) return 0;
    const int jobId = ippGetInteger(id, 0);
    std::string error;
    document_ = queue_->connection().OpenSeparate(error);
    const std::string format = DocumentFormatOf(datatype);
    if (document_ == nullptr || cupsStartDocument(document_, queue_->name().c_str(), jobId, documentName.c_str(),
                                                  format.c_str(), 1) != HTTP_STATUS_CONTINUE) {
      // The job was created but gets no data, so it is cancelled and does not wait in the
      // scheduler.
      CloseDocument();
      queue_->JobOperation(IPP_OP_CANCEL_JOB, static_cast<uint32_t>(jobId));
      return 0;
    }
    documentJob_ = static_cast<uint32_t>(jobId);
    return documentJob_;
  }

  // Pages carry no request of their own; only an open document is required.
  bool StartPagePrinter() override {
    std::lock_guard lock(documentMutex_);
    return document_ != nullptr;
  }

  bool EndPagePrinter() override {
    std::lock_guard lock(documentMutex_);
    return document_ != nullptr;
  }

  // Data goes out in pieces of at most 1 MiB (1048576 bytes); zero bytes succeed without writing.
  // A failed piece returns false and leaves the document open until EndDocPrinter or the handle's
  // destruction.
  bool WritePrinter(const void* data, size_t size) override {
    std::lock_guard lock(documentMutex_);
    if (document_ == nullptr) return false;
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
      const size_t piece = std::min<size_t>(size, 1 << 20);
      if (cupsWriteRequestData(document_, bytes, piece) != HTTP_STATUS_CONTINUE) return false;
      bytes += piece;
      size -= piece;
    }
    return true;
  }

  bool EndDocPrinter() override {
    std::lock_guard lock(documentMutex_);
    if (document_ == nullptr) return false;
    // cupsFinishDocument reads the scheduler's answer on this thread, so the no-password callback
    // must be installed here too.
    PrepareThread();
    const ipp_status_t status = cupsFinishDocument(document_, queue_->name().c_str());
    const uint32_t jobId = documentJob_;
    // The stream is closed whether or not the scheduler accepted the document; on failure the job
    // is cancelled so it does not stay half sent.
    CloseDocument();
    if (status <= IPP_STATUS_OK_EVENTS_COMPLETE) return true;
    queue_->JobOperation(IPP_OP_CANCEL_JOB, jobId);
    return false;
  }

 private:
  // The MIME type a document of the spooler's data type is sent as.
  static std::string DocumentFormatOf(const std::string& datatype) {
    // "RAW" or "" are sent unfiltered as vnd.cups-raw and "TEXT" as plain text. Anything
    // containing '/' is taken as a MIME type already, e.g. "application/pdf". Any other word, such
    // as "XPS", becomes octet-stream.
    if (datatype == "RAW" || datatype.empty()) return "application/vnd.cups-raw";
    if (datatype == "TEXT") return "text/plain";
    if (datatype.find('/') != std::string::npos) return datatype;
    return "application/octet-stream";
  }

  // documentMutex_ held
  void CloseDocument() {
    // Also clears the job number, so the destructor does not cancel a finished job.
    if (document_ != nullptr) httpClose(document_);
    document_ = nullptr;
    documentJob_ = 0;
  }

  const std::shared_ptr<CupsSpooler::Impl> spooler_;
  const std::shared_ptr<Queue> queue_;
  const Endpoint endpoint_;
  std::mutex documentMutex_;
  http_t* document_ = nullptr;  // guarded by documentMutex_
  uint32_t documentJob_ = 0;    // guarded by documentMutex_
};

}  // namespace

// Impl is shared so that handles and their notifications can keep the pumps after the spooler is
// gone.
CupsSpooler::CupsSpooler(CupsSpoolerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

CupsSpooler::~CupsSpooler() = default;

std::string CupsSpooler::Where() const { return impl_->local.Display(); }

// where is set before the attempt, so a caller can name the scheduler even when it fails. A
// three-second connection asks for a single printer name; a not-found answer means the scheduler
// has no queues but is running.
bool CupsSpooler::SchedulerAnswers(const CupsSpoolerOptions& options, std::string& where) {
  const Endpoint endpoint = ParseServer(options.server);
  where = endpoint.Display();
  Connection connection(endpoint, std::chrono::seconds(3));
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", 1);
  const Answer answer = connection.Do(request, "/");
  return answer.Ok() || answer.NotFound();
}

bool CupsSpooler::IsQueueName(const std::string& name) {
  // Valid names have 1 to 127 bytes with no control characters, space, DEL, '/', '\\' or '#'.
  // Bytes above 0x7F pass, so UTF-8 names are accepted, while "Lab Printer" is refused for its
  // space.
  if (name.empty() || name.size() > 127) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F || c == '/' || c == '\\' || c == '#';
  });
}

// Takes "queue" or "\\server\queue". A server naming this machine keeps the local endpoint and an
// empty server name; any other server is parsed as a host with an optional port and kept as
// "\\server" for ServerName. The access level is not used. The queue must answer a printer request
// before a handle is made.
std::unique_ptr<PrinterHandle> CupsSpooler::OpenPrinter(const std::string& name, Access /*access*/,
                                                        std::string& error) {
  std::string queueName = name;
  std::string serverName;
  Endpoint endpoint = impl_->local;
  if (name.starts_with("\\\\")) {
    const size_t slash = name.find('\\', 2);
    // "\\srv" without a second backslash has no queue part and is refused.
    if (slash == std::string::npos) {
      error = kInvalidPrinterName;
      return nullptr;
    }
    const std::string server = name.substr(2, slash - 2);
    // Further backslashes stay in the queue name, which IsQueueName then refuses.
    queueName = name.substr(slash + 1);
    // a print server is a host name or address, never a local socket path
    if (server.empty() || server.find('/') != std::string::npos) {
      error = kInvalidPrinterName;
      return nullptr;
    }
    if (!IsThisMachine(server)) {
      serverName = "\\\\" + server;
      endpoint = ParseServer(server);
    }
  }
  if (!IsQueueName(queueName)) {
    error = kInvalidPrinterName;
    return nullptr;
  }
  auto queue = std::make_shared<Queue>(queueName, serverName, endpoint, impl_->options.requestTimeout);
  PrinterAttributes printer;
  const Answer answer = queue->Printer(printer);
  if (!answer.Ok()) {
    // A queue the scheduler does not know gives the invalid-name text; other failures pass on the
    // scheduler's error.
    error = answer.NotFound() ? kInvalidPrinterName : answer.error;
    return nullptr;
  }
  // the scheduler finds queues whatever the case; its events and jobs spell them its own way
  if (printer.name != queueName && EqualIgnoringCase(printer.name, queueName) && IsQueueName(printer.name)) {
    // The Queue is rebuilt with the scheduler's spelling, so its URI, event filter and GetJob
    // checks match: a request for "lab" then uses "Lab".
    queue = std::make_shared<Queue>(printer.name, serverName, endpoint, impl_->options.requestTimeout);
  }
  return std::make_unique<CupsPrinterHandle>(impl_, std::move(queue), endpoint);
}

std::vector<std::string> CupsSpooler::EnumLocalPrinters() {
  // Only the local scheduler is listed, on a connection of its own, and the result is empty when
  // it does not answer.
  Connection connection(impl_->local, impl_->options.requestTimeout);
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  const char* const names[] = {"printer-name", "printer-type"};
  RequestAttributes(request, names);
  const Answer answer = connection.Do(request, "/");
  std::vector<std::string> printers;
  if (!answer.Ok()) return printers;
  std::string name;
  int type = 0;
  // Called at each group boundary and once at the end, so each printer group gives at most one
  // name.
  const auto flush = [&] {
    // queues of other servers seen by browsing, and temporary ones, are not this server's to watch
    if (!name.empty() && (type & (CUPS_PRINTER_REMOTE | CUPS_PRINTER_DISCOVERED)) == 0) printers.push_back(name);
    name.clear();
    type = 0;
  };
  for (ipp_attribute_t* a = ippFirstAttribute(answer.response.get()); a != nullptr;
       a = ippNextAttribute(answer.response.get())) {
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER || ippGetName(a) == nullptr) {
      flush();
      continue;
    }
    const std::string_view attribute = ippGetName(a);
    if (attribute == "printer-name") name = Text(a);
    if (attribute == "printer-type") type = Integer(a);
  }
  flush();
  return printers;
}

// Leading backslashes are stripped, so "\\ps1" and "ps1" are treated alike. Another machine gives
// "". A missing or unreadable configuration file gives the default root.
std::string CupsSpooler::PrintServerSpoolDir(const std::string& serverName) {
  std::string server = serverName;
  while (server.starts_with('\\')) server.erase(0, 1);
  if (!IsThisMachine(server)) return "";
  std::ifstream file(impl_->options.filesConf);
  if (!file) return std::string(kDefaultRequestRoot);
  std::ostringstream text;
  text << file.rdbuf();
  return CupsRequestRoot(text.str());
}

// The server name is not used: port names here are device URIs, whose host is the address.
std::string CupsSpooler::TcpPortAddress(const std::string& /*serverName*/, const std::string& portName) {
  return DeviceUriHost(portName);
}

std::string DeviceUriHost(const std::string& deviceUri) {
  char scheme[32], user[256], host[256], resource[1024];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, deviceUri.c_str(), scheme, sizeof scheme, user, sizeof user, host,
                      sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK) {
    return "";
  }
  // std::less<> allows the lookup by string_view without building a string.
  static const std::set<std::string, std::less<>> kNetworkSchemes = {"socket", "ipp", "ipps", "http",
                                                                     "https",  "lpd", "smb"};
  if (kNetworkSchemes.count(std::string_view(scheme)) == 0) return "";
  return host;
}

std::string DeviceUriWithoutCredentials(const std::string& deviceUri) {
  const size_t scheme = deviceUri.find("://");
  if (scheme == std::string::npos) return deviceUri;
  const size_t authority = scheme + 3;
  const size_t end = deviceUri.find_first_of("/?#", authority);
  const size_t at = deviceUri.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
  // An '@' found only outside the authority, or none at all, leaves the URI unchanged.
  if (at == std::string::npos || at < authority) return deviceUri;
  return deviceUri.substr(0, authority) + deviceUri.substr(at + 1);
}

}  // namespace vpas::platform
