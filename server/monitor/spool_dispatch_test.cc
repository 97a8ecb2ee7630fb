// Tests of the spool dispatcher: registrations and limits, the pairing windows and order, moves and take-backs, expiry, passes and the thread.
#include "server/monitor/spool_dispatch.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/linux/system_clock.h"
#include "platform/sim/manual_clock.h"
#include "server/monitor/session_test_support.h"
#include "server/monitor/spool_test_support.h"

namespace vpas::monitor {
namespace {

using namespace std::chrono_literals;
using testing::FakeSlots;
using testing::WaitFor;
using FileTime = TSpoolDispatch::FileTime;

// Watcher lists and counters in memory; a name is known once the test says so.
class FakeWatcherLists final : public SpoolWatcherAccess {
 public:
  // Inserted as unclaimed. emplace keeps the state of a name that is already known.
  void Know(int watcher, const std::string& name) {
    std::lock_guard lock(mutex_);
    files_[watcher].emplace(name, true);
  }
  // nullopt when unknown, else whether the UnclaimedFiles entry holds the name.
  std::optional<bool> Unclaimed(int watcher, const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = files_[watcher].find(name);
    if (it == files_[watcher].end()) return std::nullopt;
    return it->second;
  }
  // Counts start at 0 through map::operator[], including for watchers never adjusted.
  int Jobs(int watcher) {
    std::lock_guard lock(mutex_);
    return jobs_[watcher];
  }
  int Files(int watcher) {
    std::lock_guard lock(mutex_);
    return pendingFiles_[watcher];
  }

  // A name known only to watcher 1 is unknown to watcher 0.
  bool IsKnownFile(int watcher, const std::string& name) override {
    std::lock_guard lock(mutex_);
    return files_[watcher].count(name) != 0;
  }
  // Changes only names already known; other names are ignored.
  void ClaimName(int watcher, const std::string& name) override { Set(watcher, name, false); }
  void UnclaimName(int watcher, const std::string& name) override { Set(watcher, name, true); }
  void AdjustPendingJobCount(int watcher, int delta) override {
    std::lock_guard lock(mutex_);
    // Clamped at 0, as the interface states.
    jobs_[watcher] = std::max(0, jobs_[watcher] + delta);
  }
  void AdjustPendingFileCount(int watcher, int delta) override {
    std::lock_guard lock(mutex_);
    pendingFiles_[watcher] = std::max(0, pendingFiles_[watcher] + delta);
  }

 private:
  void Set(int watcher, const std::string& name, bool unclaimed) {
    std::lock_guard lock(mutex_);
    auto it = files_[watcher].find(name);
    if (it != files_[watcher].end()) it->second = unclaimed;
  }

  std::mutex mutex_;
  // Maps watcher, then name, to true while the name is unclaimed.
  std::map<int, std::map<std::string, bool>> files_;  // guarded by mutex_
  std::map<int, int> jobs_;                           // guarded by mutex_
  std::map<int, int> pendingFiles_;                   // guarded by mutex_
};

// One dispatcher with its doubles, on a clock that stands still. File times
// are wall-clock times; the tests give them as offsets from kBase.
class Bed {
 public:
  // A fixed wall-clock time far from the epoch. The manual clock is built from it, and file times
  // are given as offsets from it.
  static inline const FileTime kBase = FileTime{} + std::chrono::hours(24 * 365 * 50);

  // The watcher list is set before any pass runs.
  explicit Bed(std::function<bool()> shuttingDown = {}) : dispatch(clock, slots, std::move(shuttingDown)) {
    dispatch.SetWatchers(&lists);
  }

  bool Job(int session, int slot, int watcher = 0) {
    // Registered at the clock's current steady time. The clock moves only when a test advances it,
    // so calls without Advance register at the same moment.
    return dispatch.RegisterJob(session, watcher, clock.SteadyNow(), slot);
  }
  // A spool file the watcher knows, reported now with file time kBase + offset.
  bool File(const std::string& name, std::chrono::milliseconds fileOffset, int watcher = 0) {
    // Made known first, so the file can pair.
    lists.Know(watcher, name);
    bool isNew = false;
    // True only for a new entry, so reporting the same name twice fails an ASSERT.
    return dispatch.RegisterFile(watcher, name, kBase + fileOffset, clock.SteadyNow(), isNew) && isNew;
  }
  std::string Marker(int session, int slot) { return slots.SpoolName(session, slot); }
  // The paired name of the job; "-" when it is not pending.
  std::string PairedName(int session, int slot, int watcher = 0) {
    // A pending unpaired job gives "" and a job that is no longer pending gives "-".
    for (const auto& job : dispatch.CopyOfPendingJobs()) {
      if (job.sessionIndex == session && job.slot == slot && job.watcherIndex == watcher) return job.pairedName;
    }
    return "-";
  }
  // "claimed", "unclaimed" or "-" when the file is not pending.
  std::string FileState(const std::string& name, int watcher = 0) {
    for (const auto& file : dispatch.CopyOfPendingFiles()) {
      if (file.name == name && file.watcherIndex == watcher) return file.claimed ? "claimed" : "unclaimed";
    }
    return "-";
  }

