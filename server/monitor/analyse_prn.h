// One printer session (AnalysePrn): the thread that watches one print queue, its job tables, and the printer and job controls.
//
// Design note. The session thread owns the flow: it enumerates the queue into
// the live table, waits on the queue's change notification with a back-off of
// 1 s, 2 s, 10 s and then no time-out, handles each notification round (printer
// and job items, new jobs, reconciliation) and runs the reconnect procedure
// when the queue is lost. Jobs that left the queue are handed to job accounting
// on the host loop through the environment's synchronous hand-off; events and
// log lines go the same way.
//
// Console threads read texts, counts and slots while the thread runs, and call
// the printer and job controls. `mutex_` guards the tables and the texts;
// `handleMutex_` guards the queue handle and the notification handle. Neither
// is ever held across a hand-off to the host loop, a call into the data module
// or a wait on the notification: a host-loop task that stops the session waits
// for the thread, which must be able to finish its hand-off meanwhile. The two
// are never held together. Flags and numbers that several threads read are
// atomics.
//
// The live table holds copied level-2 job records (slots 1..LiveCount, in
// enumeration order, appended in notification order); a record's Datatype
// reading "Checked" is the seen-in-this-round mark, and a fresh enumeration
// clears every mark.
//
// Two guards keep changes from going unseen: a change that a notification may
// have missed while it was being opened or re-armed makes the next pass run a
// refresh round without waiting, and a failed enumeration on a printer that
// cannot be read either counts as the lost connection (reconnect procedure).
// The reconciliation's own guards are explained in analyse_prn_reconcile.cc.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <set>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/spooler.h"
#include "server/monitor/device_poller.h"
#include "server/monitor/job_records.h"
#include "server/monitor/printer_session.h"
#include "server/monitor/session_environment.h"
#include "server/store/data_module.h"

namespace vpas::monitor {

// Printer status texts the session sets itself.
inline constexpr const char* kStatusReady = "Ready";
inline constexpr const char* kStatusPaused = "Paused";
inline constexpr const char* kStatusStopped = "Stopped";
inline constexpr const char* kStatusOffLine = "Off Line";        // the queue was lost
inline constexpr const char* kStatusWaitFailed = "Off line";     // a wait pass failed
inline constexpr const char* kNoDocuments = "No document(s) in the queue";
inline constexpr const char* kNotAvailable = "N/A";

// Device state codes (Host Resources MIB).
inline constexpr int kDeviceRunning = 2;
inline constexpr int kDeviceDown = 5;

// Notification wait time-outs; nullopt waits without a time-out.
inline constexpr std::chrono::milliseconds kFirstWaitTimeout{1000};

// The wait after one of `timeout` ms ended without a change: 1 s, 2 s, 10 s,
// then none (0: only the queue's changes end it). A device whose last poll
// failed stays at 10 s, so it is polled again and its return is noticed.
uint32_t NextWaitAfterTimeOut(uint32_t timeout, bool lastPollFailed);

using vpas::JobFieldsView;


// What a reconnection cycle carries from a session into its replacement.
struct SessionCarryOver {
  int DeviceState = 0;
  std::string PortAddress;
  std::string StatusText;
  std::shared_ptr<const TOldJobs> OldJobs;
  int OldCount = 0;
  bool MonitoringEnabled = false;
};

class AnalysePrn final : public PrinterSession {
 public:
  // A session created suspended: the thread starts with the first successful
  // StartLookup. env and shared must outlive the session.
  AnalysePrn(const SessionEnvironment& env, SessionShared& shared, std::string printerName);
  // Stops the thread when it runs and waits for it (pumping the host loop when
  // called on it). Never call it from the session's own thread.
  ~AnalysePrn() override;
  AnalysePrn(const AnalysePrn&) = delete;
  AnalysePrn& operator=(const AnalysePrn&) = delete;

  // ---- texts -------------------------------------------------------------

