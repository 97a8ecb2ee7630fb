// The spool dispatcher (TSpoolDispatch): jobs waiting for a spool file, files waiting for a job, their pairing by time and their expiry.
//
// Design note. When the spooler names spool files from a pool (FPnnnnn.SPL),
// nothing in a job record says which file is the job's. Sessions register each
// new job here, the directory watchers report each new spool file, and one
// thread pairs them by the moment each was registered: a job takes an
// unclaimed file of its print server's watcher registered between 1 s before
// and 9 s after it, earlier jobs first, files with earlier file times first.
// The paired name is written into the session slot's marker; a job that finds
// no file within 13 s gets "*" (the job-number file name is used).
//
// Lists and the wake reason are guarded by `mutex_`. Inside it the dispatcher
// writes slot markers (SpoolSlotAccess) and touches watcher lists and counters
// (SpoolWatcherAccess); both take only short locks of their own and never call
// back into the dispatcher, and no other lock is held when an operation is
// called. The thread waits on a wake flag rather than a fresh event per pass:
// wakes before a pass are coalesced into it, and a wake that comes while a
// pass runs is kept for the next one instead of being lost.
//
// Ages and time differences are whole seconds, rounded to the nearest, halves
// away from zero. Registration times are monotonic (Clock::SteadyNow), file
// times are wall-clock times.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace vpas::monitor {

inline constexpr size_t kMaxPendingJobs = 1000;
inline constexpr size_t kMaxPendingFiles = 1000;
// The marker a job gets when no spool file was found for it.
inline constexpr const char* kSpoolNameByJobNumber = "*";

// The printer sessions' slot markers and watcher assignments, as the dispatcher
// and the watcher list reach them. Calls take only short locks and never call
// the dispatcher or the watcher list.
class SpoolSlotAccess {
 public:
  virtual ~SpoolSlotAccess() = default;
  // The slot marker (SpoolName) of a session's slot; empty when the session or slot does not exist.
  virtual std::string SpoolName(int sessionIndex, int slot) = 0;
  virtual void SetSpoolName(int sessionIndex, int slot, const std::string& marker) = 0;
  // Every session whose WatcherIndex is watcherIndex gets -1.
  virtual void DetachWatcher(int watcherIndex) = 0;
  // The job id a spool file's shadow file names, when the session registers
  // its jobs under their job ids and the shadow file can be read; nullopt
  // otherwise (pairing then goes by time alone).
  virtual std::optional<uint32_t> ShadowJobId(int /*sessionIndex*/, const std::string& /*fileName*/) {
    return std::nullopt;
  }
};

// The watcher list as the dispatcher reaches it. An index without a watcher
// is ignored (false for IsKnownFile). Calls take only short locks and never
// call the dispatcher.
class SpoolWatcherAccess {
 public:
  virtual ~SpoolWatcherAccess() = default;
  // The name is in the watcher's KnownFiles.
  virtual bool IsKnownFile(int watcherIndex, const std::string& name) = 0;
  // ClaimName / UnclaimName of the watcher.
  virtual void ClaimName(int watcherIndex, const std::string& name) = 0;
  virtual void UnclaimName(int watcherIndex, const std::string& name) = 0;
  // PendingJobCount / PendingFileCount of the watcher changed by delta, never below 0.
  virtual void AdjustPendingJobCount(int watcherIndex, int delta) = 0;
  virtual void AdjustPendingFileCount(int watcherIndex, int delta) = 0;
};

class TSpoolDispatch {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using FileTime = std::chrono::system_clock::time_point;

  // Wake reasons.
  static constexpr int kReasonNone = 0;
  static constexpr int kReasonJobs = 1;
  static constexpr int kReasonFiles = 2;

  struct PendingJob {
    int32_t sessionIndex = -1;
    int32_t watcherIndex = -1;
    int32_t slot = 0;
    SteadyTime registered{};
    FileTime fileTime{};     // of the paired file; the epoch while unpaired
    std::string pairedName;  // empty while unpaired
    bool Paired() const { return !pairedName.empty(); }
  };

  struct PendingFile {
    int32_t watcherIndex = -1;
    std::string name;  // e.g. FP00012.SPL, in its real case
    SteadyTime registered{};
    FileTime fileTime{};
    bool claimed = false;
    std::optional<uint32_t> shadowJobId;  // read once its shadow file could be read
    size_t nameHash = 0;                  // of name: a look-up compares names only when these agree
  };

  // clock and slots must outlive the dispatcher. shuttingDown (may be empty)
  // tells that the server stops; no pass does anything meanwhile.
  TSpoolDispatch(platform::Clock& clock, SpoolSlotAccess& slots, std::function<bool()> shuttingDown = {});
  // Stops the thread.
  ~TSpoolDispatch();
  TSpoolDispatch(const TSpoolDispatch&) = delete;
  TSpoolDispatch& operator=(const TSpoolDispatch&) = delete;

  // The watcher list; nullptr detaches it (no file then counts as known, so
  // nothing pairs). Set it before Start; the list must outlive its use here.
  void SetWatchers(SpoolWatcherAccess* watchers);

  // ---- the thread ----------------------------------------------------------

