// Tests of the spool directory watchers and their list: the initial scan, added, removed and modified files, waits, reopening, stopping, and the whole chain on a real directory.
#include "server/monitor/spool_dir_watch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "platform/linux/inotify_dir_watch.h"
#include "platform/linux/system_clock.h"
#include "platform/sim/fake_dir_watch.h"
#include "platform/sim/manual_clock.h"
#include "server/monitor/session_test_support.h"
#include "server/monitor/spool_test_support.h"
#include "tests/support/temp_dir.h"

namespace vpas::monitor {
namespace {

using namespace std::chrono_literals;
using platform::DirChange;
using platform::kDirChangeAdded;
using platform::kDirChangeModified;
using platform::kDirChangeRemoved;
using testing::FakeSlots;
using testing::WaitFor;
using FileTime = TSpoolDispatch::FileTime;
using Timeouts = std::vector<std::optional<std::chrono::milliseconds>>;

// The default spool directory of the fake watcher; Attach and Push use it unless given another.
constexpr const char* kDir = "/var/spool/PRINTSRV";
// The ManualClock's starting time, 50 years of 365-day years past the FileTime epoch; file times
// in the tests are offsets from it, so they can be compared with now.
const FileTime kBase = FileTime{} + std::chrono::hours(24 * 365 * 50);

// The watcher's pause steps, counted; a test can hold the thread at one step.
class PauseSteps {
 public:
  // Returns the sleep hook for SpoolWatchOptions. It runs on the watcher thread, records each step
  // instead of sleeping and wakes WaitUntilHeld.
  std::function<void(std::chrono::milliseconds)> Hook() {
    return [this](std::chrono::milliseconds step) {
      std::unique_lock lock(mutex_);
      steps_.push_back(step);
      changed_.notify_all();
      const size_t mine = steps_.size();
      // The step whose 1-based position equals holdAt_ blocks here until Release. With holdAt_ at
      // 0 no step matches, because the first step is 1, so unheld steps return at once.
      changed_.wait(lock, [&] { return released_ || holdAt_ != mine; });
    };
  }
  // Arms a hold at the given step and clears an earlier Release. It must be called before the
  // watcher reaches that step, or the hold never takes.
  void HoldAt(size_t step) {
    std::lock_guard lock(mutex_);
    holdAt_ = step;
    released_ = false;
  }
  // True once the thread has recorded the held step and sits in it. False after 10 s, e.g. when
  // the watcher never pauses that often.
  bool WaitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return holdAt_ != 0 && steps_.size() == holdAt_; });
  }
  // released_ stays set until the next HoldAt, so every later step passes too.
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::chrono::milliseconds> Steps() {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::milliseconds> steps_;  // guarded by mutex_
  size_t holdAt_ = 0;                             // guarded by mutex_; 0 = hold nowhere
  bool released_ = false;                         // guarded by mutex_
};

class SpoolDirWatchTest : public ::testing::Test {
 protected:
  // This is set before Watchers() builds the list, which keeps its own copy of the options.
  void SetUp() override { options_.sleep = pauses_.Hook(); }
  // The hold is released first because destroying the list stops and joins each watcher, and a
  // thread held in a pause step would never end.
  void TearDown() override {
    pauses_.Release();
    watchers_.reset();
  }

  SpoolWatchers& Watchers() {
    // The list is built on first use, so a test can arm FailOpens or a hold before any watcher
    // thread starts.
    if (!watchers_) watchers_ = std::make_unique<SpoolWatchers>(dispatch_, dirs_, clock_, slots_, options_);
    return *watchers_;
  }
  // Attaches a watcher and waits until it sits in its endless wait.
  int Attach(const std::string& server = "PRINTSRV", const std::string& dir = kDir) {
    const int index = Watchers().AttachWatcher(server, dir);
    // Once the watch is blocked, the watcher has scanned the directory and made its 1000 ms wait
    // and the endless one after it, so the initial state can be checked without racing the thread.
    EXPECT_TRUE(dirs_.WaitUntilBlocked(dir));
    return index;
  }
  void Push(std::vector<DirChange> changes, const std::string& dir = kDir) {
    dirs_.PushChanges(dir, std::move(changes));
    // Waiting for the next block means the thread has processed every pushed change before the
    // test looks.
    ASSERT_TRUE(dirs_.WaitUntilBlocked(dir));
  }
  std::optional<TSpoolDispatch::PendingFile> FileEntry(const std::string& name) {
    for (const auto& file : dispatch_.CopyOfPendingFiles()) {
      if (file.name == name) return file;
    }
    return std::nullopt;
  }
  std::string PairedName(int session, int slot) {
    for (const auto& job : dispatch_.CopyOfPendingJobs()) {
      if (job.sessionIndex == session && job.slot == slot) return job.pairedName;
    }
    // "-" tells a missing job apart from an unpaired one, whose paired name is "".
    return "-";
  }
  // Registers a job of session 0 with the given watcher, at the current steady time.
  bool Job(int watcher, int slot) { return dispatch_.RegisterJob(0, watcher, clock_.SteadyNow(), slot); }