  platform::ManualClock clock{Bed::kBase};
  FakeSlots slots;
  FakeWatcherLists lists;
  // Declared last, so it is constructed after the doubles it references and destroyed before them.
  TSpoolDispatch dispatch;
};

TEST(SpoolDispatch, RegisterJobRefusesDuplicatesFullListsAndBadIndices) {
  Bed bed;
  // Watcher 0 gets sessions 0 and 1 and watcher 1 gets session 0, so the counts are 2 and 1.
  // Refused registrations change neither.
  EXPECT_TRUE(bed.Job(0, 1));
  EXPECT_EQ(bed.dispatch.WakeReason(), TSpoolDispatch::kReasonJobs);
  EXPECT_TRUE(bed.dispatch.WakePending());
  EXPECT_FALSE(bed.Job(0, 1)) << "same session, watcher and slot";
  EXPECT_TRUE(bed.Job(0, 1, 1)) << "another watcher";
  EXPECT_TRUE(bed.Job(1, 1));
  EXPECT_FALSE(bed.dispatch.RegisterJob(-1, 0, bed.clock.SteadyNow(), 2));
  EXPECT_FALSE(bed.dispatch.RegisterJob(0, -1, bed.clock.SteadyNow(), 2));
  EXPECT_FALSE(bed.dispatch.RegisterJob(0, 0, bed.clock.SteadyNow(), 0));
  EXPECT_EQ(bed.lists.Jobs(0), 2);
  EXPECT_EQ(bed.lists.Jobs(1), 1);

  // Three entries exist, so 997 more fill the list to 1000.
  for (int slot = 2; bed.dispatch.CopyOfPendingJobs().size() < kMaxPendingJobs; ++slot) {
    ASSERT_TRUE(bed.Job(2, slot));
  }
  EXPECT_FALSE(bed.Job(3, 1)) << "the list holds 1000 entries";
  bed.dispatch.WithdrawJob(0, 0, 1);
  // Watcher 0 now holds 2 + 997 - 1 = 998 unpaired jobs.
  EXPECT_EQ(bed.lists.Jobs(0), static_cast<int>(kMaxPendingJobs) - 2);
  EXPECT_TRUE(bed.Job(3, 1));
}

TEST(SpoolDispatch, RegisterFileCountsNewEntriesAndRefusesFullListsAndBadNames) {
  Bed bed;
  EXPECT_TRUE(bed.File("FP00001.SPL", 0ms));
  EXPECT_EQ(bed.dispatch.WakeReason(), TSpoolDispatch::kReasonFiles);
  bool isNew = true;
  // Reporting the same name again with a later time is an update: not new, and the count stays 1.
  EXPECT_TRUE(bed.dispatch.RegisterFile(0, "FP00001.SPL", Bed::kBase + 1s, bed.clock.SteadyNow(), isNew));
  EXPECT_FALSE(isNew);
  EXPECT_EQ(bed.lists.Files(0), 1);

  // Covers an empty name, the dot names, a path, an embedded NUL (the length is given so the
  // string keeps it) and 256 bytes, one over the limit.
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("../x.SPL"),
                                 std::string("a\0b.SPL", 7), std::string(256, 'F')}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(bed.dispatch.RegisterFile(0, bad, Bed::kBase, bed.clock.SteadyNow(), isNew));
    EXPECT_FALSE(isNew);
  }
  EXPECT_FALSE(bed.dispatch.RegisterFile(-1, "FP00002.SPL", Bed::kBase, bed.clock.SteadyNow(), isNew));

  // F2.SPL onwards, together with FP00001.SPL, fills the list to 1000.
  for (int i = 2; bed.dispatch.CopyOfPendingFiles().size() < kMaxPendingFiles; ++i) {
    ASSERT_TRUE(bed.File("F" + std::to_string(i) + ".SPL", 0ms));
  }
  // Know was still called for FULL.SPL, but the dispatcher refuses it.
  EXPECT_FALSE(bed.File("FULL.SPL", 0ms)) << "the list holds 1000 entries";
  EXPECT_TRUE(bed.dispatch.RegisterFile(0, "FP00001.SPL", Bed::kBase + 2s, bed.clock.SteadyNow(), isNew))
      << "an existing entry is still updated";
  // Dropping one entry makes room; a second drop of the same name finds nothing.
  EXPECT_TRUE(bed.dispatch.DropFile(0, "F2.SPL"));
  EXPECT_FALSE(bed.dispatch.DropFile(0, "F2.SPL"));
  EXPECT_TRUE(bed.File("FULL.SPL", 0ms));
}

