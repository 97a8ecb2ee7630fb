// The spool dispatcher: its operations, the pairing and housekeeping passes, and its thread.
#include "server/monitor/spool_dispatch.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <utility>

namespace vpas::monitor {
namespace {

using namespace std::chrono_literals;

// After a wake with a pairing reason the wait is 1000 ms; each time-out with no wake lengthens it
// to 2000 ms and then 10000 ms. After that the thread waits without limit, but only once both
// lists are empty.
constexpr auto kFirstTimeout = 1000ms;
constexpr auto kSecondTimeout = 2000ms;
constexpr auto kLongTimeout = 10000ms;

// Pairing windows: the job's registration minus the file's, in rounded seconds.
constexpr int64_t kPairFrom = -9;
// A job pairs with an unclaimed file when RoundedSeconds(job.registered - file.registered) lies in
// [kPairFrom, kPairTo]. A file reported 9.4 s after the job gives -9 and pairs; one reported 9.5 s
// after gives -10 and does not; one reported 1.4 s before gives 1 and pairs.
constexpr int64_t kPairTo = 1;
// A paired job may move to an older unclaimed file when the difference lies in [kPairFrom,
// kMoveTo]. So a move reaches a file reported up to 3 s before the job, where a first pairing
// reaches only 1 s.
constexpr int64_t kMoveTo = 3;

// Housekeeping limits in seconds: jobs live while their age is not greater,
// files while their age is less.
constexpr int64_t kPairedJobLimit = 6;
// Ages are rounded before they are compared. An unmarked job 13.4 s old rounds to 13 and stays; at
// 13.5 s it rounds to 14, which is greater than 13, and it expires.
constexpr int64_t kMarkedJobLimit = 4;
constexpr int64_t kUnmarkedJobLimit = 13;
// A claimed file outlives the 6 s of a paired job, so this limit removes claimed entries whose job
// was withdrawn and left them claimed.
constexpr int64_t kClaimedFileLimit = 8;
constexpr int64_t kUnclaimedFileLimit = 4;

// Counted in bytes, not characters: a 256-byte name is refused.
constexpr size_t kMaxFileNameBytes = 255;

// A name that can only be a file directly inside the spool directory, since
// the marker made of it becomes part of a path.
bool UsableFileName(const std::string& name) {
  // A std::string can hold an embedded NUL, which would cut the name short once it is used as a C
  // path. That is why the code searches for '\0' as well as '/'.
  return !name.empty() && name.size() <= kMaxFileNameBytes && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

// The first wait already times out after 1000 ms, so housekeeping runs one second after Start even
// with no wake. Until SetWatchers is called, watchers_ is null and nothing pairs.
TSpoolDispatch::TSpoolDispatch(platform::Clock& clock, SpoolSlotAccess& slots, std::function<bool()> shuttingDown)
    : clock_(clock), slots_(slots), shuttingDown_(std::move(shuttingDown)), timeout_(kFirstTimeout) {}

// Joins the thread before any member is destroyed, because ThreadBody uses mutex_, the lists and
// the references held here. This is harmless when no thread was started.
TSpoolDispatch::~TSpoolDispatch() { Stop(); }

void TSpoolDispatch::SetWatchers(SpoolWatcherAccess* watchers) {
  // Locked because pairing and housekeeping read watchers_ only while holding mutex_.
  std::lock_guard lock(mutex_);
  watchers_ = watchers;
}

int64_t TSpoolDispatch::RoundedSeconds(std::chrono::nanoseconds duration) {
  constexpr int64_t kSecond = 1'000'000'000;
  const int64_t n = duration.count();
  return n >= 0 ? (n + kSecond / 2) / kSecond : -((-n + kSecond / 2) / kSecond);
}

// ---- the thread ------------------------------------------------------------

bool TSpoolDispatch::Start() {
  // threadMutex_ keeps a Start and a Stop from running at once, so thread_ is never assigned while
  // another call joins it. It is separate from mutex_ because joining must not hold mutex_.
  std::lock_guard guard(threadMutex_);
  // thread_ stays joinable until Stop has joined it. So a second Start without a Stop returns
  // false, and a Start after a Stop creates a new thread.
  if (thread_.joinable()) return false;
  {
    std::lock_guard lock(mutex_);
    // A previous Stop left terminated_ true; without this reset the new thread would leave its
    // loop at once.
    terminated_ = false;
  }
  // std::thread's constructor throws std::system_error when no thread can be created. That case
  // returns false and leaves thread_ unjoinable.
  try {
    thread_ = std::thread([this] { ThreadBody(); });
  } catch (...) {
    return false;
  }
  return true;
}

void TSpoolDispatch::Stop() {
  std::lock_guard guard(threadMutex_);
  {
    std::lock_guard lock(mutex_);
    // Set and notified with mutex_ held. The thread therefore cannot test its predicate, see
    // false, and only then start waiting after the notification was already sent.
    terminated_ = true;
    wakeCv_.notify_all();
  }
  // Joined outside mutex_, because ThreadBody must reacquire mutex_ to see terminated_ and leave.
  // With no thread this call only sets terminated_, which the next Start clears.
  if (thread_.joinable()) thread_.join();
}

void TSpoolDispatch::ThreadBody() {
  std::unique_lock lock(mutex_);
  while (!terminated_) {
    // Because signalled_ is part of the predicate, a wake given before the wait (even one given
    // before Start) makes the wait return at once instead of being lost.
    const auto wakeOrEnd = [this] { return signalled_ || terminated_; };
    // Stays true for the wait with no time-out, which returns only once the predicate holds.
    bool woken = true;
    // timeout_ is read again on every loop because Pass changes it; nullopt means wait without
    // limit.
    if (timeout_) {
      // wait_for with a predicate returns the predicate's value. So false means the time-out
      // elapsed with no wake pending.
      woken = wakeCv_.wait_for(lock, *timeout_, wakeOrEnd);
    } else {
      wakeCv_.wait(lock, wakeOrEnd);
    }
    if (terminated_) break;
    // Cleared under the lock before the pass. A wake that arrives while Pass runs sets the flag
    // again, and the next wait returns immediately.
    if (woken) signalled_ = false;
    // Unlocked because Pass takes mutex_ itself, and std::mutex is not recursive.
    lock.unlock();
    Pass(woken);
    lock.lock();
  }
}

void TSpoolDispatch::Pass(bool woken) {
  // Checked before the lock. Returning here leaves reason_, timeout_ and both lists untouched, so
  // the first pass after shutdown ends still sees the old reason.
  if (shuttingDown_ && shuttingDown_()) return;
  std::lock_guard lock(mutex_);
  if (woken) {
    // Only registrations, released files and vanished files ask for pairing. A wake without a
    // reason, such as from WithdrawJob, only clears the reason and keeps the time-out.
    if (reason_ == kReasonJobs || reason_ == kReasonFiles) {
      timeout_ = kFirstTimeout;
      ++pairingPasses_;
      PairingLocked();
    }
    reason_ = kReasonNone;
    return;
  }
  HousekeepingLocked();
  // With no time-out the thread never times out, so only a direct call gets here; the wait stays
  // endless.
  if (!timeout_) return;
  if (*timeout_ == kFirstTimeout) {
    timeout_ = kSecondTimeout;
  } else if (*timeout_ == kSecondTimeout) {
    timeout_ = kLongTimeout;
  } else if (PendingJobs.empty() && PendingFiles.empty()) {
    timeout_.reset();
  } else {
    // an entry that outlived the back-off would otherwise wait for the next wake to expire
    timeout_ = kLongTimeout;
  }
}

std::optional<std::chrono::milliseconds> TSpoolDispatch::WaitTimeout() const {
  std::lock_guard lock(mutex_);
  return timeout_;
}

bool TSpoolDispatch::WakePending() const {
  std::lock_guard lock(mutex_);
  return signalled_;
}

int64_t TSpoolDispatch::PairingPasses() const {
  std::lock_guard lock(mutex_);
  return pairingPasses_;
}

int TSpoolDispatch::WakeReason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

// The caller must hold mutex_. A kReasonNone wake keeps an earlier reason, so a withdrawal between
// a registration and its pass cannot cancel the pairing that the registration asked for.
void TSpoolDispatch::WakeLocked(int reason) {
  if (reason != kReasonNone) reason_ = reason;
  signalled_ = true;
  wakeCv_.notify_all();
}

// ---- operations --------------------------------------------------------------

bool TSpoolDispatch::RegisterJob(int sessionIndex, int watcherIndex, SteadyTime time, int slot) {
  // Checked before taking the lock. Slots start at 1, so slot 0 is refused along with negative
  // indices.
  if (sessionIndex < 0 || watcherIndex < 0 || slot < 1) return false;
  std::lock_guard lock(mutex_);
  // The try covers push_back's allocation. If it fails, no entry was added and no count changed.
  try {
    for (const PendingJob& job : PendingJobs) {
      // Found by a linear scan of at most kMaxPendingJobs entries. A duplicate is refused even
      // when the list is full.
      if (job.sessionIndex == sessionIndex && job.watcherIndex == watcherIndex && job.slot == slot) return false;
    }
    if (PendingJobs.size() >= kMaxPendingJobs) return false;
    PendingJob job;
    job.sessionIndex = sessionIndex;
    job.watcherIndex = watcherIndex;
    job.slot = slot;
    job.registered = time;
    PendingJobs.push_back(std::move(job));
  } catch (...) {
    return false;
  }
  // Counted and woken only after the entry is in place, so a refused registration touches neither
  // PendingJobCount nor the wake flag.
  AdjustJobs(watcherIndex, +1);
  WakeLocked(kReasonJobs);
  return true;
}

void TSpoolDispatch::WithdrawJob(int sessionIndex, int watcherIndex, int slot) {
  std::lock_guard lock(mutex_);
  for (auto it = PendingJobs.begin(); it != PendingJobs.end(); ++it) {
    if (it->sessionIndex == sessionIndex && it->watcherIndex == watcherIndex && it->slot == slot) {
      // A paired job was already taken off PendingJobCount by Pair. Its file stays claimed and
      // later expires through kClaimedFileLimit.
      if (!it->Paired()) AdjustJobs(watcherIndex, -1);
      PendingJobs.erase(it);
      break;
    }
  }
  // Wakes even when no entry matched; the reason is left as it was.
  WakeLocked(kReasonNone);
}

bool TSpoolDispatch::IsFileClaimed(int watcherIndex, const std::string& name) const {
  std::lock_guard lock(mutex_);
  const PendingFile* file = FindFile(watcherIndex, name);
  return file != nullptr && file->claimed;
}

bool TSpoolDispatch::RegisterFile(int watcherIndex, const std::string& name, FileTime fileTime, SteadyTime now,
                                  bool& isNew) {
  // Cleared first, so every false return and every update of an existing entry reports false.
  isNew = false;
  if (watcherIndex < 0 || !UsableFileName(name)) return false;
  std::lock_guard lock(mutex_);
  // Existing entries are updated even when the list is full. Their registered time never changes,
  // so age and pairing window still count from the first report.
  if (PendingFile* file = FindFile(watcherIndex, name)) {
    // an earlier time under a claimed name: the pool handed the name to a new file
    const bool reused = file->claimed && fileTime < file->fileTime;
    if (reused) {
      // The watcher drops its claim first, then the entry goes back onto PendingFileCount.
      if (watchers_) watchers_->UnclaimName(watcherIndex, name);
      file->claimed = false;
      AdjustFiles(watcherIndex, +1);
    }
    // Stored in every case. A later time on a claimed entry changes only this field; the claim and
    // the paired job stay.
    file->fileTime = fileTime;
    if (reused) {
      // FileVanishedLocked wakes with kReasonJobs instead of kReasonFiles. The job that held the
      // name becomes unpaired and may take this entry again.
      FileVanishedLocked(watcherIndex, name);
    } else {
      WakeLocked(kReasonFiles);
    }
    return true;
  }
  if (PendingFiles.size() >= kMaxPendingFiles) return false;
  try {
    PendingFile file;
    file.watcherIndex = watcherIndex;
    file.name = name;
    // Cached so that FindFile compares strings only when the hashes agree.
    file.nameHash = std::hash<std::string>{}(name);
    file.registered = now;
    file.fileTime = fileTime;
    PendingFiles.push_back(std::move(file));
  } catch (...) {
    return false;
  }
  isNew = true;
  AdjustFiles(watcherIndex, +1);
  WakeLocked(kReasonFiles);
  return true;
}

bool TSpoolDispatch::FileVanished(int watcherIndex, const std::string& name) {
  std::lock_guard lock(mutex_);
  return FileVanishedLocked(watcherIndex, name);
}

bool TSpoolDispatch::FileVanishedLocked(int watcherIndex, const std::string& name) {
  bool found = false;
  for (PendingJob& job : PendingJobs) {
    // Only the first job holding the name loses it. The file entry and the slot marker are left as
    // they are; the next Pair overwrites the marker.
    if (job.watcherIndex == watcherIndex && job.Paired() && job.pairedName == name) {
      job.pairedName.clear();
      // The epoch is the value fileTime has while unpaired.
      job.fileTime = {};
      AdjustJobs(watcherIndex, +1);
      found = true;
      break;
    }
  }
  // Wakes with kReasonJobs even when no job held the name.
  WakeLocked(kReasonJobs);
  return found;
}

bool TSpoolDispatch::ReleaseFile(int watcherIndex, const std::string& name, bool touch) {
  std::lock_guard lock(mutex_);
  return ReleaseFileLocked(watcherIndex, name, touch);
}

bool TSpoolDispatch::ReleaseFileLocked(int watcherIndex, const std::string& name, bool touch) {
  PendingFile* file = FindFile(watcherIndex, name);
  if (file == nullptr) return false;
  // Only a claimed entry goes back onto the count, so releasing twice counts once. The watcher's
  // claim is not touched here; callers drop it with UnclaimName first.
  if (file->claimed) {
    file->claimed = false;
    AdjustFiles(watcherIndex, +1);
  }
  // clock_.Now() is a wall-clock time, like fileTime. The entry then sorts after files with older
  // times when pairing.
  if (touch) file->fileTime = clock_.Now();
  WakeLocked(kReasonFiles);
  return true;
}

void TSpoolDispatch::DropWatcherFiles(int watcherIndex) {
  std::lock_guard lock(mutex_);
  // Compacts in one pass and keeps the order of the remaining entries. Jobs paired with a removed
  // name keep their pairedName.
  size_t kept = 0;
  for (size_t i = 0; i < PendingFiles.size(); ++i) {
    if (PendingFiles[i].watcherIndex == watcherIndex) {
      // Claimed entries were already taken off the count by Pair.
      if (!PendingFiles[i].claimed) AdjustFiles(watcherIndex, -1);
      continue;
    }
    if (kept != i) PendingFiles[kept] = std::move(PendingFiles[i]);
    ++kept;
  }
  PendingFiles.resize(kept);
}

bool TSpoolDispatch::DropFile(int watcherIndex, const std::string& name) {
  std::lock_guard lock(mutex_);
  return DropFileLocked(watcherIndex, name);
}

bool TSpoolDispatch::DropFileLocked(int watcherIndex, const std::string& name) {
  const PendingFile* file = FindFile(watcherIndex, name);
  if (file == nullptr) return false;
  if (!file->claimed) AdjustFiles(watcherIndex, -1);
  // FindFile returns a pointer into PendingFiles, so its distance from data() is the index. Jobs
  // holding the name are left to FileVanished.
  PendingFiles.erase(PendingFiles.begin() + (file - PendingFiles.data()));
  return true;
}

void TSpoolDispatch::ReleaseJobFile(int sessionIndex, int watcherIndex, int slot, const std::string& name) {
  std::lock_guard lock(mutex_);
  // The watcher's claim is dropped first, because ReleaseFileLocked clears only the dispatcher's
  // own flag.
  if (watchers_) watchers_->UnclaimName(watcherIndex, name);
  for (auto it = PendingJobs.begin(); it != PendingJobs.end(); ++it) {
    if (it->sessionIndex == sessionIndex && it->watcherIndex == watcherIndex && it->slot == slot) {
      if (!it->Paired()) AdjustJobs(watcherIndex, -1);
      PendingJobs.erase(it);
      break;
    }
  }
  WakeLocked(kReasonNone);
  // touch gives the file the current wall time. Its wake with kReasonFiles follows the reasonless
  // one above, so the next pass offers the freed file.
  ReleaseFileLocked(watcherIndex, name, true);
}

// ---- pairing -----------------------------------------------------------------

void TSpoolDispatch::RunPairing() {
  // Runs without changing timeout_, reason_ or the pairing-pass counter.
  std::lock_guard lock(mutex_);
  PairingLocked();
}

void TSpoolDispatch::PairingLocked() {
  bool takeBackDone = false;
  // Every restart pairs a job, moves one to a file with an earlier time or
  // takes a file back (once), so the number of restarts is bounded; the
  // bound only guards the lock against a pass that would never end.
  const size_t jobCount = PendingJobs.size();
  const size_t fileCount = PendingFiles.size();
  // For example, 3 jobs and 3 files allow 3 * 3 + 3 + 3 + 2 = 17 rounds.
  const size_t maxPasses = jobCount * fileCount + jobCount + fileCount + 2;

  std::vector<size_t> jobs;
  std::vector<size_t> files;
  for (size_t pass = 0; pass < maxPasses; ++pass) {
    // Rebuilt every round because each change claims or releases files. No entry is added or
    // erased during pairing, so the indices stay valid.
    jobs.resize(PendingJobs.size());
    std::iota(jobs.begin(), jobs.end(), size_t{0});
    // Stable, so jobs with equal registration times keep list order, which is the order they were
    // registered in.
    std::stable_sort(jobs.begin(), jobs.end(),
                     [this](size_t a, size_t b) { return PendingJobs[a].registered < PendingJobs[b].registered; });
    files.clear();
    for (size_t i = 0; i < PendingFiles.size(); ++i) {
      // Claimed files are left out, including each paired job's own file.
      if (!PendingFiles[i].claimed) files.push_back(i);
    }
    std::stable_sort(files.begin(), files.end(),
                     [this](size_t a, size_t b) { return PendingFiles[a].fileTime < PendingFiles[b].fileTime; });

    bool restart = false;
    for (size_t k = 0; k < jobs.size() && !restart; ++k) {
      PendingJob& job = PendingJobs[jobs[k]];
      for (size_t f : files) {
        PendingFile& file = PendingFiles[f];
        if (file.watcherIndex != job.watcherIndex) continue;
        // The job's registration minus the file's. A file reported 2.2 s after the job gives -2.
        const int64_t diff = RoundedSeconds(job.registered - file.registered);
        if (!job.Paired()) {
          // With watchers_ null, no job ever pairs.
          if (diff >= kPairFrom && diff <= kPairTo && watchers_ != nullptr &&
              watchers_->IsKnownFile(job.watcherIndex, file.name) && ShadowAllows(job, file)) {
            Pair(job, file);
            // Restarts after every change so that earlier jobs choose again from the rebuilt list.
            restart = true;
            break;
          }
          continue;
        }
        // files come in ascending file time: none after this one is older than the job's
        if (!(job.fileTime > file.fileTime)) break;
        // Example: a job paired with a file of time 10 s meets a 5 s file reported 3 s before it.
        // The diff is 3, which is within kMoveTo, so the job moves; at 4 s it would stay.
        if (file.name != job.pairedName && diff >= kPairFrom && diff <= kMoveTo && ShadowAllows(job, file)) {
          const std::string oldName = job.pairedName;
          if (watchers_) watchers_->UnclaimName(job.watcherIndex, oldName);
          // Released without touch, so the old file keeps its time. Pair then sees the job as
          // already paired and leaves PendingJobCount alone.
          ReleaseFileLocked(job.watcherIndex, oldName, false);
          Pair(job, file);
          restart = true;
          break;
        }
      }
      // Only a job still unpaired after seeing every file may take a file back, and only once per
      // call.
      if (restart || job.Paired() || takeBackDone) continue;

      // take-back: the first later job of this watcher holding a file gives it back
      for (size_t later = k + 1; later < jobs.size(); ++later) {
        // Later in sorted order means registered at the same moment as the unpaired job or after
        // it. Jobs of other watchers are skipped.
        PendingJob& other = PendingJobs[jobs[later]];
        if (other.watcherIndex != job.watcherIndex || !other.Paired()) continue;
        const std::string name = other.pairedName;
        if (watchers_) watchers_->UnclaimName(other.watcherIndex, name);
        ReleaseFileLocked(other.watcherIndex, name, false);
        // The giving job goes back onto PendingJobCount. In the restart, the earlier job takes the
        // freed file only if the window and shadow checks allow it.
        other.pairedName.clear();
        other.fileTime = {};
        AdjustJobs(other.watcherIndex, +1);
        // the marker must not go on naming a file another job may take now
        if (slots_.SpoolName(other.sessionIndex, other.slot) == name) {
          slots_.SetSpoolName(other.sessionIndex, other.slot, "");
        }
        takeBackDone = true;
        restart = true;
        break;
      }
    }
    // A full round with no change ends the pass, and so does running out of rounds.
    if (!restart) return;
  }
}

bool TSpoolDispatch::ShadowAllows(const PendingJob& job, PendingFile& file) {
  // Read until one read succeeds, then kept on the file. The read goes through the session of the
  // first job that asks.
  if (!file.shadowJobId) file.shadowJobId = slots_.ShadowJobId(job.sessionIndex, file.name);
  // A file with no readable shadow passes. Otherwise the id must equal the slot: a shadow naming
  // 12 refuses the job in slot 11.
  return !file.shadowJobId || *file.shadowJobId == static_cast<uint32_t>(job.slot);
}

void TSpoolDispatch::Pair(PendingJob& job, PendingFile& file) {
  const bool wasPaired = job.Paired();
  slots_.SetSpoolName(job.sessionIndex, job.slot, file.name);
  if (watchers_) watchers_->ClaimName(job.watcherIndex, file.name);
  job.pairedName = file.name;
  job.fileTime = file.fileTime;
  file.claimed = true;
  // The file leaves PendingFileCount whether the job was new or moved.
  AdjustFiles(job.watcherIndex, -1);
  // a job moved from one file to another was not counted as pending
  if (!wasPaired) AdjustJobs(job.watcherIndex, -1);
}

// ---- housekeeping --------------------------------------------------------------

void TSpoolDispatch::RunHousekeeping() {
  // Runs without the back-off that Pass applies.
  std::lock_guard lock(mutex_);
  HousekeepingLocked();
}

void TSpoolDispatch::HousekeepingLocked() {
  // One clock reading, so every entry is aged against the same moment.
  const SteadyTime now = clock_.SteadyNow();

  size_t kept = 0;
  for (size_t i = 0; i < PendingJobs.size(); ++i) {
    PendingJob& job = PendingJobs[i];
    const int64_t age = RoundedSeconds(now - job.registered);
    std::string marker;
    int64_t limit = kPairedJobLimit;
    if (!job.Paired()) {
      // An unpaired job with a marker left over, for example from a file that vanished, gets 4 s;
      // one with no marker gets 13 s.
      marker = slots_.SpoolName(job.sessionIndex, job.slot);
      limit = marker.empty() ? kUnmarkedJobLimit : kMarkedJobLimit;
    }
    if (age > limit) {
      if (job.Paired()) {
        // The claimed file entry goes along with no count change, and the job's marker keeps the
        // file's name.
        DropFileLocked(job.watcherIndex, job.pairedName);
      } else {
        // Only an empty marker becomes kSpoolNameByJobNumber; a marker left behind stays.
        if (marker.empty()) slots_.SetSpoolName(job.sessionIndex, job.slot, kSpoolNameByJobNumber);
        AdjustJobs(job.watcherIndex, -1);
      }
      continue;
    }
    if (kept != i) PendingJobs[kept] = std::move(job);
    ++kept;
  }
  PendingJobs.resize(kept);

  kept = 0;
  for (size_t i = 0; i < PendingFiles.size(); ++i) {
    PendingFile& file = PendingFiles[i];
    const int64_t age = RoundedSeconds(now - file.registered);
    // An unclaimed file 3.5 s old rounds to 4 and goes; a claimed one goes at 7.5 s. Jobs paired
    // with an expired claimed file keep its name.
    if (age >= (file.claimed ? kClaimedFileLimit : kUnclaimedFileLimit)) {
      if (!file.claimed) AdjustFiles(file.watcherIndex, -1);
      continue;
    }
    if (kept != i) PendingFiles[kept] = std::move(file);
    ++kept;
  }
  PendingFiles.resize(kept);
}

// ---- helpers -------------------------------------------------------------------

TSpoolDispatch::PendingFile* TSpoolDispatch::FindFile(int watcherIndex, const std::string& name) {
  // The const_cast is valid because this object is not const.
  return const_cast<PendingFile*>(std::as_const(*this).FindFile(watcherIndex, name));
}

const TSpoolDispatch::PendingFile* TSpoolDispatch::FindFile(int watcherIndex, const std::string& name) const {
  // a busy spool folder keeps up to a thousand names that mostly share their prefix
  const size_t hash = std::hash<std::string>{}(name);
  for (const PendingFile& file : PendingFiles) {
    // Compares the hash first, then the watcher, then the full name.
    if (file.nameHash == hash && file.watcherIndex == watcherIndex && file.name == name) return &file;
  }
  return nullptr;
}

void TSpoolDispatch::AdjustJobs(int watcherIndex, int delta) {
  // Does nothing while no watcher list is set.
  if (watchers_) watchers_->AdjustPendingJobCount(watcherIndex, delta);
}

void TSpoolDispatch::AdjustFiles(int watcherIndex, int delta) {
  if (watchers_) watchers_->AdjustPendingFileCount(watcherIndex, delta);
}

std::vector<TSpoolDispatch::PendingJob> TSpoolDispatch::CopyOfPendingJobs() const {
  std::lock_guard lock(mutex_);
  // Copied under the lock, so the caller sees the list as it was at one moment.
  return PendingJobs;
}

std::vector<TSpoolDispatch::PendingFile> TSpoolDispatch::CopyOfPendingFiles() const {
  std::lock_guard lock(mutex_);
  return PendingFiles;
}

}  // namespace vpas::monitor