  platform::ManualClock clock_{kBase};
  FakeSlots slots_;
  platform::FakeDirectoryWatcher dirs_;
  // Declared after clock_ and slots_, which it refers to, so those are built first.
  TSpoolDispatch dispatch_{clock_, slots_};
  PauseSteps pauses_;
  SpoolWatchOptions options_;
  std::unique_ptr<SpoolWatchers> watchers_;
};

TEST_F(SpoolDirWatchTest, FilesPresentAtTheStartAreKnownButNeverPaired) {
  // Two spool files, one of them in lower case, and a shadow file that is not a spool file.
  dirs_.AddFile(kDir, "FP00001.SPL", kBase);
  dirs_.AddFile(kDir, "fp00002.spl", kBase);
  dirs_.AddFile(kDir, "FP00001.SHD", kBase);
  const int index = Attach();
  ASSERT_EQ(index, 0);
  auto watcher = Watchers().At(index);
  // Only the .SPL names are known, kept in their real case and sorted; the shadow FP00001.SHD is
  // left out.
  EXPECT_EQ(watcher->KnownFiles(), (std::vector<std::string>{"FP00001.SPL", "fp00002.spl"}));
  EXPECT_EQ(watcher->UnclaimedFiles(), (std::vector<std::string>{"FP00001.SPL", "fp00002.spl"}));
  // Files known from the start are never reported, so the dispatcher has nothing pending.
  EXPECT_TRUE(dispatch_.CopyOfPendingFiles().empty());

  ASSERT_TRUE(Job(index, 1));
  dispatch_.RunPairing();
  // The job exists ("" rather than "-") but stays unpaired.
  EXPECT_EQ(PairedName(0, 1), "");
  EXPECT_EQ(slots_.SpoolName(0, 1), "");
}

TEST_F(SpoolDirWatchTest, AddedSpoolFilesAreReportedAndShadowFilesStandForThem) {
  const struct {
    const char* reported;
    const char* registered;  // nullptr: nothing is reported
  } cases[] = {
      {"FP00012.SHD", "FP00012.SPL"},   {"fp00013.shd", "fp00013.spl"}, {"FP00014.TMP", "FP00014.SPL"},
      {"00015.SPL", "00015.SPL"},       {"x.spl.part", "x.spl.part"},   {"readme.txt", nullptr},
      {"00017.SHD", nullptr},           {"FP", nullptr},
  };
  // The cases run in order against one watcher, so FP00012.SPL is already registered when the
  // final re-add checks it.
  const int index = Attach();
  // written after the watcher started, its shadow file reported first
  dirs_.AddFile(kDir, "FP00012.SPL", kBase + 3s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    const size_t before = dispatch_.CopyOfPendingFiles().size();
    // Push waits for processing, so "nothing reported" means the count stayed what it was before.
    Push({{kDirChangeAdded, c.reported}});
    if (c.registered == nullptr) {
      EXPECT_EQ(dispatch_.CopyOfPendingFiles().size(), before);
      continue;
    }
    const auto entry = FileEntry(c.registered);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->watcherIndex, index);
    EXPECT_FALSE(entry->claimed);
    // registered is the ManualClock's steady now, which does not move inside the loop.
    EXPECT_EQ(entry->registered, clock_.SteadyNow());
    // the spool file's last-write time, or now when it cannot be read
    EXPECT_EQ(entry->fileTime, std::string(c.registered) == "FP00012.SPL" ? kBase + 3s : clock_.Now());
    EXPECT_TRUE(Watchers().At(index)->IsKnownFile(c.registered));
  }

  // a known name added again is not reported again
  clock_.Advance(1s);
  Push({{kDirChangeAdded, "FP00012.SPL"}});
  // The entry keeps its earlier registered time, so no second entry replaced it.
  EXPECT_EQ(FileEntry("FP00012.SPL")->registered, clock_.SteadyNow() - 1s);
  // Five of the eight cases register a file: FP00012.SPL, fp00013.spl, FP00014.SPL, 00015.SPL and
  // x.spl.part. The repeated add left the count at 5.
  EXPECT_EQ(Watchers().PendingFileCount(index), 5);
}