TEST(SpoolDispatch, AFileWhoseShadowNamesAnotherJobIsNeverItsPair) {
  // two pooled queues print at the same moment: by time alone the earlier job
  // would take the earlier file; the shadow files say whose each file is
  Bed bed;
  // Both jobs register at the same moment, so the job in slot 11 comes first by list order.
  ASSERT_TRUE(bed.Job(0, 11));
  ASSERT_TRUE(bed.Job(1, 12));
  bed.slots.SetShadow("FP00001.SPL", 12);
  bed.slots.SetShadow("FP00002.SPL", 11);
  // a file without a readable shadow is paired by time, as before
  ASSERT_TRUE(bed.File("FP00001.SPL", 0ms));
  // FP00001.SPL is older, but its shadow names 12, so slot 11 skips it and takes FP00002.SPL. The
  // same shadow stops slot 11 from moving to FP00001.SPL, which slot 12 then takes.
  ASSERT_TRUE(bed.File("FP00002.SPL", 10ms));
  bed.dispatch.RunPairing();
  EXPECT_EQ(bed.Marker(0, 11), "FP00002.SPL");
  EXPECT_EQ(bed.Marker(1, 12), "FP00001.SPL");
  // FP00003.SPL has no shadow set, so time decides.
  ASSERT_TRUE(bed.Job(2, 13));
  ASSERT_TRUE(bed.File("FP00003.SPL", 20ms));
  bed.dispatch.RunPairing();
  EXPECT_EQ(bed.Marker(2, 13), "FP00003.SPL");
}

TEST(SpoolDispatch, AJobTakesAFileReportedFromOneSecondBeforeToNineSecondsAfterIt) {
  const struct {
    std::chrono::milliseconds fileAfterJob;  // file registration minus job registration
    bool paired;
  } cases[] = {
      {5000ms, true},  {10000ms, false}, {-1000ms, true},  {-2000ms, false}, {0ms, true},
      {9000ms, true},  {9499ms, true},   {9500ms, false},  {-1499ms, true},  {-1500ms, false},
  };
  // diff is the job's registration minus the file's, rounded. A file 9499 ms after gives -9 and
  // pairs, 9500 ms gives -10 and does not; 1499 ms before gives 1, and 1500 ms gives 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileAfterJob.count());
    Bed bed;
    // A file before the job is reported first, then the clock advances by the offset's magnitude.
    if (c.fileAfterJob < 0ms) {
      ASSERT_TRUE(bed.File("FP00001.SPL", 0ms));
      bed.clock.Advance(-c.fileAfterJob);
      ASSERT_TRUE(bed.Job(0, 1));
    } else {
      ASSERT_TRUE(bed.Job(0, 1));
      bed.clock.Advance(c.fileAfterJob);
      ASSERT_TRUE(bed.File("FP00001.SPL", 0ms));
    }
    bed.dispatch.RunPairing();
    EXPECT_EQ(bed.Marker(0, 1), c.paired ? "FP00001.SPL" : "");
    EXPECT_EQ(bed.PairedName(0, 1), c.paired ? "FP00001.SPL" : "");
    EXPECT_EQ(bed.FileState("FP00001.SPL"), c.paired ? "claimed" : "unclaimed");
    // The watcher's own flag reads unclaimed (true) only when no pairing happened.
    EXPECT_EQ(bed.lists.Unclaimed(0, "FP00001.SPL"), std::optional<bool>(!c.paired));
    // Pairing takes both entries off their counts.
    EXPECT_EQ(bed.lists.Jobs(0), c.paired ? 0 : 1);
    EXPECT_EQ(bed.lists.Files(0), c.paired ? 0 : 1);
  }
}

TEST(SpoolDispatch, OnlyKnownFilesOfTheJobsOwnWatcherArePaired) {
  Bed bed;
  ASSERT_TRUE(bed.Job(0, 1));
  bool isNew = false;
  // Registered without Know, so the watcher does not list it yet.
  ASSERT_TRUE(bed.dispatch.RegisterFile(0, "FP00001.SPL", Bed::kBase, bed.clock.SteadyNow(), isNew));
  // Known, but to watcher 1, so it is never offered to a job of watcher 0.
  ASSERT_TRUE(bed.File("FP00002.SPL", 0ms, 1));
  bed.dispatch.RunPairing();
  EXPECT_EQ(bed.PairedName(0, 1), "");
  EXPECT_EQ(bed.Marker(0, 1), "");

  // Once known, the same entry pairs with nothing else changed.
  bed.lists.Know(0, "FP00001.SPL");
  bed.dispatch.RunPairing();
  EXPECT_EQ(bed.PairedName(0, 1), "FP00001.SPL");
}