  // The texts of the set job status bits in the fixed order, without the
  // leading " - "; empty when no bit is set.
  static std::string JobStatusText(uint32_t flags);
  // The texts of the set printer status bits in the table order, without the
  // leading " - "; "Ready" when none is set.
  static std::string PrinterStatusText(uint32_t flags);
  // "No document(s) in the queue" for 0, else "<n> document(s) in queue".
  static std::string QueueTextOf(uint32_t count);
  // QueueTextOf, also stored as the session's queue text.
  std::string QueueText(uint32_t count);
  // The paper format name of index 1..41 from the data module's tables; "N/A"
  // for any other index.
  std::string PaperFormatName(int index) const;
  // The spooler's UTC submission time as local time: the standard-time bias
  // (minutes, UTC = local + bias) taken off in whole hours, truncated toward
  // zero; daylight saving is not applied.
  static platform::SystemTime SubmittedToLocal(const platform::SystemTime& utc, int biasMinutes);
  // The local zone's standard-time bias in minutes (UTC - local, without DST).
  static int StandardBiasMinutes();

  // PortAddress from the queue's port name: the print server's TCP port
  // address when it has one that differs from the name, "IP_" cut off, and an
  // address holding "." and "_" cut before the "_".
  void ResolvePortAddress(const std::string& portName);
  // PortAddress without a leading "IP_".
  std::string PortAddressForDevice() const override;
  // True when the spool directory can be listed (it has at least one entry,
  // "." counting as one, as a "*.*" match does).
  bool SpoolDirAccessible() const;

  // ---- lifetime ----------------------------------------------------------

  // Opens the queue under OpenLock: all access, else read access; then reads
  // the printer (port address, status text, queue text). False, with
  // PrinterID := -1, when the queue cannot be opened or read.
  bool OpenMonitoredPrinter();
  // Under StartLock: opens the queue and starts the thread. notificationsAvailable
  // tells whether a trial change notification could be opened. False with
  // " unable to connect - " and event 1 (logEvents; for the PrinterID the session
  // had before the failed open forgot it, when that was known) when the queue
  // cannot be opened, and false at once when the thread was started before (a
  // session thread runs once). With logEvents, event 5 and event 19 when the
  // spool directory cannot be listed. Events and log lines are written after
  // StartLock is let go.
  bool StartLookup(bool logEvents, bool& notificationsAvailable);
  bool StartLookup(bool logEvents);
  // Stops the thread and waits for it at most stopWaitSteps x stopWaitStep.
  // False when the session was not running (nothing else then happens, except
  // that a reconnect procedure in progress ends). Any thread but the session's.
  bool StopLookup(bool logEvents);

  // ---- printer and job controls (any thread) -----------------------------

  // SetPrinter commands on the open queue; false without one. A purge writes
  // event 25 and " - purge all jobs".
  bool PausePrinter() override;
  bool ResumePrinter() override;
  bool PurgePrinter() override;
  // SetJob commands on a queue handle.
  static bool PauseJob(platform::PrinterHandle& printer, uint32_t jobId);
  static bool ResumeJob(platform::PrinterHandle& printer, uint32_t jobId);
  static bool CancelJob(platform::PrinterHandle& printer, uint32_t jobId);
  static bool RestartJob(platform::PrinterHandle& printer, uint32_t jobId);
  // The same on the session's own queue handle; false without one.
  bool PauseJob(uint32_t jobId) override;
  bool ResumeJob(uint32_t jobId) override;
  bool CancelJob(uint32_t jobId) override;
  bool RestartJob(uint32_t jobId) override;
  // The live record's Priority := value, then the spooler's priority change. A
  // record marked "Checked" is first read again from the spooler and keeps its
  // mark afterwards. False for a slot outside 1..LiveCount or on failure.
  bool SetJobPriority(int slot, uint32_t value) override;
  // Priority := level x 10 + 10 on the given record and its queue (the quota check's form).
  static bool SetJobPriorityForQuota(platform::JobInfo2& job, platform::PrinterHandle& printer, int level);
  bool SetJobPriorityForQuota(int slot, int level) override;
  // Runs fn with the open queue handle under the handle lock; false without
  // one. fn must not call back into the session.
  bool WithPrinter(const std::function<void(platform::PrinterHandle&)>& fn) override;
  bool HasPrinterHandle() const;
  bool RefreshIfIdle() override;

