// Spool directory watchers (TSpoolDirWatch) and the process-wide list of them (SpoolWatchers): spool files that appear, change and disappear.
//
// Design note. One watcher per print server watches its spool directory on a
// thread of its own and reports spool files to the dispatcher. Files present
// when it starts go into KnownFiles and are never reported. Added, removed and
// modified names are handled as the Windows change records were; a pooled
// job's shadow or temporary file (a name holding "FP" but not ".SPL") stands
// for its spool file. Names are tested in upper case but kept in their real
// case, because a paired name becomes part of a path; for the same reason the
// ".SPL" put in place of a shadow file's extension is ".spl" when the rest of
// the name is written in lower case.
//
// The directory is opened again 12 s after it could not be opened or its
// watch broke. The wait time-out is 1000 ms, none after a time-out, and 999
// ms (the wake code) after WakeWatcher; a wake processes nothing.
//
// KnownFiles and UnclaimedFiles are guarded by a mutex of each watcher, taken
// for short moments by its thread and, under the dispatcher lock, by the
// dispatcher; the thread never holds it while calling the dispatcher. The list
// of watchers has its own mutex, never held across a call into the dispatcher
// or a join; starting and stopping watchers are serialised by a third one,
// which only the callers of Start/Stop/Attach take. Counters are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/dir_watch.h"
#include "server/monitor/spool_dispatch.h"

namespace vpas::monitor {

// Timings of the watchers; tests shorten them or count the sleeps.
struct SpoolWatchOptions {
  std::chrono::milliseconds firstWait{1000};        // the wait time-out after a read
  std::chrono::milliseconds reopenInterval{12000};  // the pause before opening the directory again
  std::chrono::milliseconds reopenStep{100};        // ... slept in steps of this, ending early on termination
  // Sleeps one step; empty = std::this_thread::sleep_for.
  std::function<void(std::chrono::milliseconds)> sleep;
};

class TSpoolDirWatch {
 public:
  // The time-out value that WakeWatcher leaves behind.
  static constexpr std::chrono::milliseconds kWakeCode{999};

  // Everything referred to must outlive the watcher; watching is the server's
  // count of watching watchers.
  TSpoolDirWatch(TSpoolDispatch& dispatch, platform::DirectoryWatcher& directories, platform::Clock& clock,
                 std::atomic<int>& watching, const SpoolWatchOptions& options, std::string serverName,
                 std::string spoolDir, int index);
  // Tells the thread to terminate and waits for it.
  ~TSpoolDirWatch();
  TSpoolDirWatch(const TSpoolDirWatch&) = delete;
  TSpoolDirWatch& operator=(const TSpoolDirWatch&) = delete;

  // Starts the thread once; false when it ran before or cannot be started.
  bool Start();
  // Tells the thread to terminate and wakes its wait; returns at once.
  void Terminate();
  // Waits for the thread to end (nothing when it never ran).
  void Join();
  bool Terminated() const { return terminated_; }
  // Time-out := the wake code, and the open watch's wait is woken.
  void WakeWatcher();

  const std::string& ServerName() const { return serverName_; }
  std::string SpoolDir() const;
  // Takes effect when the directory is next opened (after the watch failed).
  void SetSpoolDir(const std::string& spoolDir);
  // The time-out of the next wait; nullopt = none.
  std::optional<std::chrono::milliseconds> WaitTimeout() const;

  // ClaimName / UnclaimName: the name's UnclaimedFiles entry emptied / set back
  // to the name, when the name is in KnownFiles.
  void ClaimName(const std::string& name);
  void UnclaimName(const std::string& name);
  bool IsKnownFile(const std::string& name) const;
  // Copies, sorted by name; UnclaimedFiles is parallel to KnownFiles (empty = paired).
  std::vector<std::string> KnownFiles() const;
  std::vector<std::string> UnclaimedFiles() const;
  // Changes the counter by delta, never below 0.
  static void Adjust(std::atomic<int>& counter, int delta);

  std::atomic<int> WatcherIndex{-1};  // position in SpoolWatchers; -1 once stopped
  std::atomic<bool> Active{false};
  std::atomic<bool> Idle{false};      // the last wait timed out
  std::atomic<int> PendingJobCount{0};
  std::atomic<int> PendingFileCount{0};

 private:
  void ThreadBody();
  void InitialScan();
  // The pause before the next open; false when termination ended it.
  bool PauseBeforeReopen();
  void ProcessChanges(const std::vector<platform::DirChange>& changes);
  void Removed(const std::string& name);
  void Added(const std::string& name);
  void Modified(const std::string& name);
  // Registers the file with its last-write time (now when unreadable); isNew as the dispatcher says.
  bool RegisterWithFileTime(int index, const std::string& name, bool& isNew);
  // Appends the name to both lists; false when it is known already.
  bool Remember(const std::string& name);
  // nullopt when unknown, else whether the name is unclaimed.
  std::optional<bool> Lookup(const std::string& name) const;
  void Forget(const std::string& name);