TEST(SpoolDispatch, AnUnpairedJobGetsTheStarAfterThirteenSeconds) {
  Bed bed;
  ASSERT_TRUE(bed.Job(0, 1));
  // The file comes 10 s after the job, giving a diff of -10, which is outside the window.
  bed.clock.Advance(10s);
  ASSERT_TRUE(bed.File("FP00001.SPL", 0ms));
  bed.dispatch.RunPairing();
  EXPECT_EQ(bed.PairedName(0, 1), "");
  // At an age of 13 s the job is not over kUnmarkedJobLimit, so it stays and its marker stays
  // empty.
  bed.clock.Advance(3s);
  bed.dispatch.RunHousekeeping();
  EXPECT_EQ(bed.PairedName(0, 1), "") << "13 s is not more than 13 s";
  EXPECT_EQ(bed.Marker(0, 1), "");
  // At 14 s the job expires: the empty marker becomes "*" and the count drops to 0.
  bed.clock.Advance(1s);
  bed.dispatch.RunHousekeeping();
  EXPECT_EQ(bed.PairedName(0, 1), "-");
  EXPECT_EQ(bed.Marker(0, 1), kSpoolNameByJobNumber);
  EXPECT_EQ(bed.lists.Jobs(0), 0);
}

TEST(SpoolDispatch, JobsExpireAfterTheirLimit) {
  const struct {
    const char* what;
    bool paired;
    const char* marker;  // the slot marker of an unpaired job before housekeeping
    std::chrono::milliseconds age;
    bool removed;
    const char* markerAfter;
  } cases[] = {
      {"unpaired, empty marker", false, "", 13499ms, false, ""},
      {"unpaired, empty marker", false, "", 13500ms, true, "*"},
      {"unpaired, marker left", false, "FP00009.SPL", 4499ms, false, "FP00009.SPL"},
      {"unpaired, marker left", false, "FP00009.SPL", 4500ms, true, "FP00009.SPL"},
      {"paired", true, "", 6499ms, false, "FP00001.SPL"},
      {"paired", true, "", 6500ms, true, "FP00001.SPL"},
  };
  // Each pair of cases sits on a rounding edge: 13499 ms rounds to 13 and stays, 13500 ms rounds
  // to 14 and goes. The same holds at 4 s for a left marker and at 6 s for a paired job.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.age.count()));
    Bed bed;
    ASSERT_TRUE(bed.Job(0, 1));
    if (c.paired) {
      ASSERT_TRUE(bed.File("FP00001.SPL", 0ms));
      bed.dispatch.RunPairing();
      ASSERT_EQ(bed.PairedName(0, 1), "FP00001.SPL");
    } else {
      // A marker set by hand stands for one left by an earlier pairing.
      bed.slots.SetSpoolName(0, 1, c.marker);
    }
    bed.clock.Advance(c.age);
    bed.dispatch.RunHousekeeping();
    EXPECT_EQ(bed.PairedName(0, 1) == "-", c.removed);
    EXPECT_EQ(bed.Marker(0, 1), c.markerAfter);
    // Only an unpaired job that is still pending is counted.
    EXPECT_EQ(bed.lists.Jobs(0), !c.paired && !c.removed ? 1 : 0);
    if (c.paired) {
      // the claimed file lives 8 s by itself, but goes with its job
      EXPECT_EQ(bed.FileState("FP00001.SPL"), c.removed ? "-" : "claimed");
    }
  }
}

TEST(SpoolDispatch, FilesExpireAtFourSecondsUnclaimedAndEightClaimed) {
  const struct {
    bool claimed;
    std::chrono::milliseconds age;
    bool removed;
  } cases[] = {
      {false, 3499ms, false}, {false, 3500ms, true}, {true, 7499ms, false}, {true, 7500ms, true},
  };
  // 3499 ms rounds to 3 and stays; 3500 ms rounds to 4 and goes, since files expire at age >=
  // limit. Claimed files use 8 s the same way.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.claimed) + " " + std::to_string(c.age.count()));
    Bed bed;
    ASSERT_TRUE(bed.File("FP00001.SPL", 0ms));
    if (c.claimed) {
      // a job that was withdrawn at once leaves its file claimed
      ASSERT_TRUE(bed.Job(0, 1));
      bed.dispatch.RunPairing();
      bed.dispatch.WithdrawJob(0, 0, 1);
      ASSERT_EQ(bed.FileState("FP00001.SPL"), "claimed");
    }
    bed.clock.Advance(c.age);
    bed.dispatch.RunHousekeeping();
    EXPECT_EQ(bed.FileState("FP00001.SPL") == "-", c.removed);
    // The claimed entry was taken off the count by Pair, and the withdrawal does not put it back.
    EXPECT_EQ(bed.lists.Files(0), !c.claimed && !c.removed ? 1 : 0);
  }
}