  // Starts the thread; false when it runs already or cannot be started.
  bool Start();
  // Tells the thread to end, wakes it and waits for it. Idempotent.
  void Stop();
  // What the thread does after each wait: woken with reason 1 or 2, the wait
  // time-out goes back to 1000 ms and a pairing pass runs; woken otherwise,
  // nothing; timed out, housekeeping and the time-out goes 1000 -> 2000 ->
  // 10000 ms -> none (10000 ms while entries are left to expire). The reason
  // is cleared after a wake. Nothing at all while shuttingDown() holds.
  void Pass(bool woken);
  // The time-out of the thread's next wait; nullopt = none.
  std::optional<std::chrono::milliseconds> WaitTimeout() const;
  // A wake was given that no pass has taken yet.
  bool WakePending() const;
  int WakeReason() const;
  // Pairing passes run by Pass so far (wake-ups that carried a reason).
  int64_t PairingPasses() const;

  // ---- operations (any thread; each takes the lock) ------------------------

  // False for a duplicate (same session, watcher and slot), a full list or a
  // negative index; else an unpaired entry, PendingJobCount raised, reason 1, wake.
  bool RegisterJob(int sessionIndex, int watcherIndex, SteadyTime time, int slot);
  // Removes the entry; an unpaired one lowers PendingJobCount. Wakes.
  void WithdrawJob(int sessionIndex, int watcherIndex, int slot);
  bool IsFileClaimed(int watcherIndex, const std::string& name) const;
  // An existing entry (isNew false): a claimed one whose new file time is
  // earlier than the stored one is unclaimed at the watcher and here
  // (PendingFileCount raised) and FileVanished runs; the file time is stored.
  // A new entry (isNew true) while fewer than 1000 exist: unclaimed,
  // registered := now, PendingFileCount raised. Reason 2 and wake unless
  // FileVanished ran. False for a full list or a name that cannot be a file
  // name in the spool directory (empty, "." or "..", holding "/" or NUL, more
  // than 255 bytes).
  bool RegisterFile(int watcherIndex, const std::string& name, FileTime fileTime, SteadyTime now, bool& isNew);
  // The first job of the watcher paired with the name loses its pairing
  // (PendingJobCount raised). Reason 1, wake. True when a job lost it.
  bool FileVanished(int watcherIndex, const std::string& name);
  // The file entry becomes unclaimed (PendingFileCount raised when it was
  // claimed); touch sets its file time to now. Reason 2, wake. False when no
  // such entry exists.
  bool ReleaseFile(int watcherIndex, const std::string& name, bool touch);
  // Removes every file entry of the watcher; unclaimed ones lower PendingFileCount.
  void DropWatcherFiles(int watcherIndex);
  // Removes the file entry; an unclaimed one lowers PendingFileCount. False when absent.
  bool DropFile(int watcherIndex, const std::string& name);
  // A job with a paired file was accounted: the watcher unclaims the name, the
  // job is withdrawn and the file released with touch (the sessions' release).
  void ReleaseJobFile(int sessionIndex, int watcherIndex, int slot, const std::string& name);

  // ---- passes (each takes the lock; the thread calls them) -----------------

  void RunPairing();
  void RunHousekeeping();

  // ---- copies for the console and tests ------------------------------------

  std::vector<PendingJob> CopyOfPendingJobs() const;
  std::vector<PendingFile> CopyOfPendingFiles() const;

  // A duration in whole seconds, rounded to the nearest, halves away from zero.
  static int64_t RoundedSeconds(std::chrono::nanoseconds duration);

 private:
  void ThreadBody();
  void WakeLocked(int reason);  // reason kReasonNone leaves the reason as it is
  void PairingLocked();
  void HousekeepingLocked();
  void Pair(PendingJob& job, PendingFile& file);
  // False when the file's shadow file names another job than the one
  // registered under job.slot: time alone cannot tell apart the files of
  // pooled queues that print at the same moment.
  bool ShadowAllows(const PendingJob& job, PendingFile& file);
  PendingFile* FindFile(int watcherIndex, const std::string& name);
  const PendingFile* FindFile(int watcherIndex, const std::string& name) const;
  bool ReleaseFileLocked(int watcherIndex, const std::string& name, bool touch);
  bool FileVanishedLocked(int watcherIndex, const std::string& name);
  bool DropFileLocked(int watcherIndex, const std::string& name);
  void AdjustJobs(int watcherIndex, int delta);
  void AdjustFiles(int watcherIndex, int delta);

  platform::Clock& clock_;
  SpoolSlotAccess& slots_;
  const std::function<bool()> shuttingDown_;

  mutable std::mutex mutex_;
  std::condition_variable wakeCv_;                    // notified with mutex_ held when signalled_ or terminated_ is set
  SpoolWatcherAccess* watchers_ = nullptr;            // guarded by mutex_
  std::vector<PendingJob> PendingJobs;                // guarded by mutex_
  std::vector<PendingFile> PendingFiles;              // guarded by mutex_
  int reason_ = kReasonNone;                          // guarded by mutex_
  bool signalled_ = false;                            // guarded by mutex_
  bool terminated_ = false;                           // guarded by mutex_
  std::optional<std::chrono::milliseconds> timeout_;  // guarded by mutex_
  int64_t pairingPasses_ = 0;                         // guarded by mutex_

  std::mutex threadMutex_;  // serialises Start and Stop
  std::thread thread_;      // guarded by threadMutex_
};

}  // namespace vpas::monitor