  // ---- the console's reads -----------------------------------------------

  // The console's view of a slot; nullopt outside 1..1024.
  std::optional<JobFieldsView> JobFields(int slot) override;
  // Live job id of the slot; 0 outside 1..LiveCount.
  uint32_t LiveJobId(int slot) const override;
  int GetLiveCount() const override;
  int GetOldCount() const;
  std::string GetStatusText() const override;
  std::string GetPrevStatusText() const;
  std::string GetQueueText() const override;
  std::string GetDeviceStatusText() const override;
  std::string GetPortAddress() const;
  std::string GetSpoolDir() const override;
  std::string GetServerName() const override;
  std::string GetPrinterGroupName() const override;
  std::string GetLocation() const override;
  std::string GetComment() const override;
  std::string GetDriverName() const override;
  std::string GetPortName() const override;
  store::PriceTable GetPaperCosts() const override;

  // ---- tables for the dispatcher, quota check and page counts ------------

  // Copies of a slot's records; nullopt outside 1..1024.
  std::optional<platform::JobInfo2> LiveJob(int slot) const override;
  std::optional<TDBJobInfo2> OldJob(int slot) const override;
  // The slot marker (SpoolName of the snapshot slot); empty outside 1..1024.
  std::string SpoolName(int slot) const override;
  // Sets the slot marker, except on a record marked accounted ("#"), whose
  // mark stays until the compaction removes it.
  void SetSpoolName(int slot, const std::string& marker);
  // The spool dispatcher's side. A job is registered once in its life, under
  // its job id as the dispatcher's key (DispatchKey), never under its slot:
  // slots move when jobs ahead of it leave, and a registration by slot number
  // would pair a file with whichever job sits there later. The dispatcher
  // reads and writes the job's marker by that key: a file name or "*" is kept
  // for the job (and shown in its slot), an empty marker (the file was taken
  // back) forgets. A key whose job is no longer queued reads empty and
  // takes nothing.
  static int DispatchKey(uint32_t jobId);
  std::string DispatchMarker(int key) const;
  void SetDispatchMarker(int key, const std::string& marker) override;
  // The spool file paired with the job in the live slot, else the slot's marker.
  std::string SpoolNameOfJob(int slot) const override;
  // The dispatcher settled a slot's marker (a file name or "*"). With page
  // counts on, the session runs a round at once so that a job still missing
  // its pages is counted while it is queued, not only at its next change.
  void SpoolNameSettled();
  // Runs fn on the live record of a slot 1..1024 under the table lock; false
  // outside. fn must not call back into the session.
  bool UpdateLiveJob(int slot, const std::function<void(platform::JobInfo2&)>& fn) override;

  // ---- set-up by the session list and the host ---------------------------

  void SetPrinterGroup(int groupId, const std::string& groupName);
  void SetSpoolInfo(const std::string& serverName, const std::string& spoolDir);
  void SetSpoolDir(const std::string& spoolDir);
  void SetPaperCosts(const store::PriceTable& costs);
  void SetDescriptions(const std::string& location, const std::string& comment, const std::string& driverName);
  void SetStatusText(const std::string& text);
  void SetPortName(const std::string& portName);
  void SetDeviceStatusText(const std::string& text);
  // Called with the watcher index a stopped session let go.
  void SetWatcherReleased(std::function<void(int watcherIndex)> released);
  SessionCarryOver SaveCarryOver() const;
  void RestoreCarryOver(const SessionCarryOver& saved);

  // ---- PrinterSession's facts, from the fields below -----------------------
  const std::string& GetPrinterName() const override { return PrinterName; }
  int GetPrinterID() const override { return PrinterID; }
  int GetPrinterGroupID() const override { return PrinterGroupID; }
  int GetSessionIndex() const override { return SessionIndex; }
  int GetWatcherIndex() const override { return WatcherIndex; }
  int GetDeviceState() const override { return DeviceState; }
  bool IsRunning() const override { return Running; }
  bool IsStopRequested() const override { return StopRequested; }
  bool GetSomethingChanged() const override { return SomethingChanged; }
  void SetSomethingChanged(bool value) override { SomethingChanged = value; }
  bool GetJobsChanged() const override { return JobsChanged; }
  void SetJobsChanged(bool value) override { JobsChanged = value; }