TEST(SpoolDispatch, JobsAndFilesArePairedInTimeOrder) {
  Bed bed;
  ASSERT_TRUE(bed.Job(0, 1));
  bed.clock.Advance(1s);
  ASSERT_TRUE(bed.Job(0, 2));
  bed.clock.Advance(1s);
  // reported in the other order than they were written
  ASSERT_TRUE(bed.File("FP00002.SPL", 2s));
  bed.clock.Advance(200ms);
  ASSERT_TRUE(bed.File("FP00001.SPL", 1s));
  // Files sort by time, so job 1 (at 0 s) tries FP00001.SPL first: reported at 2.2 s, diff -2, it
  // pairs. Job 2 (at 1 s) then takes FP00002.SPL, reported at 2 s, diff -1.
  bed.dispatch.RunPairing();
  EXPECT_EQ(bed.Marker(0, 1), "FP00001.SPL");
  EXPECT_EQ(bed.Marker(0, 2), "FP00002.SPL");
  EXPECT_EQ(bed.lists.Jobs(0), 0);
  EXPECT_EQ(bed.lists.Files(0), 0);
}

TEST(SpoolDispatch, AJobWhosePairedFileVanishedTakesAnotherFile) {
  Bed bed;
  ASSERT_TRUE(bed.Job(0, 1));
  ASSERT_TRUE(bed.File("FP00001.SPL", 0ms));
  bed.dispatch.RunPairing();
  ASSERT_EQ(bed.PairedName(0, 1), "FP00001.SPL");

  // The entry goes first, so the job cannot pick the same name again once it hears the file
  // vanished.
  EXPECT_TRUE(bed.dispatch.DropFile(0, "FP00001.SPL"));
  EXPECT_TRUE(bed.dispatch.FileVanished(0, "FP00001.SPL"));
  EXPECT_EQ(bed.dispatch.WakeReason(), TSpoolDispatch::kReasonJobs);
  EXPECT_EQ(bed.PairedName(0, 1), "");
  // Unpaired again, the job is back on the count.
  EXPECT_EQ(bed.lists.Jobs(0), 1);
  // No job holds the name any more.
  EXPECT_FALSE(bed.dispatch.FileVanished(0, "FP00001.SPL"));

  bed.clock.Advance(3s);
  // Reported 3 s after the job, diff -3: within the window.
  ASSERT_TRUE(bed.File("FP00002.SPL", 3s));
  bed.dispatch.RunPairing();
  EXPECT_EQ(bed.PairedName(0, 1), "FP00002.SPL");
  EXPECT_EQ(bed.Marker(0, 1), "FP00002.SPL");
  EXPECT_EQ(bed.lists.Jobs(0), 0);
}