TEST_F(SpoolDirWatchTest, AJobWhosePairedFileWasRemovedTakesTheNextFile) {
  const int index = Attach();
  ASSERT_TRUE(Job(index, 1));
  // The job counts as pending until a file is paired with it.
  EXPECT_EQ(Watchers().PendingJobCount(index), 1);
  Push({{kDirChangeAdded, "FP00001.SPL"}});
  dispatch_.RunPairing();
  ASSERT_EQ(PairedName(0, 1), "FP00001.SPL");
  auto watcher = Watchers().At(index);
  // Pairing empties the name's UnclaimedFiles entry and brings both pending counters to 0.
  EXPECT_EQ(watcher->UnclaimedFiles(), std::vector<std::string>{""});
  EXPECT_EQ(Watchers().PendingJobCount(index), 0);
  EXPECT_EQ(Watchers().PendingFileCount(index), 0);

  // removals of names that are not known spool files change nothing
  Push({{kDirChangeRemoved, "FP00001.SHD"}, {kDirChangeRemoved, "FP00009.SPL"}});
  EXPECT_EQ(PairedName(0, 1), "FP00001.SPL");

  Push({{kDirChangeRemoved, "FP00001.SPL"}});
  EXPECT_FALSE(FileEntry("FP00001.SPL").has_value());
  // Removing the paired file drops its entry and unpairs the job ("" not "-"). The job becomes
  // pending again.
  EXPECT_EQ(PairedName(0, 1), "");
  EXPECT_TRUE(watcher->KnownFiles().empty());
  EXPECT_EQ(Watchers().PendingJobCount(index), 1);

  clock_.Advance(2s);
  // A shadow name added later stands for FP00002.SPL, which pairing hands to the waiting job and
  // its slot.
  Push({{kDirChangeAdded, "FP00002.SHD"}});
  dispatch_.RunPairing();
  EXPECT_EQ(PairedName(0, 1), "FP00002.SPL");
  EXPECT_EQ(slots_.SpoolName(0, 1), "FP00002.SPL");
}

TEST_F(SpoolDirWatchTest, ModifiedFilesAreReportedAgain) {
  dirs_.AddFile(kDir, "FP00001.SPL", kBase + 1s);
  const int index = Attach();
  auto watcher = Watchers().At(index);

  // an unknown spool file that changes counts as added
  dirs_.AddFile(kDir, "FP00005.SPL", kBase + 5s);
  // An unknown name reported as modified is treated as added, with the file's last-write time of
  // kBase + 5 s.
  Push({{kDirChangeModified, "FP00005.SPL"}});
  ASSERT_TRUE(FileEntry("FP00005.SPL").has_value());
  EXPECT_EQ(FileEntry("FP00005.SPL")->fileTime, kBase + 5s);
  EXPECT_TRUE(watcher->IsKnownFile("FP00005.SPL"));
  // The file is dropped from the dispatcher but is still known to the watcher, so it stays in
  // UnclaimedFiles below.
  ASSERT_TRUE(dispatch_.DropFile(index, "FP00005.SPL"));

  // a known file present from the start, written to while a job waits: offered with its real time
  clock_.Advance(20s);
  ASSERT_TRUE(Job(index, 1));
  // The shadow name stands for FP00001.SPL, known since the start and never reported. With a job
  // waiting, it is registered now with its real time of kBase + 1 s.
  Push({{kDirChangeModified, "FP00001.SHD"}});
  auto entry = FileEntry("FP00001.SPL");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->registered, clock_.SteadyNow());
  EXPECT_EQ(entry->fileTime, kBase + 1s);
  dispatch_.RunPairing();
  EXPECT_EQ(PairedName(0, 1), "FP00001.SPL");
  // Sorted by name: FP00001.SPL's entry was emptied by pairing, and FP00005.SPL still holds its
  // name.
  EXPECT_EQ(watcher->UnclaimedFiles(), (std::vector<std::string>{"", "FP00005.SPL"}));

  // a claimed file written again later stays with its job
  dirs_.AddFile(kDir, "FP00001.SPL", kBase + 2s);
  // kBase + 2 s is later than the claimed time of kBase + 1 s, so the claim stands.
  Push({{kDirChangeModified, "FP00001.SPL"}});
  EXPECT_TRUE(dispatch_.IsFileClaimed(index, "FP00001.SPL"));
  EXPECT_EQ(PairedName(0, 1), "FP00001.SPL");

  // an earlier time under the claimed name: the pool gave the name to another file
  dirs_.AddFile(kDir, "FP00001.SPL", kBase);
  // kBase is earlier than the claimed kBase + 1 s, so the claim is released, the job is unpaired
  // and the name's UnclaimedFiles entry is set back.
  Push({{kDirChangeModified, "FP00001.SPL"}});
  EXPECT_FALSE(dispatch_.IsFileClaimed(index, "FP00001.SPL"));
  EXPECT_EQ(PairedName(0, 1), "");
  EXPECT_EQ(watcher->UnclaimedFiles(), (std::vector<std::string>{"FP00001.SPL", "FP00005.SPL"}));

  // with no job waiting a known file is still registered again, as a new entry
  ASSERT_TRUE(dispatch_.DropFile(index, "FP00001.SPL"));
  // With the entry dropped and the job withdrawn nothing waits, yet the modification still
  // registers a fresh entry.
  dispatch_.WithdrawJob(0, index, 1);
  Push({{kDirChangeModified, "FP00001.SPL"}});
  entry = FileEntry("FP00001.SPL");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->fileTime, kBase);
}