  // ---- session fields read across threads --------------------------------

  const std::string PrinterName;  // the queue name as opened
  std::atomic<int> PrinterID{-1};
  std::atomic<int> PrinterGroupID{-1};
  std::atomic<int> SessionIndex{-1};
  std::atomic<int> DeviceState{0};
  std::atomic<int> WatcherIndex{-1};
  std::atomic<uint32_t> PrinterJobCount{0};
  std::atomic<uint32_t> LastAccountedJobId{0};
  std::atomic<int> FinishedPending{0};
  std::atomic<bool> Running{false};
  std::atomic<bool> Waiting{false};
  std::atomic<bool> StopRequested{false};
  std::atomic<bool> SomethingChanged{false};
  std::atomic<bool> Finished{false};
  std::atomic<bool> Reconnecting{false};
  std::atomic<bool> JobsChanged{false};
  std::atomic<bool> MonitoringEnabled{false};
  // Milliseconds of the next notification wait; 0 = no time-out.
  std::atomic<uint32_t> WaitTimeout{1000};

 private:
  enum class ReconcileMode { kLive, kSnapshot };

  // One job about to be handed over, copied out of the tables, with the slot
  // it came from.
  struct HandOver {
    bool fromLive = true;
    platform::JobInfo2 live;
    TDBJobInfo2 snapshot;
    int slot = 0;
    uint32_t id = 0;
  };

  void ThreadBody();
  void WaitPass();
  bool NotificationRound();
  void PrinterItem(const platform::NotifyItem& item);
  // Returns the slot of the job, 0 when ignored; appended tells a new slot.
  int JobItem(const platform::NotifyItem& item, bool& appended);
  void JobAlert(const std::string& message, int eventCode);
  void ReconcileJobs(ReconcileMode mode);
  // Appends the queued jobs that neither table holds to the snapshot behind
  // `tail` (moved on); run between hand-overs while a reconciliation lasts.
  void GlimpseNewJobs(int& tail);
  // The longest a reconciliation hands jobs over without looking at the queue;
  // well below the time a short job may stay queued under a busy spooler.
  static constexpr std::chrono::milliseconds kGlimpseInterval{20};
  // When new jobs of the current round came: the end of the wait that saw
  // them, or, when they were already waiting, the moment the session stopped
  // listening (at most kArrivalLookBack ago). The dispatcher pairs by arrival:
  // a job registered late, after a slow poll, would miss its spool file, while
  // an early registration stays inside the pairing window.
  std::chrono::steady_clock::time_point ArrivalTime() const;
  static constexpr std::chrono::milliseconds kPromptWait{5};
  static constexpr std::chrono::milliseconds kArrivalLookBack{8000};
  // Hands the jobs to accounting in one database transaction and marks each
  // recorded one accounted (its slot in `accountedLiveSlots` for a live job);
  // the jobs not recorded stay for a later reconciliation. Empties `jobs`.
  void HandOverJobs(std::vector<HandOver>& jobs, std::vector<int>& accountedLiveSlots);
  // The most jobs one reconciliation hands over in one transaction: a backlog
  // goes in a few large commits, and the queue is looked at between them.
  static constexpr size_t kHandOverBatch = 128;
  void Reconnect();
  // Reads the queue's jobs into the live table; false when the spooler failed.
  // When the spooler's list version shows nothing changed since the last
  // enumeration, the table stands and `unchanged` (if given) is set.
  bool EnumerateJobs(bool* unchanged = nullptr);
  // A page count as the spooler reported it, as the session keeps it: all
  // bits set is a driver's "unknown" and becomes 0, the count of a job
  // without one, logged once per job. Session thread, no lock held.
  uint32_t PagesFromSpooler(uint32_t jobId, uint32_t reported);
  void TakePageCounts(platform::JobInfo2& job);  // both counts of a record
  // True when a snapshot job is missing from the live table.
  bool SnapshotJobMissing() const;
  bool OpenNotification();
  void CloseNotification();
  void ClosePrinter();
  // Closes and opens the notification again; ChangeFlags := 8 when that failed.
  void RearmNotification();
  // False when the poll was put off: another poll holds DeviceLock, or the
  // poller still works on this session's previous request.
  bool PollDevice();
  // Registers the job in the live slot with the dispatcher, once in its life.
  void RegisterWithDispatcher(int slot);
  // Takes a result the poller delivered into the session's fields.
  void ApplyPollResult();
  // The session's loop from opening to closing its handles; ThreadBody runs
  // it again after a failure that escaped it.
  void RunSession();