TEST(SpoolDispatch, APairedJobMovesToAnOlderFileReportedUpToThreeSecondsBeforeIt) {
  const struct {
    const char* what;
    std::chrono::milliseconds olderFileBeforeJob;  // job registration minus the older file's
    std::chrono::milliseconds olderFileTime;       // relative to the paired file's time
    bool moved;
  } cases[] = {
      {"3 s before, older", 3000ms, -5s, true},
      {"4 s before, older", 4000ms, -5s, false},
      {"3 s before, newer", 3000ms, 5s, false},
      {"3 s before, same time", 3000ms, 0s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bed bed;
    // FP00001.SPL comes first. The job follows olderFileBeforeJob later, together with FP00002.SPL
    // of time 10 s.
    ASSERT_TRUE(bed.File("FP00001.SPL", 10s + c.olderFileTime));
    bed.clock.Advance(c.olderFileBeforeJob);
    ASSERT_TRUE(bed.Job(0, 1));
    ASSERT_TRUE(bed.File("FP00002.SPL", 10s));
    // A diff of 3 or 4 exceeds kPairTo, so the job first pairs with FP00002.SPL. It moves only
    // when FP00001.SPL is older and the diff is at most 3.
    bed.dispatch.RunPairing();
    const char* taken = c.moved ? "FP00001.SPL" : "FP00002.SPL";
    const char* left = c.moved ? "FP00002.SPL" : "FP00001.SPL";
    EXPECT_EQ(bed.PairedName(0, 1), taken);
    EXPECT_EQ(bed.Marker(0, 1), taken);
    EXPECT_EQ(bed.FileState(taken), "claimed");
    EXPECT_EQ(bed.FileState(left), "unclaimed");
    EXPECT_EQ(bed.lists.Unclaimed(0, left), std::optional<bool>(true));
    EXPECT_EQ(bed.lists.Unclaimed(0, taken), std::optional<bool>(false));
    EXPECT_EQ(bed.lists.Jobs(0), 0);
    // One file stays unclaimed whichever way it went.
    EXPECT_EQ(bed.lists.Files(0), 1);
  }
}

TEST(SpoolDispatch, AnUnpairedJobTakesBackTheFileOfALaterJobOncePerWakeUp) {
  Bed bed;
  // three jobs of watcher 0 and one of watcher 1, each paired with its own file
  const struct {
    int slot;
    int watcher;
    const char* file;
  } arrivals[] = {{1, 0, "FP00001.SPL"}, {2, 1, "FP00101.SPL"}, {3, 0, "FP00002.SPL"}, {4, 0, "FP00003.SPL"}};
  // Each arrival comes one second after the last, with a file time of its slot in seconds, so each
  // pass pairs only the new job.
  for (const auto& a : arrivals) {
    ASSERT_TRUE(bed.Job(0, a.slot, a.watcher));
    ASSERT_TRUE(bed.File(a.file, std::chrono::milliseconds(a.slot * 1000), a.watcher));
    bed.dispatch.RunPairing();
    ASSERT_EQ(bed.PairedName(0, a.slot, a.watcher), a.file);
    bed.clock.Advance(1s);
  }

  // the first job's file disappears: it takes the next job's file back
  ASSERT_TRUE(bed.dispatch.DropFile(0, "FP00001.SPL"));
  ASSERT_TRUE(bed.dispatch.FileVanished(0, "FP00001.SPL"));
  // Job 1 finds no unclaimed file and takes FP00002.SPL back from job 3, the first later job of
  // watcher 0 holding a file. The restart then pairs job 1 with it (diff -2).
  bed.dispatch.RunPairing();
  EXPECT_EQ(bed.PairedName(0, 1), "FP00002.SPL");
  EXPECT_EQ(bed.Marker(0, 1), "FP00002.SPL");
  EXPECT_EQ(bed.PairedName(0, 3), "") << "no second take-back in the same wake-up";
  EXPECT_EQ(bed.Marker(0, 3), "") << "its marker no longer names the file it gave back";
  EXPECT_EQ(bed.PairedName(0, 4), "FP00003.SPL");
  EXPECT_EQ(bed.PairedName(0, 2, 1), "FP00101.SPL") << "another watcher's job keeps its file";
  // Only job 3 is unpaired, and every file of watcher 0 is claimed.
  EXPECT_EQ(bed.lists.Jobs(0), 1);
  EXPECT_EQ(bed.lists.Files(0), 0);

  // the next wake-up may take back once more
  bed.dispatch.RunPairing();
  // A new call may take back again. Job 1 keeps FP00002.SPL because its time (3 s) is not later
  // than FP00003.SPL's (4 s).
  EXPECT_EQ(bed.PairedName(0, 3), "FP00003.SPL");
  EXPECT_EQ(bed.PairedName(0, 4), "");
  EXPECT_EQ(bed.Marker(0, 4), "");
}

TEST(SpoolDispatch, ARegisteredFileWithAnEarlierTimeUnderAClaimedNameIsOfferedAgain) {
  Bed bed;
  ASSERT_TRUE(bed.Job(0, 1));
  ASSERT_TRUE(bed.File("FP00001.SPL", 5s));
  bed.dispatch.RunPairing();
  ASSERT_EQ(bed.PairedName(0, 1), "FP00001.SPL");
  bed.dispatch.Pass(true);  // the reason is taken

  bool isNew = true;
  // 6 s is later than the stored 5 s, so only the time changes and the wake carries kReasonFiles.
  ASSERT_TRUE(bed.dispatch.RegisterFile(0, "FP00001.SPL", Bed::kBase + 6s, bed.clock.SteadyNow(), isNew));
  EXPECT_FALSE(isNew);
  EXPECT_EQ(bed.dispatch.WakeReason(), TSpoolDispatch::kReasonFiles);
  EXPECT_EQ(bed.FileState("FP00001.SPL"), "claimed") << "a later time changes nothing else";

  // 1 s is earlier than the stored 6 s, so the name counts as reused: both claims go and the job
  // is unpaired.
  ASSERT_TRUE(bed.dispatch.RegisterFile(0, "FP00001.SPL", Bed::kBase + 1s, bed.clock.SteadyNow(), isNew));
  EXPECT_FALSE(isNew);
  EXPECT_EQ(bed.dispatch.WakeReason(), TSpoolDispatch::kReasonJobs) << "FileVanished ran";
  EXPECT_EQ(bed.FileState("FP00001.SPL"), "unclaimed");
  EXPECT_EQ(bed.lists.Unclaimed(0, "FP00001.SPL"), std::optional<bool>(true));
  EXPECT_EQ(bed.PairedName(0, 1), "");
  // The job and the file are both counted again.
  EXPECT_EQ(bed.lists.Jobs(0), 1);
  EXPECT_EQ(bed.lists.Files(0), 1);
  const auto files = bed.dispatch.CopyOfPendingFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].fileTime, Bed::kBase + 1s);
}