TEST_F(SpoolDirWatchTest, WaitsLastOneSecondThenEndlesslyAndWakesProcessNothing) {
  const int index = Attach();
  auto watcher = Watchers().At(index);
  // The first wait after the initial read is 1000 ms; after it times out there is no time-out at
  // all.
  EXPECT_EQ(dirs_.WaitTimeouts(kDir), (Timeouts{1000ms, std::nullopt}));
  EXPECT_TRUE(watcher->Idle);

  // The wake makes a 999 ms wait. It times out and the endless wait follows, with no files
  // reported.
  ASSERT_TRUE(Watchers().WakeWatcher(index));
  ASSERT_TRUE(dirs_.WaitUntilBlocked(kDir));
  EXPECT_EQ(dirs_.WaitTimeouts(kDir), (Timeouts{1000ms, std::nullopt, 999ms, std::nullopt}));
  EXPECT_TRUE(dispatch_.CopyOfPendingFiles().empty());

  Push({{kDirChangeAdded, "FP00001.SPL"}});
  // A real change brings the time-out back to 1000 ms. OpenCount 1 shows that neither the wake nor
  // the change reopened the directory.
  EXPECT_EQ(dirs_.WaitTimeouts(kDir), (Timeouts{1000ms, std::nullopt, 999ms, std::nullopt, 1000ms, std::nullopt}));
  EXPECT_TRUE(FileEntry("FP00001.SPL").has_value());
  EXPECT_EQ(dirs_.OpenCount(kDir), 1);
}

TEST_F(SpoolDirWatchTest, TheDirectoryIsOpenedAgainTwelveSecondsAfterAFailure) {
  // The first open fails, so the thread pauses 12 s before trying again.
  dirs_.FailOpens(1);
  const int index = Attach();
  EXPECT_EQ(dirs_.OpenCount(kDir), 2);
  // 12000 ms in 100 ms steps gives 120 recorded steps before the second open.
  EXPECT_EQ(pauses_.Steps(), std::vector<std::chrono::milliseconds>(120, 100ms));
  EXPECT_EQ(Watchers().WatchingWatchers(), 1);

  // a broken watch is closed and no longer counts as watching during the pause
  pauses_.HoldAt(121);
  dirs_.PushFailure(kDir);
  ASSERT_TRUE(pauses_.WaitUntilHeld());
  EXPECT_EQ(Watchers().WatchingWatchers(), 0);
  EXPECT_EQ(Watchers().NotWatchingWatchers(), 1);
  pauses_.Release();
  ASSERT_TRUE(dirs_.WaitUntilBlocked(kDir));
  EXPECT_EQ(dirs_.OpenCount(kDir), 3);
  // The third open follows a second full pause, making 240 steps in all.
  EXPECT_EQ(pauses_.Steps().size(), 240u);
  EXPECT_EQ(Watchers().WatchingWatchers(), 1);
  // Reopening keeps the watcher at its place in the list.
  EXPECT_EQ(Watchers().At(index)->WatcherIndex, index);
}