  TSpoolDispatch& dispatch_;
  platform::DirectoryWatcher& directories_;
  platform::Clock& clock_;
  std::atomic<int>& watching_;
  const SpoolWatchOptions options_;
  const std::string serverName_;

  mutable std::mutex dirMutex_;
  std::string spoolDir_;  // guarded by dirMutex_

  // KnownFiles with the UnclaimedFiles entry of each name folded in: true
  // while the file is unpaired (the entry holds the name), false once paired.
  mutable std::mutex filesMutex_;
  std::unordered_map<std::string, bool> files_;  // guarded by filesMutex_

  std::atomic<int64_t> timeoutMs_;  // -1 = none
  std::atomic<bool> terminated_{false};

  std::mutex watchMutex_;
  platform::DirectoryWatch* watch_ = nullptr;  // the thread's open watch, for waking it; guarded by watchMutex_

  std::mutex threadMutex_;
  std::thread thread_;  // guarded by threadMutex_
  bool started_ = false;  // guarded by threadMutex_
};

// The process-wide list of watchers (SpoolWatchers), its operations and the
// server's watcher counters. It hands itself to the dispatcher on construction
// and takes itself back on destruction.
class SpoolWatchers final : public SpoolWatcherAccess {
 public:
  // dispatch, directories, clock and sessions must outlive the list.
  SpoolWatchers(TSpoolDispatch& dispatch, platform::DirectoryWatcher& directories, platform::Clock& clock,
                SpoolSlotAccess& sessions, SpoolWatchOptions options = {});
  // Stops every active watcher, then detaches from the dispatcher.
  ~SpoolWatchers() override;
  SpoolWatchers(const SpoolWatchers&) = delete;
  SpoolWatchers& operator=(const SpoolWatchers&) = delete;

  // Index of the watcher for the print server (names compare without case),
  // an active one before a stopped one; -1 when none.
  int FindWatcher(const std::string& serverName) const;
  // A new active watcher, appended, or with reuseIndex put in place of the
  // stopped watcher there; its thread started. Its index, or -1 when the
  // reuse index is out of range or holds an active watcher, or the thread
  // cannot be started.
  int StartWatcher(const std::string& serverName, const std::string& spoolDir, int reuseIndex = -1);
  // The sessions' look-up: currentIndex when it is the active watcher of the
  // server, else the server's active watcher, else a new one (in place of the
  // server's stopped one when there is one). -1 when none can be started.
  int AttachWatcher(const std::string& serverName, const std::string& spoolDir, int currentIndex = -1);
  // False for an index without a watcher.
  bool WakeWatcher(int index);
  // Stores a new spool directory in the watcher and wakes it; the path is used
  // at the next open. False for an index without a watcher.
  bool ChangeSpoolDir(int index, const std::string& spoolDir);
  // For an active watcher: inactive, the count of all watchers lowered,
  // sessions using it detached, its thread ended, index -1, its files dropped
  // from the dispatcher. False when the index holds no active watcher.
  bool StopWatcher(int index);
  void StopAll();

  int Count() const;
  // nullptr outside the list.
  std::shared_ptr<TSpoolDirWatch> At(int index) const;

  // The server's counters: all watchers, those watching now, and the difference.
  int AllWatchers() const { return all_; }
  int WatchingWatchers() const { return watching_; }
  int NotWatchingWatchers() const { return all_ - watching_; }
  // The watcher's counters; 0 for an index without a watcher.
  int PendingJobCount(int index) const;
  int PendingFileCount(int index) const;

  // ---- SpoolWatcherAccess ------------------------------------------------
  bool IsKnownFile(int watcherIndex, const std::string& name) override;
  void ClaimName(int watcherIndex, const std::string& name) override;
  void UnclaimName(int watcherIndex, const std::string& name) override;
  void AdjustPendingJobCount(int watcherIndex, int delta) override;
  void AdjustPendingFileCount(int watcherIndex, int delta) override;

 private:
  int StartWatcherLocked(const std::string& serverName, const std::string& spoolDir, int reuseIndex);
  int FindWatcherLocked(const std::string& serverName) const;  // with listMutex_ held

  TSpoolDispatch& dispatch_;
  platform::DirectoryWatcher& directories_;
  platform::Clock& clock_;
  SpoolSlotAccess& sessions_;
  const SpoolWatchOptions options_;

  std::atomic<int> all_{0};
  std::atomic<int> watching_{0};

  std::mutex startStopMutex_;  // serialises StartWatcher, AttachWatcher and StopWatcher
  mutable std::mutex listMutex_;
  std::vector<std::shared_ptr<TSpoolDirWatch>> watchers_;  // SpoolWatchers; guarded by listMutex_
};

}  // namespace vpas::monitor
