// The printer session's life: construction, start and stop, the thread body, notification rounds, item handlers and the reconnect procedure.
#include "server/monitor/analyse_prn.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "server/store/event_codes.h"
#include "shared/date_time_text.h"

namespace vpas::monitor {

namespace {

using platform::JobInfo2;
using platform::NotifyItem;
using platform::NotifyType;
using namespace std::chrono_literals;

// Log texts: PrinterName + text + date-time.
constexpr const char* kUnableToConnect = " unable to connect - ";
constexpr const char* kLookUpStarted = " - look up started - ";
constexpr const char* kSpoolFilesUnusable = " - unable to access spool files - ";
constexpr const char* kLookUpStopped = " - look up stoped - ";
constexpr const char* kPausePrinterText = " - pause printer ";
constexpr const char* kResumePrinterText = " - resume printer ";
constexpr const char* kConnectionFailed = " - device connection failed ";
constexpr const char* kConnectionRestored = " - device connection restored ";
constexpr const char* kLookUpRestarted = " - look up restarted - ";
// Job alerts: the pop-up is PrinterName + text; the log line adds " " + date-time.
constexpr const char* kAlertOffLine = " rise exception - Off Line";
constexpr const char* kAlertError = " rise exception - Error";
constexpr const char* kAlertPaperOut = " rise exception - Out of paper";

constexpr const char* kSnmpError = "SNMPError";
constexpr uint32_t kSecondWaitTimeout = 2000;
constexpr uint32_t kThirdWaitTimeout = 10000;
constexpr uint32_t kNoWaitTimeout = 0;

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

// ---- construction -----------------------------------------------------------

AnalysePrn::AnalysePrn(const SessionEnvironment& env, SessionShared& shared, std::string printerName)
    : PrinterName(std::move(printerName)),
      env_(env),
      shared_(shared),
      standardBias_(StandardBiasMinutes()),
      LiveJobs(std::make_unique<TLiveJobs>()),
      OldJobs(std::make_unique<TOldJobs>()) {
  LoadFormatNames();
}

AnalysePrn::~AnalysePrn() {
  StopRequested = true;
  Reconnecting = false;
  WakeThread();
  if (thread_.joinable()) {
    // the thread may be inside a hand-off to the host loop: keep it running while we wait
    while (!WaitUntilFinished(100ms)) {
    }
    thread_.join();
  }
  // a poll still running must not deliver into a session that is going away
  if (pollSlot_) pollSlot_->Detach();
}

void AnalysePrn::LoadFormatNames() {
  std::array<std::string, store::kPaperFormatCount> names;
  for (int index = 1; index <= store::kPaperFormatCount; ++index) {
    names[static_cast<size_t>(index - 1)] = env_.dLocal.PaperFormatName(index);
  }
  std::lock_guard lock(mutex_);
  formatNames_ = std::move(names);
}

// ---- host hand-off, events and log ------------------------------------------

bool AnalysePrn::OnHostLoop(const std::function<void()>& fn) const {
  if (!env_.runOnHostLoop) {
    fn();
    return true;
  }
  return env_.runOnHostLoop(fn);
}

bool AnalysePrn::WriteJobOnHostLoop(const std::function<void()>& fn) const {
  return env_.runJobWrite ? env_.runJobWrite(fn) : OnHostLoop(fn);
}

void AnalysePrn::SessionEvent(int code, int severity, bool onlyKnown, const std::string& text) {
  SessionEventFor(PrinterID.load(), code, severity, onlyKnown, text);
}

void AnalysePrn::SessionEventFor(int printerId, int code, int severity, bool onlyKnown, const std::string& text) {
  const std::string line = PrinterName + text + DateTimeText(env_.clock.Now());
  // the line goes first: whoever sees the event finds its line already logged
  OnHostLoop([&] {
    if (env_.appendLog) env_.appendLog(line);
    if (!onlyKnown || printerId != -1) env_.dLocal.WriteSessionEvent(code, printerId, severity);
  });
}

// ---- opening, starting, stopping --------------------------------------------

bool AnalysePrn::OpenMonitoredPrinter() {
  std::lock_guard open(shared_.OpenLock);
  std::string error;
  std::unique_ptr<platform::PrinterHandle> handle =
      env_.spooler.OpenPrinter(PrinterName, platform::Spooler::Access::kAll, error);
  if (!handle) handle = env_.spooler.OpenPrinter(PrinterName, platform::Spooler::Access::kRead, error);
  if (!handle) {
    PrinterID = -1;
    return false;
  }
  platform::PrinterInfo2 info;
  const bool read = handle->GetPrinter(info);
  {
    std::lock_guard lock(handleMutex_);
    hPrinter = std::move(handle);
    enumeratedVersion_.reset();
  }
  if (!read) {
    PrinterID = -1;
    return false;
  }
  ResolvePortAddress(info.PortName);
  SetPortName(info.PortName);
  SetDescriptions(info.Location, info.Comment, info.DriverName);
  SetStatusText(PrinterStatusText(info.Status));
  QueueText(info.cJobs);
  return true;
}

bool AnalysePrn::StartLookup(bool logEvents) {
  bool notificationsAvailable = false;
  return StartLookup(logEvents, notificationsAvailable);
}

bool AnalysePrn::StartLookup(bool logEvents, bool& notificationsAvailable) {
  notificationsAvailable = false;
  const int knownId = PrinterID.load();
  bool opened = false;
  {
    std::lock_guard start(shared_.StartLock);
    if (threadStarted_) return false;
    opened = OpenMonitoredPrinter();
    if (opened) {
      WatcherIndex = -1;
      {
        // where a printer new to the history net starts: jobs that finish from now on are its own
        platform::JobHistoryPage page;
        std::lock_guard lock(handleMutex_);
        if (hPrinter && hPrinter->ReadJobHistory(0, 0, page)) historyAtStart_ = page.Next;
      }
      {
        std::lock_guard lock(handleMutex_);
        if (hPrinter) notificationsAvailable = hPrinter->FindFirstPrinterChangeNotification() != nullptr;
      }
      StopRequested = false;
      Finished = false;
      Running = true;
      threadStarted_ = true;
      thread_ = std::thread([this] { ThreadBody(); });
      if (env_.attachWatcher) WatcherIndex = env_.attachWatcher(GetServerName(), GetSpoolDir(), -1);
    }
  }
  // events go to the host loop, which may itself be waiting for StartLock
  if (!opened) {
    // the open failure forgot PrinterID; the event belongs to the identity the session had
    if (logEvents) SessionEventFor(knownId, store::kEventQueueOpenFailed, store::kSeverityWarning, true, kUnableToConnect);
    return false;
  }
  if (logEvents) {
    SessionEvent(store::kEventSessionStarted, store::kSeverityInformation, false, kLookUpStarted);
    if (!SpoolDirAccessible()) {
      SessionEvent(store::kEventSpoolFilesUnusable, store::kSeverityWarning, false, kSpoolFilesUnusable);
    }
  }
  return true;
}

bool AnalysePrn::StopLookup(bool logEvents) {
  StopRequested = true;
  Reconnecting = false;
  // also ends a reconnect wait at once
  WakeThread();
  if (!Running) return false;
  SessionIndex = -1;
  Running = false;
  MonitoringEnabled = false;
  WakeThread();
  const int watcher = WatcherIndex.exchange(-1);
  if (watcher != -1) {
    std::function<void(int)> released;
    {
      std::lock_guard lock(mutex_);
      released = watcherReleased_;
    }
    if (released) released(watcher);
  }
  WaitUntilFinished(env_.stopWaitStep * env_.stopWaitSteps);
  SetStatusText(kStatusStopped);
  if (logEvents) SessionEvent(store::kEventSessionStopped, store::kSeverityInformation, true, kLookUpStopped);
  return true;
}

bool AnalysePrn::WaitUntilFinished(std::chrono::milliseconds timeout) {
  auto done = [this] { return Finished.load(); };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (env_.waitPumping && env_.waitPumping(done, timeout)) return true;
  // without the host loop (or once it stopped) a plain wait does
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  return done();
}

void AnalysePrn::WakeThread() {
  {
    std::lock_guard lock(handleMutex_);
    if (hChange) hChange->Wake();
  }
  {
    std::lock_guard lock(sleepMutex_);
  }
  sleepCv_.notify_all();
}

std::chrono::steady_clock::time_point AnalysePrn::ArrivalTime() const {
  return std::max(arrivalEstimate_, env_.clock.SteadyNow() - kArrivalLookBack);
}

bool AnalysePrn::RefreshIfIdle() {
  if (!Waiting) return false;
  WakeThread();
  return true;
}

void AnalysePrn::SpoolNameSettled() {
  if (!env_.autoPages) return;
  roundRequested_ = true;
  WakeThread();
}

bool AnalysePrn::SleepUnlessStopped(std::chrono::milliseconds duration) {
  std::unique_lock lock(sleepMutex_);
  return !sleepCv_.wait_for(lock, duration, [this] { return StopRequested.load(); });
}

// ---- handles ----------------------------------------------------------------

bool AnalysePrn::OpenNotification() {
  std::lock_guard lock(handleMutex_);
  hChange.reset();
  if (!hPrinter) return false;
  hChange = hPrinter->FindFirstPrinterChangeNotification();
  if (hChange && StopRequested) hChange->Wake();
  // what changed before the new notification existed is only seen by a refresh round
  if (hChange) roundDue_ = true;
  return hChange != nullptr;
}

void AnalysePrn::CloseNotification() {
  std::lock_guard lock(handleMutex_);
  hChange.reset();
}

void AnalysePrn::ClosePrinter() {
  std::lock_guard lock(handleMutex_);
  hChange.reset();
  hPrinter.reset();
}

void AnalysePrn::RearmNotification() {
  std::unique_ptr<platform::ChangeNotification> fresh;
  std::unique_ptr<platform::ChangeNotification> old;
  {
    std::lock_guard lock(handleMutex_);
    if (hPrinter) fresh = hPrinter->FindFirstPrinterChangeNotification();
    old = std::move(hChange);
  }
  // a change the old notification caught after the round's block would be lost
  // with it: the next pass then runs a round without waiting
  if (old && old->Wait(std::chrono::milliseconds(0)) == platform::ChangeNotification::WaitResult::kSignalled) {
    roundDue_ = true;
  }
  old.reset();
  std::lock_guard lock(handleMutex_);
  hChange = std::move(fresh);
  if (hChange && StopRequested) hChange->Wake();
  ChangeFlags = hChange ? 0 : platform::kChangeFailedConnection;
}

bool AnalysePrn::HasPrinterHandle() const {
  std::lock_guard lock(handleMutex_);
  return hPrinter != nullptr;
}

bool AnalysePrn::WithPrinter(const std::function<void(platform::PrinterHandle&)>& fn) {
  std::lock_guard lock(handleMutex_);
  if (!hPrinter) return false;
  fn(*hPrinter);
  return true;
}

bool AnalysePrn::EnumerateJobs(bool* unchanged) {
  std::vector<JobInfo2> jobs;
  std::optional<uint64_t> version;
  {
    std::lock_guard lock(handleMutex_);
    if (!hPrinter) return false;
    // read before the jobs: a change made meanwhile makes the next look enumerate again
    version = hPrinter->JobsVersion();
    const bool same = version && version == enumeratedVersion_;
    if (unchanged != nullptr) *unchanged = same;
    if (same) return true;
    enumeratedVersion_.reset();
    if (!hPrinter->EnumJobs(kMaxJobSlots, jobs)) return false;
  }
  if (jobs.size() > static_cast<size_t>(kMaxJobSlots)) jobs.resize(kMaxJobSlots);
  // the moment is kept in the form the notifications give it, so a job carries one
  // submission moment whichever way the session learned of it
  for (JobInfo2& job : jobs) {
    job.Submitted = SubmittedToLocal(job.Submitted, standardBias_);
    TakePageCounts(job);
  }
  std::lock_guard lock(mutex_);
  // page counts only rise in a job's life, even when an enumeration reports less
  for (JobInfo2& job : jobs) {
    const int* known = slotOfJob_.find(job.JobId);
    if (known == nullptr || *known > LiveCount) continue;
    const platform::CompactJob& seen = (*LiveJobs)[*known];
    if (seen.JobId != job.JobId) continue;
    job.TotalPages = std::max(job.TotalPages, seen.TotalPages);
    job.PagesPrinted = std::max(job.PagesPrinted, seen.PagesPrinted);
  }
  slotOfJob_.clear();
  for (size_t i = 0; i < jobs.size(); ++i) {
    const int slot = static_cast<int>(i) + 1;
    slotOfJob_.insert(jobs[i].JobId, slot);
    (*LiveJobs)[slot] = platform::CompactJobOf(std::move(jobs[i]), liveTexts_);
  }
  LiveCount = static_cast<int>(jobs.size());
  enumeratedVersion_ = version;
  return true;
}

uint32_t AnalysePrn::PagesFromSpooler(uint32_t jobId, uint32_t reported) {
  if (reported != std::numeric_limits<uint32_t>::max()) return reported;
  if (unknownPagesLogged_.insert(jobId).second) {
    unknownPagesOrder_.push_back(jobId);
    if (unknownPagesOrder_.size() > kUnknownPagesKept) {
      unknownPagesLogged_.erase(unknownPagesOrder_.front());
      unknownPagesOrder_.pop_front();
    }
    const std::string line = PrinterName + " - job " + std::to_string(jobId) + " reported " +
                             std::to_string(reported) + " pages, taken as an unknown page count - " +
                             DateTimeText(env_.clock.Now());
    OnHostLoop([&] {
      if (env_.appendLog) env_.appendLog(line);
    });
  }
  return 0;
}

void AnalysePrn::TakePageCounts(JobInfo2& job) {
  job.TotalPages = PagesFromSpooler(job.JobId, job.TotalPages);
  job.PagesPrinted = PagesFromSpooler(job.JobId, job.PagesPrinted);
}

// ---- the thread -------------------------------------------------------------

void AnalysePrn::ThreadBody() {
  // A failure that escapes the session's loop does not end the watch of the
  // queue: it is reported, and the loop starts again after a back-off.
  std::chrono::milliseconds backOff = kFirstWaitTimeout;
  while (true) {
    std::string failure;
    try {
      RunSession();
      break;
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (...) {
      failure = "unknown error";
    }
    try {
      SessionEvent(store::kEventSessionStopped, store::kSeverityCritical, false,
                   " - look up failed (" + failure + "), restarting - ");
      // the counters the loop changed on its way in are put back as its normal end does
      CloseNotification();
      if (PrinterJobCount != 0 || GetLiveCount() != 0) env_.dLocal.Status().UsedDown();
      env_.dLocal.Status().OffLineUp();
      ClosePrinter();
    } catch (...) {
      // reporting must not end the restart
    }
    if (StopRequested || !SleepUnlessStopped(backOff)) break;
    backOff = std::min<std::chrono::milliseconds>(backOff * 2, std::chrono::milliseconds(kThirdWaitTimeout));
    try {
      if (!OpenMonitoredPrinter()) ChangeFlags = platform::kChangeFailedConnection;
      SessionEvent(store::kEventSessionRestored, store::kSeverityInformation, false, kLookUpRestarted);
    } catch (...) {
      // the loop's own reconnect procedure takes over
    }
  }
  Finished = true;
}

void AnalysePrn::RunSession() {
  {
    // a change word left by a run that failed belongs to handles that are gone
    ChangeFlags = 0;
    env_.dLocal.Status().OffLineDown();
    if (!StopRequested) Running = true;
    SomethingChanged = false;
    Finished = false;
    if (EnumerateJobs()) {
      bool used = false;
      uint32_t count = 0;
      {
        std::lock_guard lock(mutex_);
        count = static_cast<uint32_t>(LiveCount);
        for (int slot = LiveCount + 1; slot <= OldJobs->Made(); ++slot) (*OldJobs)[slot].SetSpoolName({});
        // and so are the slots not made yet
        SnapshotRecord fill = OldJobs->Fill();
        fill.SetSpoolName({});
        OldJobs->SetFill(std::move(fill));
        used = count > 0 && !Contains(StatusText, "Down") && !Contains(StatusText, kStatusOffLine);
      }
      PrinterJobCount = count;
      if (used) env_.dLocal.Status().UsedUp();
    }
    if (!OpenNotification()) ChangeFlags = platform::kChangeFailedConnection;

    while (!StopRequested) {
      if ((ChangeFlags & platform::kChangeFailedConnection) != 0) {
        Reconnect();
        if (StopRequested) break;
      }
      bool hasChange = false;
      {
        std::lock_guard lock(handleMutex_);
        hasChange = hChange != nullptr;
      }
      if (hasChange) {
        try {
          WaitPass();
        } catch (...) {
          // a failed pass marks the printer off line and the loop goes on
          SetStatusText(kStatusWaitFailed);
          DeviceState = kDeviceDown;
        }
      } else {
        if (!SleepUnlessStopped(env_.retryPause)) break;
        if (!OpenNotification()) ChangeFlags = platform::kChangeFailedConnection;
      }
    }

    CloseNotification();
    if (PrinterJobCount != 0 || GetLiveCount() != 0) env_.dLocal.Status().UsedDown();
    env_.dLocal.Status().OffLineUp();
    ClosePrinter();
  }
}

uint32_t NextWaitAfterTimeOut(uint32_t timeout, bool lastPollFailed) {
  if (timeout == static_cast<uint32_t>(kFirstWaitTimeout.count())) return kSecondWaitTimeout;
  if (timeout == kSecondWaitTimeout) return kThirdWaitTimeout;
  // A poll's result can come while the session already waits without a
  // time-out, too late to shorten that wait: a failing device never lets
  // the wait become endless in the first place.
  if (timeout == kThirdWaitTimeout) return lastPollFailed ? kThirdWaitTimeout : kNoWaitTimeout;
  return timeout;
}

void AnalysePrn::WaitPass() {
  bool unchanged = false;
  if (!EnumerateJobs(&unchanged)) {
    SleepUnlessStopped(env_.retryPause);
    // a queue that vanished between two waits fails every enumeration and may
    // never fail a wait: when the printer cannot be read either, it is the lost
    // connection, and the reconnect procedure takes over
    platform::PrinterInfo2 info;
    bool readable = false;
    {
      std::lock_guard lock(handleMutex_);
      readable = hPrinter && hPrinter->GetPrinter(info);
    }
    if (!readable) ChangeFlags = platform::kChangeFailedConnection;
    return;
  }
  QueueText(static_cast<uint32_t>(GetLiveCount()));
  // a job that left the queue before this enumeration is only in the snapshot
  // (when the list stands as it was, so does the answer, which was no)
  if (!ReconcilePending && !unchanged && SnapshotJobMissing()) ReconcilePending = true;
  Waiting = true;
  if (ReconcilePending) {
    enumeratedVersion_.reset();
    ReconcileNeeded = true;
    ReconcileJobs(ReconcileMode::kSnapshot);
    if (!ReconcilePending && blockHeld_) {
      blockHeld_ = false;
      RearmNotification();
    }
  }
  // jobs that came and went while the session was not looking are in the spooler's history
  ReadFinishedJobs();
  LogTableFull();
  platform::ChangeNotification* change = nullptr;
  {
    std::lock_guard lock(handleMutex_);
    change = hChange.get();
  }
  if (change == nullptr || (ChangeFlags & platform::kChangeFailedConnection) != 0 || StopRequested) {
    Waiting = false;
    return;
  }
  // only this thread replaces hChange, so the pointer stays valid through the wait
  const uint32_t timeout = WaitTimeout;
  platform::ChangeNotification::WaitResult result = platform::ChangeNotification::WaitResult::kSignalled;
  if (roundDue_ || roundRequested_.exchange(false)) {
    roundDue_ = false;
  } else {
    const auto waitStart = env_.clock.SteadyNow();
    result = change->Wait(timeout == kNoWaitTimeout
                              ? std::nullopt
                              : std::optional<std::chrono::milliseconds>(std::chrono::milliseconds(timeout)));
    const auto waitEnd = env_.clock.SteadyNow();
    // A wait that ended at once found a change made while the session was not
    // listening (a poll, a hand-over): it may be as old as the end of the
    // previous wait. A wait that blocked ended when the change came.
    arrivalEstimate_ = waitEnd - waitStart < kPromptWait ? deafSince_ : waitEnd;
    deafSince_ = waitEnd;
  }
  Waiting = false;
  // a round, a reconcile or a woken wait may change the tables: the next pass enumerates
  if (result != platform::ChangeNotification::WaitResult::kTimedOut) enumeratedVersion_.reset();
  switch (result) {
    case platform::ChangeNotification::WaitResult::kSignalled:
    case platform::ChangeNotification::WaitResult::kWoken:
      if (!StopRequested && NotificationRound()) {
        WaitTimeout = static_cast<uint32_t>(kFirstWaitTimeout.count());
        SomethingChanged = true;
        shared_.GlobalSomethingChanged = true;
      }
      break;
    case platform::ChangeNotification::WaitResult::kTimedOut: {
      bool lastPollFailed = false;
      {
        std::lock_guard lock(mutex_);
        lastPollFailed = DeviceStatusText == kSnmpError;
      }
      const uint32_t next = NextWaitAfterTimeOut(timeout, lastPollFailed);
      if (next != timeout) {
        WaitTimeout = next;
        SomethingChanged = true;
        shared_.GlobalSomethingChanged = true;
      }
      const bool reinitialising = env_.reinitialising && env_.reinitialising();
      // a poll put off because another session's poll holds DeviceLock comes
      // again after the same time-out instead of being dropped by the back-off
      if (!reinitialising && !StopRequested && Running && !PollDevice()) WaitTimeout = timeout;
      break;
    }
    case platform::ChangeNotification::WaitResult::kFailed:
      // a broken handle would fail every wait: treat it as the lost connection it is
      SetStatusText(kStatusWaitFailed);
      DeviceState = kDeviceDown;
      ChangeFlags = platform::kChangeFailedConnection;
      break;
  }
  JobsChanged = true;
}

bool AnalysePrn::PollDevice() {
  if (!env_.pollDevice && env_.devicePoller == nullptr) return true;
  DevicePollRequest request;
  {
    std::lock_guard lock(mutex_);
    request.portAddress = PortAddress;
    request.statusText = StatusText;
  }
  request.deviceState = DeviceState;
  request.printerName = PrinterName;
  request.printerJobCount = PrinterJobCount;
  request.printerId = PrinterID;
  request.running = Running;
  if (env_.devicePoller != nullptr) {
    // the result is taken in on the poller's thread when it comes; the session goes back to its queue
    if (!pollSlot_) pollSlot_ = env_.devicePoller->NewSlot([this] { ApplyPollResult(); });
    // A poll still waiting in the line of its device (many queues on one
    // silent device wait 1.5 s each) brings its result by itself: the session
    // looks again after its longest wait instead of every wait.
    if (pollSlot_->Busy()) {
      WaitTimeout = kThirdWaitTimeout;
      return true;
    }
    return env_.devicePoller->Submit(pollSlot_, std::move(request));
  }
  std::string text;
  {
    // Polls stay one at a time, but a session never queues for its turn: a
    // device that does not answer holds the lock for 1.5 s, and sessions
    // queued behind a row of such devices would not hear their queues.
    std::unique_lock device(shared_.DeviceLock, std::try_to_lock);
    if (!device.owns_lock()) return false;
    text = env_.pollDevice(*this, request);
  }
  DeviceState = request.deviceState;
  {
    std::lock_guard lock(mutex_);
    DeviceStatusText = text;
    StatusText = request.statusText;
  }
  if (text == kSnmpError) WaitTimeout = kThirdWaitTimeout;
  return true;
}

void AnalysePrn::ApplyPollResult() {
  const std::optional<DevicePollResult> result = pollSlot_->TakeResult();
  if (!result) return;
  DeviceState = result->deviceState;
  {
    std::lock_guard lock(mutex_);
    DeviceStatusText = result->displayText;
    StatusText = result->statusText;
  }
  if (result->displayText == kSnmpError) WaitTimeout = kThirdWaitTimeout;
}

// ---- notification round -----------------------------------------------------

bool AnalysePrn::NotificationRound() {
  if (StopRequested || (ChangeFlags & platform::kChangeFailedConnection) != 0) return false;
  QueueText(static_cast<uint32_t>(GetLiveCount()));
  platform::ChangeNotification* change = nullptr;
  {
    std::lock_guard lock(handleMutex_);
    change = hChange.get();
  }
  if (change == nullptr) return false;

  platform::NotifyInfo info;
  uint32_t word = 0;
  bool got = change->FindNext(word, true, info);
  if (got && (info.flags & platform::kNotifyInfoDiscarded) != 0) {
    // the spooler dropped data: one refresh at once
    info = platform::NotifyInfo{};
    word = 0;
    got = change->FindNext(word, true, info);
  }
  ChangeFlags = got ? word : (word | platform::kChangeFailedConnection);
  if (!got) return false;
  blockHeld_ = true;

  newJobSlots_.clear();
  try {
    for (const NotifyItem& item : info.items) {
      if (item.type == NotifyType::kPrinter) {
        PrinterItem(item);
        continue;
      }
      bool appended = false;
      const int slot = JobItem(item, appended);
      if (!appended) continue;
      // the count the item found before it took the next slot
      const int before = slot - 1;
      if (env_.pauseChk && env_.pauseChk() && !Contains(GetStatusText(), kStatusPaused)) {
        PausePrinter();
        PausedForNewJob = true;
      }
      const int live = GetLiveCount();
      if (live > before) SetSpoolName(live, "");
      // the marker was emptied before the registration: emptying it again after
      // an acceptance would wipe a file name the dispatcher paired in between
      RegisterWithDispatcher(live);
      newJobSlots_.push_back(live);
    }
  } catch (...) {
    // the block is dropped and the round ends with what was handled
    blockHeld_ = false;
  }

  if (!StopRequested && blockHeld_) {
    // Every job is checked once, on the round it is first seen: whether the
    // dispatcher took its registration decides only how its spool file is
    // found, and several jobs can arrive in one round.
    for (const int newJobSlot : newJobSlots_) {
      if (!env_.checkJobQuota || StopRequested) break;
      QuotaCheckRequest request;
      {
        std::lock_guard lock(mutex_);
        if (newJobSlot > LiveCount) continue;
        const SnapshotRecord& old = (*OldJobs)[newJobSlot];
        const platform::CompactJob& live = (*LiveJobs)[newJobSlot];
        if (live.JobId == 0 || quotaChecked_.contains(live.JobId)) continue;
        // a snapshot slot still holding another job must not lend it its owner
        if (!old.UserName().empty() && old.JobId == live.JobId) {
          request.owner = old.UserName();
          request.totalPages = old.TotalPages;
        } else if (!live.UserName().empty()) {
          request.owner = live.UserName();
          request.totalPages = live.TotalPages;
        }
        // a job whose owner is not known yet is checked in a later round
        if (request.owner.empty()) continue;
        if (quotaChecked_.size() >= 4 * static_cast<size_t>(kMaxJobSlots)) {
          quotaChecked_.clear();
          NoteTableFull(kQuotaSetCleared);
        }
        quotaChecked_.insert(live.JobId);
      }
      request.printerId = PrinterID;
      request.slot = newJobSlot;
      request.sessionIndex = SessionIndex;
      env_.checkJobQuota(*this, request);
    }
    if (GetLiveCount() > 0 && env_.autoPages && env_.fillMissingPageCounts) {
      OnHostLoop([this] { env_.fillMissingPageCounts(*this); });
    }
  }
  if (blockHeld_) ReconcileJobs(ReconcileMode::kLive);
  if (env_.pauseChk && env_.pauseChk() && PausedForNewJob) {
    ResumePrinter();
    PausedForNewJob = false;
  }
  if (!ReconcilePending && blockHeld_) {
    blockHeld_ = false;
    RearmNotification();
  }
  return true;
}

void AnalysePrn::PrinterItem(const NotifyItem& item) {
  if (item.type != NotifyType::kPrinter) return;
  if (item.field == platform::kPrinterFieldStatus) {
    const std::string next = PrinterStatusText(item.number);
    std::string previous;
    {
      std::lock_guard lock(mutex_);
      PrevStatusText = StatusText;
      previous = StatusText;
      StatusText = next;
    }
    if (previous == kStatusPaused && next == kStatusReady) {
      SessionEvent(store::kEventPrinterResumed, store::kSeverityInformation, false, kResumePrinterText);
    } else if (previous != kStatusPaused && next == kStatusPaused) {
      SessionEvent(store::kEventPrinterPaused, store::kSeverityInformation, false, kPausePrinterText);
    }
  } else if (item.field == platform::kPrinterFieldCJobs) {
    const uint32_t count = item.number;
    const uint32_t previous = PrinterJobCount;
    if (previous == 0 && count > 0) {
      env_.dLocal.Status().UsedUp();
    } else if (previous > 0 && count == 0) {
      env_.dLocal.Status().UsedDown();
    }
    if (count < previous) {
      ReconcileNeeded = true;
      FinishedPending += static_cast<int>(previous - count);
    }
    PrinterJobCount = count;
  }
  // DEVMODE items are ignored
}

int AnalysePrn::JobItem(const NotifyItem& item, bool& appended) {
  appended = false;
  if (item.type != NotifyType::kJob) return 0;
  int slot = 0;
  bool firstSight = false;
  bool markerEmpty = false;
  // most items only set a field of a job already seen: one lock for the look-up and the field
  std::unique_lock lock(mutex_);
  {
    // the index gives the first slot the walk from slot 1 would find
    const int* known = slotOfJob_.find(item.id);
    if (known != nullptr && *known <= LiveCount && (*LiveJobs)[*known].JobId == item.id) slot = *known;
    if (slot == 0) {
      if (LiveCount >= kMaxJobSlots) {
        NoteTableFull(kLiveTableFull);
        return 0;
      }
      slot = ++LiveCount;
      // the slot may hold an older job's record; raise-only counters must start from zero
      (*LiveJobs)[slot] = platform::CompactJob{};
      (*LiveJobs)[slot].JobId = item.id;
      slotOfJob_.assign(item.id, slot);
      appended = true;
    }
    firstSight = (*LiveJobs)[slot].Datatype() != kCheckedMark;
    // a job the dispatcher paired already is not registered again from a new slot
    markerEmpty = (*OldJobs)[slot].SpoolName().empty() && !pairedFiles_.contains(item.id);
  }

  if (firstSight) {
    lock.unlock();
    if (markerEmpty) RegisterWithDispatcher(slot);
    newJobSlots_.push_back(slot);
    lock.lock();
    (*LiveJobs)[slot].SetDatatype(kCheckedMark);
  }

  const bool pageCount = item.field == platform::kJobFieldTotalPages || item.field == platform::kJobFieldPagesPrinted;
  uint32_t number = item.number;
  if (pageCount && item.number == std::numeric_limits<uint32_t>::max()) {
    // only an unknown count has work to do (a line logged on the host loop): not under the lock
    lock.unlock();
    number = PagesFromSpooler(item.id, item.number);
    lock.lock();
  }
  const char* alert = nullptr;
  int alertCode = 0;
  {
    platform::CompactJob& job = (*LiveJobs)[slot];
    const uint32_t n = number;
    const auto setShared = [&](std::string platform::JobTexts::*field) {
      platform::SetJobText(job, field, item.text, liveTexts_);
    };
    switch (item.field) {
      case platform::kJobFieldPrinterName: setShared(&platform::JobTexts::PrinterName); break;
      case platform::kJobFieldMachineName: job.SetMachineName(item.text); break;
      case platform::kJobFieldUserName: job.SetUserName(item.text); break;
      case platform::kJobFieldNotifyName: job.SetNotifyName(item.text); break;
      case platform::kJobFieldPrintProcessor: setShared(&platform::JobTexts::PrintProcessor); break;
      case platform::kJobFieldParameters: setShared(&platform::JobTexts::Parameters); break;
      case platform::kJobFieldDriverName: setShared(&platform::JobTexts::DriverName); break;
      case platform::kJobFieldStatusString: setShared(&platform::JobTexts::StatusText); break;
      case platform::kJobFieldDocument: job.SetDocument(item.text); break;
      case platform::kJobFieldDatatype:
        // the record's own field holds the round's mark; the type is kept beside it for page counts
        if (!item.text.empty() && item.text != kCheckedMark) dataTypeOfJob_.assign(item.id, item.text);
        break;
      case platform::kJobFieldDevMode:
        // a job that leaves before an enumeration reads it is still accounted with its settings
        if (!job.Texts().devMode && item.devMode) {
          platform::SetJobText(job, &platform::JobTexts::devMode, item.devMode, liveTexts_);
        }
        break;
      case platform::kJobFieldStatus:
        job.Status = n;
        if ((n & platform::kJobOffline) != 0) {
          alert = kAlertOffLine;
          alertCode = store::kEventPrinterOffLine;
        } else if ((n & platform::kJobError) != 0) {
          alert = kAlertError;
          alertCode = store::kEventPrinterError;
        } else if ((n & platform::kJobPaperOut) != 0) {
          alert = kAlertPaperOut;
          alertCode = store::kEventOutOfPaper;
        }
        break;
      case platform::kJobFieldPriority: job.Priority = n; break;
      case platform::kJobFieldPosition: job.Position = n; break;
      case platform::kJobFieldStartTime: job.StartTime = n; break;
      case platform::kJobFieldUntilTime: job.UntilTime = n; break;
      case platform::kJobFieldSubmitted: job.Submitted = SubmittedToLocal(item.time, standardBias_); break;
      case platform::kJobFieldTotalPages:
        if (n > job.TotalPages) job.TotalPages = n;
        break;
      case platform::kJobFieldPagesPrinted:
        if (n > job.PagesPrinted) job.PagesPrinted = n;
        break;
      case platform::kJobFieldTotalBytes:
        if (n > job.Size) job.Size = n;
        break;
      case platform::kJobFieldBytesPrinted:
        if (n != 0) job.Size = n;
        break;
      default:
        // PORT_NAME and TIME are not taken
        break;
    }
  }
  lock.unlock();
  if (alert != nullptr) JobAlert(alert, alertCode);
  return slot;
}

void AnalysePrn::JobAlert(const std::string& message, int eventCode) {
  if (env_.sendPopup) {
    const std::string recipients = env_.alertComputers ? env_.alertComputers() : std::string();
    env_.sendPopup(PrinterName + message, recipients);
  }
  SessionEvent(eventCode, store::kSeverityWarning, false, message + " ");
}

// ---- reconnect --------------------------------------------------------------

void AnalysePrn::Reconnect() {
  // the printer leaves the used or available count it was in
  Reconnecting = true;
  Running = false;
  const std::string status = GetStatusText();
  if (PrinterJobCount != 0 || GetLiveCount() != 0) {
    env_.dLocal.Status().UsedDown();
  } else if (!Contains(status, "Down") && !Contains(status, kStatusOffLine)) {
    env_.dLocal.Status().OffLineUp();
  }
  // until the queue answers again it shows as off line
  {
    std::lock_guard lock(mutex_);
    DeviceStatusText.clear();
    StatusText = kStatusOffLine;
  }
  JobsChanged = true;
  DeviceState = kDeviceDown;
  const int savedId = PrinterID;
  SessionEvent(store::kEventDeviceConnectionFailed, store::kSeverityWarning, false, kConnectionFailed);
  CloseNotification();
  // retried every reconnect interval until the queue opens with its notification, or the session stops
  for (;;) {
    ClosePrinter();
    {
      std::unique_lock lock(sleepMutex_);
      if (sleepCv_.wait_for(lock, env_.reconnectInterval,
                            [this] { return StopRequested.load() || !Reconnecting.load(); })) {
        Reconnecting = false;
        return;
      }
    }
    if (OpenMonitoredPrinter() && OpenNotification()) break;
  }
  // back on line: the watcher, the status and the counts as for a fresh start
  if (WatcherIndex == -1 && env_.attachWatcher) WatcherIndex = env_.attachWatcher(GetServerName(), GetSpoolDir(), -1);
  PrinterJobCount = 0;
  DeviceState = kDeviceRunning;
  SetStatusText(kStatusReady);
  PrinterID = savedId;
  SessionEvent(store::kEventDeviceConnectionRestored, store::kSeverityInformation, false, kConnectionRestored);
  env_.dLocal.Status().OffLineDown();
  if (!StopRequested) Running = true;
  JobsChanged = true;
  ChangeFlags = 0;
  WaitTimeout = static_cast<uint32_t>(kFirstWaitTimeout.count());
  Reconnecting = false;
}

}  // namespace vpas::monitor