TEST(SpoolDispatch, AnAccountedJobReleasesItsFileWithANewTime) {
  Bed bed;
  ASSERT_TRUE(bed.Job(0, 1));
  ASSERT_TRUE(bed.File("FP00001.SPL", 0ms));
  bed.dispatch.RunPairing();
  bed.clock.Advance(2s);

  // The paired job is withdrawn with no count change. Its file goes back to unclaimed with the
  // clock's current wall time.
  bed.dispatch.ReleaseJobFile(0, 0, 1, "FP00001.SPL");
  EXPECT_EQ(bed.PairedName(0, 1), "-");
  EXPECT_EQ(bed.FileState("FP00001.SPL"), "unclaimed");
  EXPECT_EQ(bed.lists.Unclaimed(0, "FP00001.SPL"), std::optional<bool>(true));
  EXPECT_EQ(bed.lists.Jobs(0), 0);
  EXPECT_EQ(bed.lists.Files(0), 1);
  EXPECT_EQ(bed.dispatch.CopyOfPendingFiles()[0].fileTime, bed.clock.Now());

  // released twice: nothing more to count
  EXPECT_TRUE(bed.dispatch.ReleaseFile(0, "FP00001.SPL", false));
  EXPECT_EQ(bed.lists.Files(0), 1);
  // No entry exists under this name.
  EXPECT_FALSE(bed.dispatch.ReleaseFile(0, "FP00009.SPL", true));
}

TEST(SpoolDispatch, DroppingFilesLowersTheCountOfUnclaimedOnesOnly) {
  Bed bed;
  ASSERT_TRUE(bed.Job(0, 1));
  ASSERT_TRUE(bed.File("FP00001.SPL", 0ms));
  // FP00001.SPL is claimed by the job; the other files of watcher 0 stay unclaimed.
  bed.dispatch.RunPairing();
  ASSERT_TRUE(bed.File("FP00002.SPL", 1s));
  ASSERT_TRUE(bed.File("FP00003.SPL", 1s));
  ASSERT_TRUE(bed.File("FP00004.SPL", 1s, 1));
  EXPECT_EQ(bed.lists.Files(0), 2);

  EXPECT_TRUE(bed.dispatch.DropFile(0, "FP00002.SPL"));
  EXPECT_EQ(bed.lists.Files(0), 1);
  // Removes FP00001.SPL with no count change, since it is claimed, and FP00003.SPL with one.
  bed.dispatch.DropWatcherFiles(0);
  EXPECT_EQ(bed.lists.Files(0), 0);
  EXPECT_EQ(bed.FileState("FP00001.SPL"), "-");
  EXPECT_EQ(bed.FileState("FP00003.SPL"), "-");
  EXPECT_EQ(bed.FileState("FP00004.SPL", 1), "unclaimed");
  EXPECT_EQ(bed.lists.Files(1), 1);
}

TEST(SpoolDispatch, PassesPairOnWakeUpsAndBackOffOnTimeOuts) {
  Bed bed;
  // The constructor's first time-out.
  EXPECT_EQ(bed.dispatch.WaitTimeout(), std::optional(1000ms));
  const std::optional<std::chrono::milliseconds> backOff[] = {2000ms, 10000ms, std::nullopt};
  // Three time-outs on empty lists give 2000, then 10000, then none.
  for (const auto& next : backOff) {
    bed.dispatch.Pass(false);
    EXPECT_EQ(bed.dispatch.WaitTimeout(), next);
  }

  ASSERT_TRUE(bed.Job(0, 1));
  ASSERT_TRUE(bed.File("FP00001.SPL", 0ms));
  // The last registration was a file, so the reason is kReasonFiles: pairing runs and the time-out
  // goes back to 1000 ms.
  bed.dispatch.Pass(true);
  EXPECT_EQ(bed.PairedName(0, 1), "FP00001.SPL");
  EXPECT_EQ(bed.dispatch.WaitTimeout(), std::optional(1000ms));
  EXPECT_EQ(bed.dispatch.WakeReason(), TSpoolDispatch::kReasonNone);
  EXPECT_EQ(bed.dispatch.PairingPasses(), 1);

  // a wake without a reason (a withdrawal) pairs nothing and keeps the time-out
  bed.dispatch.Pass(false);
  // No job sits in slot 9, so nothing is removed, but a wake without a reason is given.
  bed.dispatch.WithdrawJob(0, 0, 9);
  bed.dispatch.Pass(true);
  EXPECT_EQ(bed.dispatch.PairingPasses(), 1);
  EXPECT_EQ(bed.dispatch.WaitTimeout(), std::optional(2000ms));

  // time-outs run housekeeping; with entries left the wait never becomes endless
  bed.dispatch.Pass(false);
  EXPECT_EQ(bed.dispatch.WaitTimeout(), std::optional(10000ms));
  bed.dispatch.Pass(false);
  // The paired job and its claimed file are still pending, so the wait stays at 10000 ms.
  EXPECT_EQ(bed.dispatch.WaitTimeout(), std::optional(10000ms));
  bed.clock.Advance(7s);
  // At 7 s the paired job (limit 6) goes, taking its file, and both lists are empty.
  bed.dispatch.Pass(false);
  EXPECT_EQ(bed.PairedName(0, 1), "-");
  EXPECT_EQ(bed.dispatch.WaitTimeout(), std::nullopt);
}