TEST_F(SpoolDirWatchTest, StoppingEndsThePauseEarly) {
  dirs_.FailOpens(1);
  // Holds the third step of the pause that follows the failed first open.
  pauses_.HoldAt(3);
  const int index = Watchers().AttachWatcher("PRINTSRV", kDir);
  ASSERT_TRUE(pauses_.WaitUntilHeld());
  auto watcher = Watchers().At(index);
  bool stopped = false;
  // StopWatcher joins the watcher thread, which is held in the hook, so it runs on its own thread
  // until Release.
  std::thread stopper([&] { stopped = Watchers().StopWatcher(index); });
  // Termination is flagged before the join, so the held step can be released knowing the pause
  // will end.
  EXPECT_TRUE(WaitFor([&] { return watcher->Terminated(); }));
  pauses_.Release();
  stopper.join();
  EXPECT_TRUE(stopped);
  // There is no step after the held one and no second open: termination cut the 12 s pause short.
  EXPECT_EQ(pauses_.Steps().size(), 3u);
  EXPECT_EQ(dirs_.OpenCount(kDir), 1);
}

TEST_F(SpoolDirWatchTest, StoppingDropsTheFilesDetachesSessionsAndFreesThePlaceForTheNext) {
  const int index = Attach();
  Push({{kDirChangeAdded, "FP00001.SPL"}});
  ASSERT_TRUE(FileEntry("FP00001.SPL").has_value());
  auto old = Watchers().At(index);

  EXPECT_TRUE(Watchers().StopWatcher(index));
  // Stopping dropped the watcher's pending file from the dispatcher.
  EXPECT_TRUE(dispatch_.CopyOfPendingFiles().empty());
  EXPECT_EQ(slots_.Detached(), std::vector<int>{index});
  EXPECT_EQ(Watchers().AllWatchers(), 0);
  EXPECT_EQ(Watchers().WatchingWatchers(), 0);
  EXPECT_FALSE(old->Active);
  EXPECT_EQ(old->WatcherIndex, -1);
  // The place still holds the stopped watcher. A second stop fails, and so does an index past the
  // end of the list.
  EXPECT_FALSE(Watchers().StopWatcher(index));
  EXPECT_FALSE(Watchers().StopWatcher(5));

  // the stopped watcher is still found and re-created in its place
  EXPECT_EQ(Watchers().FindWatcher("printsrv"), index);
  // Attaching with a name in another case reuses the stopped watcher's place. The list keeps one
  // entry, but it is a new object that opens the directory again.
  EXPECT_EQ(Attach("printsrv"), index);
  EXPECT_EQ(Watchers().Count(), 1);
  EXPECT_NE(Watchers().At(index), old);
  EXPECT_TRUE(Watchers().At(index)->Active);
  EXPECT_EQ(Watchers().AllWatchers(), 1);
  EXPECT_EQ(dirs_.OpenCount(kDir), 2);
}

TEST_F(SpoolDirWatchTest, OneWatcherPerPrintServerAndTheCounters) {
  EXPECT_EQ(Attach("SRV-A", "/spool/a"), 0);
  EXPECT_EQ(Attach("SRV-B", "/spool/b"), 1);
  // Server names compare without case, so "srv-a" finds watcher 0.
  EXPECT_EQ(Watchers().AttachWatcher("srv-a", "/spool/a"), 0);
  EXPECT_EQ(Watchers().AttachWatcher("SRV-A", "/spool/a", 1), 0) << "index 1 serves another server";
  // currentIndex 1 is kept because it is SRV-B's active watcher.
  EXPECT_EQ(Watchers().AttachWatcher("SRV-B", "/spool/b", 1), 1);
  EXPECT_EQ(Watchers().FindWatcher("SRV-C"), -1);
  EXPECT_EQ(Watchers().AllWatchers(), 2);
  EXPECT_EQ(Watchers().WatchingWatchers(), 2);

  EXPECT_EQ(Watchers().StartWatcher("SRV-C", "/spool/c", 5), -1) << "no such place";
  EXPECT_EQ(Watchers().StartWatcher("SRV-C", "/spool/c", 0), -1) << "the place holds an active watcher";
  EXPECT_FALSE(Watchers().WakeWatcher(7));
  EXPECT_FALSE(Watchers().ChangeSpoolDir(-1, "/x"));
  EXPECT_EQ(Watchers().PendingJobCount(7), 0);
  EXPECT_EQ(Watchers().PendingFileCount(7), 0);

  // a watcher whose directory cannot be opened counts, but not as watching
  dirs_.FailOpens(1);
  // Holds the first pause step of SRV-C's failed open, while SRV-C counts among all watchers but
  // not as watching.
  pauses_.HoldAt(1);
  EXPECT_EQ(Watchers().AttachWatcher("SRV-C", "/spool/c"), 2);
  ASSERT_TRUE(pauses_.WaitUntilHeld());
  EXPECT_EQ(Watchers().AllWatchers(), 3);
  EXPECT_EQ(Watchers().WatchingWatchers(), 2);
  EXPECT_EQ(Watchers().NotWatchingWatchers(), 1);
  pauses_.Release();
  // After the remaining 119 steps the directory opens and the watching count rises to 3.
  ASSERT_TRUE(dirs_.WaitUntilBlocked("/spool/c"));
  EXPECT_EQ(Watchers().WatchingWatchers(), 3);

  // StopAll stops each active watcher, bringing both counters to 0.
  Watchers().StopAll();
  EXPECT_EQ(Watchers().AllWatchers(), 0);
  EXPECT_EQ(Watchers().WatchingWatchers(), 0);
}

