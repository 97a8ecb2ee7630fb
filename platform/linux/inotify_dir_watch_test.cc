// Tests of the inotify directory watch: event mapping, waits, wakes, a broken watch, listing and last-write times.
#include "platform/linux/inotify_dir_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "tests/support/temp_dir.h"

namespace vpas::platform {
namespace {

using namespace std::chrono_literals;
using WaitResult = DirectoryWatch::WaitResult;
namespace fs = std::filesystem;

// Upper bound of any wait for the kernel to deliver events; never reached when things work.
constexpr auto kPatience = 5s;

// One raw inotify event as the kernel lays it out, the name padded with NULs.
std::string RawEvent(uint32_t mask, const std::string& name) {
  // The name plus its NUL is rounded up to 16 bytes: "FP00012.SPL" is 11 chars, (11 + 1 + 15) / 16
  // * 16 = 16. An empty name gets len 0, like an event about the watched directory itself.
  const uint32_t len = name.empty() ? 0 : static_cast<uint32_t>((name.size() + 1 + 15) / 16 * 16);
  inotify_event event{};
  event.wd = 1;
  event.mask = mask;
  event.len = len;
  // The buffer is zero-filled, so the bytes after the copied name are the NUL padding.
  std::string bytes(sizeof event + len, '\0');
  std::memcpy(bytes.data(), &event, sizeof event);
  std::memcpy(bytes.data() + sizeof event, name.data(), name.size());
  return bytes;
}

TEST(InotifyDecode, EventsMapToTheWindowsActions) {
  const struct {
    uint32_t mask;
    int action;  // 0: left out
  } cases[] = {
      {IN_CREATE, kDirChangeAdded},           {IN_MOVED_TO, kDirChangeAdded},
      {IN_DELETE, kDirChangeRemoved},         {IN_MOVED_FROM, kDirChangeRemoved},
      {IN_MODIFY, kDirChangeModified},        {IN_CLOSE_WRITE, kDirChangeModified},
      {IN_ATTRIB, kDirChangeModified},        {IN_CREATE | IN_ISDIR, 0},
      {IN_OPEN, 0},                           {IN_CLOSE_NOWRITE, 0},
  };
  // Each mask is decoded alone; a 0 action expects nothing in `out`.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    const std::string raw = RawEvent(c.mask, "FP00012.SPL");
    std::vector<DirChange> out;
    ASSERT_TRUE(DecodeInotifyEvents(raw.data(), raw.size(), out));
    if (c.action == 0) {
      EXPECT_TRUE(out.empty());
    } else {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0], (DirChange{c.action, "FP00012.SPL"}));
    }
  }
}

TEST(InotifyDecode, AnEventThatBreaksTheWatchFailsTheRead) {
  for (uint32_t mask : {IN_Q_OVERFLOW, IN_IGNORED, IN_DELETE_SELF, IN_MOVE_SELF, IN_UNMOUNT}) {
    SCOPED_TRACE(mask);
    // A valid change comes first, showing that the read fails even after something decoded.
    const std::string raw = RawEvent(IN_CREATE, "a.spl") + RawEvent(mask, "");
    std::vector<DirChange> out;
    EXPECT_FALSE(DecodeInotifyEvents(raw.data(), raw.size(), out));
  }
}

TEST(InotifyDecode, RepeatsInARowAreLeftOutAndATruncatedTailIgnored) {
  // Expected result: CREATE a gives Added and MODIFY a gives Modified. CLOSE_WRITE a repeats that
  // and is dropped. MODIFY b is kept, and the last MODIFY a is kept because the entry just before
  // it is about b.
  std::string raw = RawEvent(IN_CREATE, "a.spl") + RawEvent(IN_MODIFY, "a.spl") + RawEvent(IN_CLOSE_WRITE, "a.spl") +
                    RawEvent(IN_MODIFY, "b.spl") + RawEvent(IN_MODIFY, "a.spl");
  const std::string tail = RawEvent(IN_DELETE, "c.spl");
  // Cutting 3 bytes leaves the header whole but the name short, so c.spl must not appear.
  raw += tail.substr(0, tail.size() - 3);
  std::vector<DirChange> out;
  ASSERT_TRUE(DecodeInotifyEvents(raw.data(), raw.size(), out));
  const std::vector<DirChange> expected = {
      {kDirChangeAdded, "a.spl"}, {kDirChangeModified, "a.spl"}, {kDirChangeModified, "b.spl"},
      {kDirChangeModified, "a.spl"}};
  EXPECT_EQ(out, expected);
}

class InotifyWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    watch_ = watcher_.Open(dir_.path(), error);
    // A failed ASSERT in SetUp ends the test before its body runs.
    ASSERT_NE(watch_, nullptr) << error;
  }

  // Collects changes until `done` holds or the patience runs out.
  std::vector<DirChange> CollectUntil(const std::function<bool(const std::vector<DirChange>&)>& done) {
    std::vector<DirChange> all;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Waits go in 100 ms steps so the deadline is checked often. A kFailed is recorded as a
    // failure but the loop goes on, and whatever was gathered is returned at the deadline.
    while (!done(all) && std::chrono::steady_clock::now() < deadline) {
      std::vector<DirChange> some;
      const WaitResult result = watch_->Wait(100ms, some);
      EXPECT_NE(result, WaitResult::kFailed);
      all.insert(all.end(), some.begin(), some.end());
    }
    return all;
  }
  static bool Contains(const std::vector<DirChange>& all, const DirChange& change) {
    return std::find(all.begin(), all.end(), change) != all.end();
  }

  vpas::testing::TempDir dir_{"inotify"};
  InotifyDirectoryWatcher watcher_;
  std::unique_ptr<DirectoryWatch> watch_;
};

TEST_F(InotifyWatchTest, FileOperationsArriveAsActions) {
  // The subdirectory's own IN_CREATE carries IN_ISDIR and is dropped by the decoder.
  fs::create_directories(dir_ / "elsewhere");
  const struct {
    const char* what;
    std::function<void()> act;
    std::vector<DirChange> expected;
  } cases[] = {
      {"create", [&] { vpas::testing::WriteFileText(dir_ / "FP00001.SPL", "data"); },
       {{kDirChangeAdded, "FP00001.SPL"}, {kDirChangeModified, "FP00001.SPL"}}},
      {"append", [&] { std::ofstream(dir_ / "FP00001.SPL", std::ios::app) << "more"; },
       {{kDirChangeModified, "FP00001.SPL"}}},
      {"chmod", [&] { ::chmod((dir_ / "FP00001.SPL").c_str(), 0600); }, {{kDirChangeModified, "FP00001.SPL"}}},
      {"rename", [&] { fs::rename(dir_ / "FP00001.SPL", dir_ / "fp00002.spl"); },
       {{kDirChangeRemoved, "FP00001.SPL"}, {kDirChangeAdded, "fp00002.spl"}}},
      {"move out", [&] { fs::rename(dir_ / "fp00002.spl", dir_ / "elsewhere/x.spl"); },
       {{kDirChangeRemoved, "fp00002.spl"}}},
      {"move in", [&] { fs::rename(dir_ / "elsewhere/x.spl", dir_ / "FP00003.SHD"); },
       {{kDirChangeAdded, "FP00003.SHD"}}},
      {"delete", [&] { fs::remove(dir_ / "FP00003.SHD"); }, {{kDirChangeRemoved, "FP00003.SHD"}}},
  };
  // The cases run in order on the same files, each starting from the state the one before it left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    const auto all = CollectUntil([&](const std::vector<DirChange>& got) {
      return std::all_of(c.expected.begin(), c.expected.end(), [&](const DirChange& e) { return Contains(got, e); });
    });
    // Membership rather than equality, since other events, such as extra Modified ones, may come
    // along.
    for (const DirChange& e : c.expected) EXPECT_TRUE(Contains(all, e)) << e.action << " " << e.name;
    // nothing about the subdirectory's own contents
    for (const DirChange& got : all) EXPECT_NE(got.name, "x.spl");
  }
}

TEST_F(InotifyWatchTest, AQuietDirectoryTimesOut) {
  std::vector<DirChange> out;
  // The second wait, with 0 ms, polls once without blocking.
  EXPECT_EQ(watch_->Wait(10ms, out), WaitResult::kTimedOut);
  EXPECT_EQ(watch_->Wait(0ms, out), WaitResult::kTimedOut);
  EXPECT_TRUE(out.empty());
}

TEST_F(InotifyWatchTest, AWakeEndsAWaitAndLeavesChangesQueued) {
  std::vector<DirChange> out;
  // a wake before the wait, given twice, counts once
  watch_->Wake();
  watch_->Wake();
  EXPECT_EQ(watch_->Wait(std::nullopt, out), WaitResult::kWoken);
  EXPECT_EQ(watch_->Wait(0ms, out), WaitResult::kTimedOut);

  // a wake from another thread ends a wait without time-out
  std::thread waker([&] {
    // The sleep lets the Wait below block first; if the wake came earlier the result would still
    // be kWoken.
    std::this_thread::sleep_for(20ms);
    watch_->Wake();
  });
  EXPECT_EQ(watch_->Wait(std::nullopt, out), WaitResult::kWoken);
  waker.join();

  // the wake comes first; the change is still there afterwards
  vpas::testing::WriteFileText(dir_ / "FP00009.SPL", "x");
  // The file's events are already queued before the wake, so this shows the wake winning over
  // them.
  watch_->Wake();
  EXPECT_EQ(watch_->Wait(kPatience, out), WaitResult::kWoken);
  const auto all = CollectUntil([](const std::vector<DirChange>& got) { return !got.empty(); });
  EXPECT_TRUE(Contains(all, {kDirChangeAdded, "FP00009.SPL"}));
}