  // ---- the net under the vanish detection (session thread) ----------------
  // The pages of job `jobId`'s spool file when the spooler reported none and
  // still keeps its document after the job left (CUPS does); 0 when it cannot
  // be counted or page counting is off.
  // A data type the record lacks (or holds the round's mark in place of) is the
  // one the notification items gave.
  uint32_t KeptSpoolFilePages(uint32_t jobId, std::string datatype) const;
  // Reads the spooler's history of finished jobs from the stored position and
  // accounts every job that neither table holds and that has no row yet,
  // from its history record. A job the tables hold is left to the usual path
  // and keeps the stored position from passing it.
  void ReadFinishedJobs();
  // Keeps the key of a job the session accounted, so the history net does not
  // ask the database about it.
  void RememberAccounted(uint32_t jobId, const platform::SystemTime& submitted);
  // A table limit was met (one bit per kind); logged once by the session thread.
  enum TableFull : unsigned { kLiveTableFull = 1, kSnapshotFull = 2, kQuotaSetCleared = 4, kPairedFilesCleared = 8 };
  void NoteTableFull(TableFull kind) { tableFullSeen_ |= kind; }
  void LogTableFull();
  // Sleeps, ending early when stop was requested (false then).
  bool SleepUnlessStopped(std::chrono::milliseconds duration);
  // Runs fn on the host loop (or at once without one); false when the loop stopped.
  bool OnHostLoop(const std::function<void()>& fn) const;
  // OnHostLoop for a job's accounting write, grouped with other sessions' writes.
  bool WriteJobOnHostLoop(const std::function<void()>& fn) const;
  // Writes the event (with the current PrinterID; skipped when onlyKnown and
  // it is -1) and the log line PrinterName + text + date-time, on the host loop.
  void SessionEvent(int code, int severity, bool onlyKnown, const std::string& text);
  void SessionEventFor(int printerId, int code, int severity, bool onlyKnown, const std::string& text);
  bool WaitUntilFinished(std::chrono::milliseconds timeout);
  void WakeThread();
  bool PrinterCommand(platform::PrinterCommand command);
  bool JobCommand(uint32_t jobId, platform::JobCommand command);
  void LoadFormatNames();
  // The snapshot record of a live record, the marker left out.
  TDBJobInfo2 SnapshotOf(const platform::CompactJob& live) const;  // with mutex_ held
  TDBJobInfo2 SnapshotOf(const platform::JobInfo2& job) const;  // with mutex_ held

  const SessionEnvironment& env_;
  SessionShared& shared_;
  const int standardBias_;

