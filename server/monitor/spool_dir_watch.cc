// Spool directory watchers: the watcher thread, the handling of change records, and the list of watchers.
#include "server/monitor/spool_dir_watch.h"

#include <algorithm>

#include "shared/text.h"

namespace vpas::monitor {
namespace {

using platform::DirChange;
using WaitResult = platform::DirectoryWatch::WaitResult;

// WaitTimeout turns this value into no time-out, so the watch waits until changes come or it is
// woken; it is set after a wait timed out.
constexpr int64_t kNoTimeout = -1;

// Callers pass an upper-cased name and an upper-case part, so the test ignores case, e.g.
// "job.spl" matches ".SPL" once upper-cased.
bool Holds(const std::string& upper, const char* part) { return upper.find(part) != std::string::npos; }

// A pooled job's shadow or temporary file stands for its spool file: the last
// four characters become ".SPL", in lower case when the rest of the name is.
std::string PooledSpoolName(const std::string& name) {
  // Names without "FP", names already holding ".SPL" and names shorter than four characters come
  // back unchanged. Example: "FP0001.SHD" keeps the stem "FP0001" and becomes "FP0001.SPL";
  // "fp0001.tmp" has lower-case letters in its stem and becomes "fp0001.spl".
  const std::string upper = ToUpperAscii(name);
  if (!Holds(upper, "FP") || Holds(upper, ".SPL") || name.size() < 4) return name;
  const std::string stem = name.substr(0, name.size() - 4);
  const bool lower = std::any_of(stem.begin(), stem.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  return stem + (lower ? ".spl" : ".SPL");
}

}  // namespace

// ---- TSpoolDirWatch ------------------------------------------------------------

TSpoolDirWatch::TSpoolDirWatch(TSpoolDispatch& dispatch, platform::DirectoryWatcher& directories,
                               platform::Clock& clock, std::atomic<int>& watching, const SpoolWatchOptions& options,
                               std::string serverName, std::string spoolDir, int index)
    : dispatch_(dispatch),
      directories_(directories),
      clock_(clock),
      watching_(watching),
      options_(options),
      serverName_(std::move(serverName)),
      spoolDir_(std::move(spoolDir)),
      timeoutMs_(options.firstWait.count()) {
  // StopWatcher later sets this to -1, and the change handlers then stop calling the dispatcher.
  WatcherIndex = index;
}

// Terminate comes before Join; joining first would wait on a thread that may be blocked in a wait
// with no time-out.
TSpoolDirWatch::~TSpoolDirWatch() {
  Terminate();
  Join();
}

// Starts at most once: started_ is set only after the thread was created, so a failed creation
// leaves the watcher startable again.
bool TSpoolDirWatch::Start() {
  std::lock_guard lock(threadMutex_);
  if (started_) return false;
  try {
    thread_ = std::thread([this] { ThreadBody(); });
  } catch (...) {
    return false;
  }
  started_ = true;
  return true;
}

// The flag is set before the wake, so a woken Wait sees it at once; a watch not yet published is
// caught when the loop checks the flag again.
void TSpoolDirWatch::Terminate() {
  terminated_ = true;
  std::lock_guard lock(watchMutex_);
  if (watch_ != nullptr) watch_->Wake();
}

void TSpoolDirWatch::Join() {
  std::lock_guard lock(threadMutex_);
  if (thread_.joinable()) thread_.join();
}

// The wake code is stored before the wake, so the woken wait and the waits after it use that
// time-out until changes or a time-out reset it.
void TSpoolDirWatch::WakeWatcher() {
  timeoutMs_ = kWakeCode.count();
  std::lock_guard lock(watchMutex_);
  if (watch_ != nullptr) watch_->Wake();
}

std::string TSpoolDirWatch::SpoolDir() const {
  std::lock_guard lock(dirMutex_);
  return spoolDir_;
}

void TSpoolDirWatch::SetSpoolDir(const std::string& spoolDir) {
  std::lock_guard lock(dirMutex_);
  spoolDir_ = spoolDir;
}

std::optional<std::chrono::milliseconds> TSpoolDirWatch::WaitTimeout() const {
  // Read once, so a concurrent WakeWatcher cannot change the value between the check and the
  // conversion.
  const int64_t ms = timeoutMs_;
  if (ms == kNoTimeout) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// Never goes below zero: with the counter at 0, a delta of -1 leaves 0. A failed compare-exchange
// reloads current, and the clamped sum is computed again.
void TSpoolDirWatch::Adjust(std::atomic<int>& counter, int delta) {
  int current = counter.load();
  int next;
  do {
    next = std::max(0, current + delta);
  } while (!counter.compare_exchange_weak(current, next));
}

// The map's value is true while a file is unclaimed; names the watcher never saw are ignored here
// and in UnclaimName.
void TSpoolDirWatch::ClaimName(const std::string& name) {
  std::lock_guard lock(filesMutex_);
  auto it = files_.find(name);
  if (it != files_.end()) it->second = false;
}

void TSpoolDirWatch::UnclaimName(const std::string& name) {
  std::lock_guard lock(filesMutex_);
  auto it = files_.find(name);
  if (it != files_.end()) it->second = true;
}

bool TSpoolDirWatch::IsKnownFile(const std::string& name) const {
  std::lock_guard lock(filesMutex_);
  return files_.count(name) != 0;
}

std::vector<std::string> TSpoolDirWatch::KnownFiles() const {
  std::vector<std::string> names;
  {
    std::lock_guard lock(filesMutex_);
    // Names are copied under the lock and sorted outside it.
    for (const auto& [name, unclaimed] : files_) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> TSpoolDirWatch::UnclaimedFiles() const {
  std::lock_guard lock(filesMutex_);
  // One entry per known file in name order, with an empty string for a claimed file, so positions
  // line up with KnownFiles. Example: a.spl claimed, b.spl unclaimed gives {"", "b.spl"}.
  std::vector<std::pair<std::string, bool>> entries(files_.begin(), files_.end());
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> unclaimed;
  for (const auto& [name, open] : entries) unclaimed.push_back(open ? name : std::string());
  return unclaimed;
}

bool TSpoolDirWatch::Remember(const std::string& name) {
  std::lock_guard lock(filesMutex_);
  // True only for a new name, which starts unclaimed; a known name keeps its flag.
  return files_.emplace(name, true).second;
}

// No value for an unknown name, otherwise whether it is unclaimed.
std::optional<bool> TSpoolDirWatch::Lookup(const std::string& name) const {
  std::lock_guard lock(filesMutex_);
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

void TSpoolDirWatch::Forget(const std::string& name) {
  std::lock_guard lock(filesMutex_);
  files_.erase(name);
}

// ---- the thread ------------------------------------------------------------------

void TSpoolDirWatch::ThreadBody() {
  // Files already in the directory are only remembered, as unclaimed, and are never registered
  // with the dispatcher.
  InitialScan();
  std::unique_ptr<platform::DirectoryWatch> watch;
  bool counted = false;  // this read round is counted among the watching watchers
  // The published pointer is cleared under watchMutex_ before the watch is destroyed, so Terminate
  // and WakeWatcher never wake a freed watch.
  const auto closeWatch = [&] {
    {
      std::lock_guard lock(watchMutex_);
      watch_ = nullptr;
    }
    watch.reset();
  };

  while (!terminated_) {
    if (!watch) {
      std::string error;
      // SpoolDir() is read at each open, so a directory set by SetSpoolDir is used at the next
      // open.
      watch = directories_.Open(SpoolDir(), error);
      if (!watch) {
        PauseBeforeReopen();
        continue;
      }
      // published before termination is looked at again, so Terminate can wake it
      std::lock_guard lock(watchMutex_);
      watch_ = watch.get();
      continue;
    }
    // watching_ counts each watcher once per read round; the round stays counted across time-outs
    // and wakes and ends with changes or a failure.
    if (!counted) {
      Adjust(watching_, +1);
      counted = true;
    }
    std::vector<DirChange> changes;
    const WaitResult result = watch->Wait(WaitTimeout(), changes);
    if (terminated_) break;
    switch (result) {
      // Once the time-out has passed with no changes, the watcher counts as idle and the next
      // waits have no time-out.
      case WaitResult::kTimedOut:
        Idle = true;
        timeoutMs_ = kNoTimeout;
        break;
      case WaitResult::kWoken:
        // the wake code stays: the next wait lasts 999 ms
        break;
      case WaitResult::kChanges:
        Idle = false;
        ProcessChanges(changes);
        // After changes, the wait time goes back to firstWait and the read round ends.
        timeoutMs_ = options_.firstWait.count();
        Adjust(watching_, -1);
        counted = false;
        break;
      // A failed wait closes the watch; the loop reopens it after the pause.
      case WaitResult::kFailed:
        Adjust(watching_, -1);
        counted = false;
        closeWatch();
        PauseBeforeReopen();
        break;
    }
  }
  // Balances the count of a round still open when termination ends the loop.
  if (counted) Adjust(watching_, -1);
  closeWatch();
}

void TSpoolDirWatch::InitialScan() {
  std::vector<std::string> names;
  directories_.ListSpoolFiles(SpoolDir(), names);
  for (const std::string& name : names) Remember(name);
}

bool TSpoolDirWatch::PauseBeforeReopen() {
  // The step is at least 1 ms, so a zero reopenStep cannot spin forever. Example: an interval of
  // 1000 ms with 100 ms steps gives at most ten sleeps, and termination is checked before each
  // one.
  const auto step = std::max(options_.reopenStep, std::chrono::milliseconds(1));
  for (std::chrono::milliseconds slept{0}; slept < options_.reopenInterval; slept += step) {
    if (terminated_) return false;
    if (options_.sleep) {
      options_.sleep(step);
    } else {
      std::this_thread::sleep_for(step);
    }
  }
  return !terminated_;
}

// Records are handled in the order given; termination stops them between records.
void TSpoolDirWatch::ProcessChanges(const std::vector<DirChange>& changes) {
  for (const DirChange& change : changes) {
    if (terminated_) return;
    switch (change.action) {
      case platform::kDirChangeRemoved:
        Removed(change.name);
        break;
      case platform::kDirChangeAdded:
        Added(change.name);
        break;
      case platform::kDirChangeModified:
        Modified(change.name);
        break;
      default:
        // an unknown action ends the records, as in a change buffer
        return;
    }
  }
}

void TSpoolDirWatch::Removed(const std::string& name) {
  // Only ".SPL" names the watcher knows are handled, and the reported name is used as it stands.
  // The dispatcher is told of a vanished file only when it was claimed; the name is forgotten even
  // when the watcher has no index.
  if (!Holds(ToUpperAscii(name), ".SPL")) return;
  const std::optional<bool> unclaimed = Lookup(name);
  if (!unclaimed) return;
  const int index = WatcherIndex;
  if (index >= 0) {
    dispatch_.DropFile(index, name);
    if (!*unclaimed) dispatch_.FileVanished(index, name);
  }
  Forget(name);
}

void TSpoolDirWatch::Added(const std::string& reported) {
  // A duplicate add of a known name is ignored, because Remember returns false.
  const std::string name = PooledSpoolName(reported);
  if (!Holds(ToUpperAscii(name), ".SPL") || !Remember(name)) return;
  const int index = WatcherIndex;
  bool isNew = false;
  if (index >= 0) RegisterWithFileTime(index, name, isNew);
}

void TSpoolDirWatch::Modified(const std::string& reported) {
  const std::string name = PooledSpoolName(reported);
  const std::string upper = ToUpperAscii(name);
  const int index = WatcherIndex;
  // Names without ".SPL" are ignored, as are all changes once the watcher has lost its index.
  if (index < 0 || !Holds(upper, ".SPL")) return;
  bool isNew = false;
  // a pooled file still being written is offered again while jobs wait for files
  if (Holds(upper, "FP") && !dispatch_.IsFileClaimed(index, name) && PendingFileCount < PendingJobCount) {
    UnclaimName(name);
    dispatch_.RegisterFile(index, name, clock_.Now(), clock_.SteadyNow(), isNew);
  }
  // A name not seen before is registered with its write time. A known one is registered again and
  // marked unclaimed only when the dispatcher reports it as new.
  if (Remember(name)) {
    RegisterWithFileTime(index, name, isNew);
    return;
  }
  if (RegisterWithFileTime(index, name, isNew) && isNew) UnclaimName(name);
}

bool TSpoolDirWatch::RegisterWithFileTime(int index, const std::string& name, bool& isNew) {
  // When the directory gives no write time, the clock's current time stands in; the steady time
  // always comes from the clock.
  const std::optional<TSpoolDispatch::FileTime> written = directories_.LastWriteTime(SpoolDir(), name);
  const TSpoolDispatch::FileTime fileTime = written ? *written : clock_.Now();
  return dispatch_.RegisterFile(index, name, fileTime, clock_.SteadyNow(), isNew);
}

// ---- SpoolWatchers ---------------------------------------------------------------

SpoolWatchers::SpoolWatchers(TSpoolDispatch& dispatch, platform::DirectoryWatcher& directories,
                             platform::Clock& clock, SpoolSlotAccess& sessions, SpoolWatchOptions options)
    : dispatch_(dispatch), directories_(directories), clock_(clock), sessions_(sessions), options_(std::move(options)) {
  // The dispatcher reaches the watchers through this pointer until the destructor clears it, after
  // all watchers have stopped.
  dispatch_.SetWatchers(this);
}

SpoolWatchers::~SpoolWatchers() {
  StopAll();
  dispatch_.SetWatchers(nullptr);
  // stopped watchers' threads have ended; the last references go with the list
}

int SpoolWatchers::FindWatcher(const std::string& serverName) const {
  std::lock_guard lock(listMutex_);
  return FindWatcherLocked(serverName);
}

// Server names match without regard to case. An active watcher wins, otherwise the first stopped
// one; -1 when none. Example: [A stopped, A active] gives 1.
int SpoolWatchers::FindWatcherLocked(const std::string& serverName) const {
  int stopped = -1;
  for (size_t i = 0; i < watchers_.size(); ++i) {
    if (!EqualsIgnoreCase(watchers_[i]->ServerName(), serverName)) continue;
    if (watchers_[i]->Active) return static_cast<int>(i);
    if (stopped == -1) stopped = static_cast<int>(i);
  }
  return stopped;
}

int SpoolWatchers::StartWatcher(const std::string& serverName, const std::string& spoolDir, int reuseIndex) {
  // startStopMutex_ is always taken before listMutex_, never the other way round.
  std::lock_guard guard(startStopMutex_);
  return StartWatcherLocked(serverName, spoolDir, reuseIndex);
}

int SpoolWatchers::StartWatcherLocked(const std::string& serverName, const std::string& spoolDir, int reuseIndex) {
  std::shared_ptr<TSpoolDirWatch> watcher;
  std::shared_ptr<TSpoolDirWatch> replaced;
  int index = -1;
  try {
    std::lock_guard lock(listMutex_);
    if (reuseIndex != -1) {
      // A reused slot must exist and hold a stopped watcher, otherwise -1.
      if (reuseIndex < 0 || static_cast<size_t>(reuseIndex) >= watchers_.size()) return -1;
      if (watchers_[reuseIndex]->Active) return -1;
      index = reuseIndex;
    } else {
      index = static_cast<int>(watchers_.size());
    }
    watcher = std::make_shared<TSpoolDirWatch>(dispatch_, directories_, clock_, watching_, options_, serverName,
                                               spoolDir, index);
    watcher->Active = true;
    if (reuseIndex != -1) {
      replaced = std::move(watchers_[index]);
      watchers_[index] = watcher;
    } else {
      watchers_.push_back(watcher);
    }
  } catch (...) {
    return -1;
  }
  // the stopped watcher's thread has ended; it is freed outside the list lock
  replaced.reset();
  // all_ counts active watchers; a failed start undoes the count and leaves a stopped entry that a
  // later start may reuse.
  ++all_;
  if (!watcher->Start()) {
    watcher->Active = false;
    watcher->WatcherIndex = -1;
    --all_;
    return -1;
  }
  return index;
}

int SpoolWatchers::AttachWatcher(const std::string& serverName, const std::string& spoolDir, int currentIndex) {
  std::lock_guard guard(startStopMutex_);
  // The session's current watcher is kept while it is active and serves the same server; otherwise
  // an active watcher of that server is used, or a new one is started in the stopped slot found,
  // or appended when none was found.
  if (currentIndex >= 0) {
    auto current = At(currentIndex);
    if (current && current->Active && EqualsIgnoreCase(current->ServerName(), serverName)) return currentIndex;
  }
  const int found = FindWatcher(serverName);
  if (found != -1 && At(found)->Active) return found;
  return StartWatcherLocked(serverName, spoolDir, found);
}

bool SpoolWatchers::WakeWatcher(int index) {
  // Any listed index is woken, including a stopped one, where only the time-out changes.
  auto watcher = At(index);
  if (!watcher) return false;
  watcher->WakeWatcher();
  return true;
}

bool SpoolWatchers::ChangeSpoolDir(int index, const std::string& spoolDir) {
  auto watcher = At(index);
  if (!watcher) return false;
  // The new directory is stored before the wake.
  watcher->SetSpoolDir(spoolDir);
  watcher->WakeWatcher();
  return true;
}

bool SpoolWatchers::StopWatcher(int index) {
  std::lock_guard guard(startStopMutex_);
  auto watcher = At(index);
  // False for an unknown index or a watcher already stopped, so each active watcher is counted
  // down once.
  if (!watcher || !watcher->Active) return false;
  watcher->Active = false;
  --all_;
  // Sessions are detached before the thread ends, and the dispatcher's files go only after the
  // join, so none reported late stays behind.
  sessions_.DetachWatcher(index);
  watcher->Terminate();
  watcher->Join();
  watcher->WatcherIndex = -1;
  // after the thread ended, so that no file it reported stays behind
  dispatch_.DropWatcherFiles(index);
  return true;
}

void SpoolWatchers::StopAll() {
  // Only the watchers listed when the loop began are stopped.
  for (int i = 0, n = Count(); i < n; ++i) StopWatcher(i);
}

int SpoolWatchers::Count() const {
  std::lock_guard lock(listMutex_);
  return static_cast<int>(watchers_.size());
}

// The shared pointer keeps the watcher alive for the caller even if its slot is replaced
// meanwhile.
std::shared_ptr<TSpoolDirWatch> SpoolWatchers::At(int index) const {
  std::lock_guard lock(listMutex_);
  if (index < 0 || static_cast<size_t>(index) >= watchers_.size()) return nullptr;
  return watchers_[index];
}

// An unknown index counts as 0 pending.
int SpoolWatchers::PendingJobCount(int index) const {
  auto watcher = At(index);
  return watcher ? watcher->PendingJobCount.load() : 0;
}

int SpoolWatchers::PendingFileCount(int index) const {
  auto watcher = At(index);
  return watcher ? watcher->PendingFileCount.load() : 0;
}

bool SpoolWatchers::IsKnownFile(int watcherIndex, const std::string& name) {
  auto watcher = At(watcherIndex);
  return watcher && watcher->IsKnownFile(name);
}

void SpoolWatchers::ClaimName(int watcherIndex, const std::string& name) {
  if (auto watcher = At(watcherIndex)) watcher->ClaimName(name);
}

void SpoolWatchers::UnclaimName(int watcherIndex, const std::string& name) {
  if (auto watcher = At(watcherIndex)) watcher->UnclaimName(name);
}

void SpoolWatchers::AdjustPendingJobCount(int watcherIndex, int delta) {
  // Updates of an unknown index are dropped; counts stay at zero or above.
  if (auto watcher = At(watcherIndex)) TSpoolDirWatch::Adjust(watcher->PendingJobCount, delta);
}

void SpoolWatchers::AdjustPendingFileCount(int watcherIndex, int delta) {
  if (auto watcher = At(watcherIndex)) TSpoolDirWatch::Adjust(watcher->PendingFileCount, delta);
}

}  // namespace vpas::monitor