TEST(SpoolDispatch, NothingHappensWhileTheServerShutsDown) {
  bool stopping = true;
  // The lambda reads stopping on every pass, so changing it later takes effect.
  Bed bed([&] { return stopping; });
  ASSERT_TRUE(bed.Job(0, 1));
  ASSERT_TRUE(bed.File("FP00001.SPL", 0ms));
  bed.dispatch.Pass(true);
  bed.clock.Advance(20s);
  bed.dispatch.Pass(false);
  EXPECT_EQ(bed.PairedName(0, 1), "");
  // The time-out and the reason stay as they were.
  EXPECT_EQ(bed.dispatch.WaitTimeout(), std::optional(1000ms));
  EXPECT_EQ(bed.dispatch.WakeReason(), TSpoolDispatch::kReasonFiles);
  stopping = false;
  // At an age of 20 s the unpaired job is over 13 s and expires in the first pass after shutdown
  // ends.
  bed.dispatch.Pass(false);
  EXPECT_EQ(bed.PairedName(0, 1), "-") << "expired";
}

TEST(SpoolDispatch, TheThreadCoalescesWakeUpsIntoOnePass) {
  platform::SystemClock clock;
  FakeSlots slots;
  FakeWatcherLists lists;
  TSpoolDispatch dispatch(clock, slots);
  dispatch.SetWatchers(&lists);
  // Each registration before Start sets the wake flag. The first wait then returns at once, and
  // one pass gives the oldest file time to the earliest job.
  for (int slot = 1; slot <= 3; ++slot) {
    lists.Know(0, "FP0000" + std::to_string(slot) + ".SPL");
    bool isNew = false;
    ASSERT_TRUE(dispatch.RegisterFile(0, "FP0000" + std::to_string(slot) + ".SPL",
                                      std::chrono::system_clock::now() + std::chrono::seconds(slot),
                                      clock.SteadyNow(), isNew));
    ASSERT_TRUE(dispatch.RegisterJob(0, 0, clock.SteadyNow(), slot));
  }
  ASSERT_TRUE(dispatch.Start());
  // Refused while the first thread has not been joined.
  EXPECT_FALSE(dispatch.Start()) << "it runs already";
  ASSERT_TRUE(WaitFor([&] { return slots.SpoolName(0, 3) == "FP00003.SPL"; }));
  dispatch.Stop();
  EXPECT_EQ(slots.SpoolName(0, 1), "FP00001.SPL");
  EXPECT_EQ(slots.SpoolName(0, 2), "FP00002.SPL");
  // The wakes before Start coalesced into this single pairing pass.
  EXPECT_EQ(dispatch.PairingPasses(), 1);
  EXPECT_FALSE(dispatch.WakePending());

  // started again, it pairs what arrives meanwhile; stopping twice is harmless
  ASSERT_TRUE(dispatch.Start());
  lists.Know(0, "FP00004.SPL");
  bool isNew = false;
  // Registered after every earlier job, so a pass that runs before the file arrives finds no later
  // job to take a file back from.
  ASSERT_TRUE(dispatch.RegisterJob(1, 0, clock.SteadyNow(), 1));
  // written after the others, so no paired job moves to it
  ASSERT_TRUE(dispatch.RegisterFile(0, "FP00004.SPL", std::chrono::system_clock::now() + 10s, clock.SteadyNow(),
                                    isNew));
  EXPECT_TRUE(WaitFor([&] { return slots.SpoolName(1, 1) == "FP00004.SPL"; }));
  dispatch.Stop();
  // The second Stop finds nothing to join.
  dispatch.Stop();
}

TEST(SpoolDispatch, RoundingTakesHalvesAwayFromZero) {
  const struct {
    std::chrono::milliseconds in;
    int64_t out;
  } cases[] = {{0ms, 0}, {499ms, 0}, {500ms, 1}, {1499ms, 1}, {1500ms, 2}, {-499ms, 0}, {-500ms, -1}, {-9500ms, -10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.count());
    EXPECT_EQ(TSpoolDispatch::RoundedSeconds(c.in), c.out);
  }
}

}  // namespace
}  // namespace vpas::monitor