TEST_F(SpoolDirWatchTest, ANewSpoolDirectoryIsUsedWhenTheWatchIsOpenedAgain) {
  const int index = Attach();
  // The new path is stored at once. The wake shows up only as one more block on the old directory.
  ASSERT_TRUE(Watchers().ChangeSpoolDir(index, "/spool/new"));
  EXPECT_EQ(Watchers().At(index)->SpoolDir(), "/spool/new");
  ASSERT_TRUE(dirs_.WaitUntilBlocked(kDir));
  EXPECT_EQ(dirs_.OpenCount("/spool/new"), 0) << "the wake neither re-scans nor reopens";

  // Breaking the watch makes the thread pause and reopen at /spool/new. The hook returns at once
  // because no hold is armed.
  dirs_.PushFailure(kDir);
  ASSERT_TRUE(dirs_.WaitUntilBlocked("/spool/new"));
  EXPECT_EQ(dirs_.OpenCount("/spool/new"), 1);
}

// The whole chain on a real directory: inotify, the watcher thread, the dispatcher thread.
TEST(SpoolChain, AJobIsPairedWithTheSpoolFileWrittenForIt) {
  // FP00000.SPL exists before the watcher starts, so it is known but never reported.
  vpas::testing::TempDir dir("spoolchain");
  vpas::testing::WriteFileText(dir / "FP00000.SPL", "left from before");
  platform::SystemClock clock;
  FakeSlots slots;
  platform::InotifyDirectoryWatcher directories;
  TSpoolDispatch dispatch(clock, slots);
  // Declared after dispatch, so it is destroyed first and detaches from the dispatcher while the
  // dispatcher still exists.
  SpoolWatchers watchers(dispatch, directories, clock, slots);
  ASSERT_TRUE(dispatch.Start());
  const int index = watchers.AttachWatcher("PRINTSRV", dir.path());
  ASSERT_EQ(index, 0);
  // The directory is opened on the watcher thread, so the test waits for the counter rather than
  // relying on AttachWatcher's return.
  ASSERT_TRUE(WaitFor([&] { return watchers.WatchingWatchers() == 1; }));

  // A job for session 3, slot 7, with the watcher at index 0.
  ASSERT_TRUE(dispatch.RegisterJob(3, index, clock.SteadyNow(), 7));
  // The shadow name and the spool file both stand for FP00001.SPL, which the dispatcher thread
  // pairs with the waiting job.
  vpas::testing::WriteFileText(dir / "FP00001.SHD", "shadow");
  vpas::testing::WriteFileText(dir / "FP00001.SPL", "spool data");
  EXPECT_TRUE(WaitFor([&] { return slots.SpoolName(3, 7) == "FP00001.SPL"; }));
  EXPECT_TRUE(WaitFor([&] { return dispatch.IsFileClaimed(index, "FP00001.SPL"); }));
  EXPECT_EQ(watchers.At(index)->KnownFiles(), (std::vector<std::string>{"FP00000.SPL", "FP00001.SPL"}));

  // The watcher is stopped before the dispatcher, and afterwards no watcher counts as watching.
  EXPECT_TRUE(watchers.StopWatcher(index));
  EXPECT_EQ(watchers.WatchingWatchers(), 0);
  dispatch.Stop();
}

}  // namespace
}  // namespace vpas::monitor