  mutable std::mutex mutex_;
  std::unique_ptr<TLiveJobs> LiveJobs;                     // guarded by mutex_
  platform::JobTextsPool liveTexts_;                                // the common texts of LiveJobs; guarded by mutex_
  std::unique_ptr<TOldJobs> OldJobs;                       // guarded by mutex_
  int LiveCount = 0;                                       // guarded by mutex_
  JobIdMap<int> slotOfJob_;                                // first live slot of each job id; guarded by mutex_
  JobMarkers pairedFiles_;                                 // dispatcher markers by job id; guarded by mutex_
  JobIdSet registeredJobs_;                                // jobs registered with the dispatcher; guarded by mutex_
  int OldCount = 0;                                        // guarded by mutex_
  std::string queueText_ = kNoDocuments;                   // QueueText; guarded by mutex_
  std::string StatusText;                                  // guarded by mutex_
  std::string PrevStatusText;                              // guarded by mutex_
  std::string DeviceStatusText;                            // guarded by mutex_
  std::string PortAddress;                                 // guarded by mutex_
  std::string Location, Comment, DriverName;               // guarded by mutex_
  std::string PortName;                                    // guarded by mutex_; as the spooler names the port
  std::string PrinterGroupName;                            // guarded by mutex_
  std::string ServerName;                                  // guarded by mutex_
  std::string SpoolDir;                                    // guarded by mutex_
  store::PriceTable PaperCosts{};                          // guarded by mutex_
  std::array<std::string, store::kPaperFormatCount> formatNames_;  // guarded by mutex_
  platform::DevMode DevModeBuffer;                         // guarded by mutex_
  // The data types the rounds' items gave, by job id, as places in the
  // session's few distinct names; guarded by mutex_.
  JobDataTypes dataTypeOfJob_;
  std::function<void(int)> watcherReleased_;               // guarded by mutex_

  mutable std::mutex handleMutex_;
  std::unique_ptr<platform::PrinterHandle> hPrinter;       // guarded by handleMutex_
  std::unique_ptr<platform::ChangeNotification> hChange;   // guarded by handleMutex_

  // Session thread only (StartLookup sets them before the thread starts).
  uint32_t ChangeFlags = 0;
  std::vector<int> newJobSlots_;              // the round's new jobs (NewJobSlot, one per job)
  JobIdSet quotaChecked_;  // jobs whose quota check ran; until accounted
  bool ReconcileNeeded = false;
  bool ReconcilePending = false;
  bool PausedForNewJob = false;
  bool blockHeld_ = false;  // a notification round's block is kept until reconciled
  bool roundDue_ = false;   // the next pass runs a round without waiting
  // The spooler's version of the job list at the last enumeration, kept only
  // while the session has done nothing since but wait out a time-out: a queue
  // whose jobs wait (held, paused, a silent device) is looked at after every
  // time-out, and copying hundreds of unchanged jobs each time is what its
  // watch would cost.
  std::optional<uint64_t> enumeratedVersion_;
  std::atomic<bool> roundRequested_{false};  // the same, asked for from another thread
  std::chrono::steady_clock::time_point deafSince_{};        // end of the last wait
  std::chrono::steady_clock::time_point arrivalEstimate_{};  // see ArrivalTime

  // the history net; session thread only
  bool historyLoaded_ = false;           // the stored position was read
  bool historyKept_ = true;              // false: the spooler keeps no history
  uint64_t historyPosition_ = 0;         // the first entry not yet resolved
  uint64_t storedHistoryPosition_ = 0;   // what the database holds
  uint64_t gapLoggedUpTo_ = 0;           // a trimmed part already reported
  uint64_t historyAtStart_ = 0;          // the history's end when StartLookup opened the queue; 0 = unknown
  std::set<std::pair<uint32_t, int64_t>> recentlyAccounted_;  // (job id, PackedSubmitted)
  std::deque<std::pair<uint32_t, int64_t>> recentOrder_;      // the same, oldest first
  static constexpr size_t kRecentlyAccountedKept = 4096;
  static constexpr size_t kHistoryPage = 512;

  std::set<uint32_t> unknownPagesLogged_;     // jobs logged by PagesFromSpooler; session thread only
  std::deque<uint32_t> unknownPagesOrder_;    // the same, oldest first
  static constexpr size_t kUnknownPagesKept = 1024;

  std::atomic<unsigned> tableFullSeen_{0};  // TableFull bits met
  unsigned tableFullLogged_ = 0;            // session thread only

  std::shared_ptr<DevicePoller::Slot> pollSlot_;  // made at the first poll; session thread only

  std::thread thread_;
  std::atomic<bool> threadStarted_{false};
  std::mutex sleepMutex_;
  std::condition_variable sleepCv_;  // notified (with sleepMutex_) when stop is requested
};

}  // namespace vpas::monitor