TEST_F(InotifyWatchTest, ABurstLargerThanOneReadArrivesWhole) {
  // about 190 KB of events: several full reads, and a pause only before the first
  constexpr int kFiles = 2000;
  // Names run FP10000 to FP11999, so the last one is checked at the end. The first read gets the
  // gather pause; the full reads that follow do not.
  for (int i = 0; i < kFiles; ++i) vpas::testing::WriteFileText(dir_ / ("FP" + std::to_string(10000 + i) + ".SPL"), "x");
  std::set<std::string> added;
  const auto all = CollectUntil([&](const std::vector<DirChange>& got) {
    for (const DirChange& change : got) {
      if (change.action == kDirChangeAdded) added.insert(change.name);
    }
    // The set deduplicates because `got` is the whole growing list each time.
    return added.size() == kFiles;
  });
  EXPECT_EQ(added.size(), static_cast<size_t>(kFiles));
  EXPECT_TRUE(Contains(all, {kDirChangeModified, "FP11999.SPL"}));
}

TEST_F(InotifyWatchTest, TheWatchFailsWhenTheDirectoryGoesAway) {
  for (const char* how : {"removed", "moved"}) {
    SCOPED_TRACE(how);
    const std::string sub = dir_ / "spool";
    fs::create_directories(sub);
    std::string error;
    // Each pass opens its own watch on a freshly created "spool".
    auto watch = watcher_.Open(sub, error);
    ASSERT_NE(watch, nullptr) << error;
    if (std::string(how) == "removed") {
      fs::remove(sub);
    } else {
      fs::rename(sub, dir_ / "spool.old");
    }
    WaitResult result = WaitResult::kChanges;
    std::vector<DirChange> out;
    // Up to 50 kChanges results are allowed before the break shows; a kTimedOut or kWoken would
    // end the loop and fail the check.
    for (int i = 0; i < 50 && result == WaitResult::kChanges; ++i) result = watch->Wait(kPatience, out);
    EXPECT_EQ(result, WaitResult::kFailed);
    // Clears the way for the next pass; in the "removed" pass there is nothing to remove.
    fs::remove_all(dir_ / "spool.old");
  }
}

TEST(InotifyWatcher, OpenRefusesWhatIsNotADirectory) {
  vpas::testing::TempDir dir("inotify");
  vpas::testing::WriteFileText(dir / "file", "x");
  InotifyDirectoryWatcher watcher;
  // A missing path and a plain file fail at inotify_add_watch, the second through IN_ONLYDIR; an
  // empty path is refused before any descriptor is opened.
  for (const std::string& path : {dir / "missing", dir / "file", std::string()}) {
    SCOPED_TRACE(path);
    std::string error;
    EXPECT_EQ(watcher.Open(path, error), nullptr);
    EXPECT_NE(error.find("cannot watch"), std::string::npos);
    if (!path.empty()) {
      EXPECT_NE(error.find(path), std::string::npos);
    }
  }
}

TEST(InotifyWatcher, ListsSpoolFilesOfAnyCaseButNoDirectories) {
  vpas::testing::TempDir dir("inotify");
  // Only the three ".spl" names match, in any case: ".SHD", ".txt" and ".splx" do not, and
  // "dir.spl" is a directory.
  for (const char* name : {"FP00001.SPL", "fp00002.spl", "00003.Spl", "FP00001.SHD", "notes.txt", "x.splx"}) {
    vpas::testing::WriteFileText(dir / name, "x");
  }
  fs::create_directories(dir / "dir.spl");
  InotifyDirectoryWatcher watcher;
  std::vector<std::string> names;
  ASSERT_TRUE(watcher.ListSpoolFiles(dir.path(), names));
  EXPECT_EQ(names, (std::vector<std::string>{"00003.Spl", "FP00001.SPL", "fp00002.spl"}));
  // A failed listing also leaves `names` cleared.
  EXPECT_FALSE(watcher.ListSpoolFiles(dir / "missing", names));
  EXPECT_TRUE(names.empty());
}

TEST(InotifyWatcher, LastWriteTimeIsTheFilesModificationTime) {
  vpas::testing::TempDir dir("inotify");
  vpas::testing::WriteFileText(dir / "FP00001.SPL", "x");
  // times[0] sets the access time and times[1] the modification time; only the second should come
  // back. 1700000123 s plus 250000000 ns is 1700000123250 ms.
  const timespec times[2] = {{1700000000, 0}, {1700000123, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "FP00001.SPL").c_str(), times, 0), 0);
  InotifyDirectoryWatcher watcher;
  const auto when = watcher.LastWriteTime(dir.path(), "FP00001.SPL");
  ASSERT_TRUE(when.has_value());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(when->time_since_epoch()).count(),
            1700000123250);
  EXPECT_FALSE(watcher.LastWriteTime(dir.path(), "missing.spl").has_value());
  // Refused for the slash alone, although the file it would reach exists.
  EXPECT_FALSE(watcher.LastWriteTime(dir.path(), "../FP00001.SPL").has_value());
}

}  // namespace
}  // namespace vpas::platform
