// Directory watches on inotify: opening, waiting with poll, waking through an eventfd, decoding events.
#include "platform/linux/inotify_dir_watch.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "shared/text.h"

namespace vpas::platform {
namespace {

// DecodeInotifyEvents checks the added bits first, then the removed bits, then the modified bits,
// so an event whose mask spans two groups takes the first group that matches.
constexpr uint32_t kAddedMask = IN_CREATE | IN_MOVED_TO;
constexpr uint32_t kRemovedMask = IN_DELETE | IN_MOVED_FROM;
constexpr uint32_t kModifiedMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
// Any of these bits makes DecodeInotifyEvents return false, which Wait reports as kFailed;
// IN_Q_OVERFLOW, IN_IGNORED and IN_UNMOUNT are not in kWatchMask because the kernel delivers them
// to every watch unasked.
constexpr uint32_t kBrokenMask = IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
// IN_ONLYDIR makes inotify_add_watch fail on a path that is not a directory, which is how Open
// refuses a plain file.
constexpr uint32_t kWatchMask = kAddedMask | kRemovedMask | kModifiedMask | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string ErrnoText(int error) { return std::strerror(error); }

class InotifyDirectoryWatch final : public DirectoryWatch {
 public:
  // Takes ownership of both descriptors; the destructor closes them, and copying is deleted so
  // that no two objects close the same pair.
  InotifyDirectoryWatch(int inotifyFd, int eventFd) : inotifyFd_(inotifyFd), eventFd_(eventFd) {}
  ~InotifyDirectoryWatch() override {
    ::close(inotifyFd_);
    ::close(eventFd_);
  }
  InotifyDirectoryWatch(const InotifyDirectoryWatch&) = delete;
  InotifyDirectoryWatch& operator=(const InotifyDirectoryWatch&) = delete;

  // Each call gives one outcome: kWoken when the eventfd is readable, kChanges after one read of
  // the inotify queue (out may still be empty if every event was left out), kTimedOut, or kFailed.
  WaitResult Wait(std::optional<std::chrono::milliseconds> timeout, std::vector<DirChange>& out) override {
    out.clear();
    const auto deadline =
        timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point{};
    // milliseconds to the deadline, -1 without one
    const auto left = [&]() -> int {
      if (!timeout) return -1;
      // Rounding up keeps 0.3 ms left from becoming a zero poll that returns kTimedOut early; a
      // passed deadline clamps to 0 and a huge time-out clamps to INT_MAX.
      const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      return static_cast<int>(std::clamp<int64_t>(rest.count(), 0, INT_MAX));
    };
    for (;;) {
      // a wake or changes that came before this Wait are seen without blocking
      const int pollTimeout = left();
      // The eventfd sits first, so a wake is acted on before any queued changes.
      pollfd fds[2] = {{eventFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, pollTimeout);
      if (ready < 0) {
        // The retry goes through left() again, so a signal does not stretch the deadline.
        if (errno == EINTR) continue;
        return WaitResult::kFailed;
      }
      if (ready == 0) return WaitResult::kTimedOut;
      if (fds[0].revents & POLLIN) {
        uint64_t count = 0;
        // several wakes add up in the counter; one read takes them all
        if (::read(eventFd_, &count, sizeof count) < 0 && errno != EAGAIN) return WaitResult::kFailed;
        return WaitResult::kWoken;
      }
      if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) return WaitResult::kFailed;
      if (fds[1].revents & POLLIN) {
        // a watch that is behind reads on at once; the pause only gathers a new
        // burst, and never takes a wait past its time-out
        const int pause = !caughtUp_ ? 0 : timeout ? std::min(left(), kInotifyGatherMs) : kInotifyGatherMs;
        // a wake during the pause is taken by the poll above, the changes left queued
        if (pause > 0 && WakeWithin(pause)) continue;
        const ssize_t got = ::read(inotifyFd_, buffer_, sizeof buffer_);
        if (got < 0) {
          // The queue can be empty even though poll reported it readable; the loop polls again.
          if (errno == EINTR || errno == EAGAIN) continue;
          return WaitResult::kFailed;
        }
        // A read of less than half the buffer (32768 bytes) counts as drained. A 40000-byte read
        // leaves caughtUp_ false, so the next Wait reads without pausing.
        caughtUp_ = static_cast<size_t>(got) < sizeof buffer_ / 2;
        if (!DecodeInotifyEvents(buffer_, static_cast<size_t>(got), out)) {
          // Changes decoded before the breaking event are dropped along with it.
          out.clear();
          return WaitResult::kFailed;
        }
        return WaitResult::kChanges;
      }
    }
  }

  // Sleeps up to `ms` unless a Wake comes first; true when one did.
  bool WakeWithin(int ms) {
    // Only the eventfd is polled, so new inotify events just queue up during the pause.
    pollfd wake{eventFd_, POLLIN, 0};
    int ready = 0;
    // After an EINTR the full `ms` starts over.
    while ((ready = ::poll(&wake, 1, ms)) < 0 && errno == EINTR) {
    }
    return ready > 0 && (wake.revents & POLLIN) != 0;
  }

  // Each call adds 1 to the eventfd counter. Wait reads the whole counter at once, so any number
  // of Wakes before a Wait yields a single kWoken.
  void Wake() override {
    const uint64_t one = 1;
    // a full counter (never reached in practice) still leaves the fd readable
    [[maybe_unused]] const ssize_t written = ::write(eventFd_, &one, sizeof one);
  }

 private:
  const int inotifyFd_;
  const int eventFd_;
  // Starts true, so the first burst a new watch sees gets the gather pause.
  bool caughtUp_ = true;
  // The alignment suits the event headers; decoding still copies each header out with memcpy.
  alignas(inotify_event) char buffer_[kInotifyReadBufferSize];
};

}  // namespace

bool DecodeInotifyEvents(const char* buffer, size_t length, std::vector<DirChange>& out) {
  size_t offset = 0;
  // Each record is a fixed inotify_event header followed by event.len name bytes.
  while (offset + sizeof(inotify_event) <= length) {
    inotify_event event;
    std::memcpy(&event, buffer + offset, sizeof event);
    const size_t total = sizeof(inotify_event) + event.len;
    // A record whose name runs past `length` ends the walk, keeping what was already decoded and
    // returning true.
    if (offset + total > length) break;
    const char* nameStart = buffer + offset + sizeof(inotify_event);
    // The offset moves past the whole record before the filters, so each `continue` lands on the
    // next header.
    offset += total;

    // This returns false with any earlier changes of the buffer still appended to `out`.
    if (event.mask & kBrokenMask) return false;
    if (event.mask & IN_ISDIR) continue;
    // the kernel pads the name with NULs up to len
    const std::string name(nameStart, strnlen(nameStart, event.len));
    // Events about the watched directory itself carry no name and are skipped.
    if (name.empty()) continue;
    int action = 0;
    if (event.mask & kAddedMask) {
      action = kDirChangeAdded;
    } else if (event.mask & kRemovedMask) {
      action = kDirChangeRemoved;
    } else if (event.mask & kModifiedMask) {
      action = kDirChangeModified;
    } else {
      continue;
    }
    DirChange change{action, name};
    // Only the last entry is compared. For example, MODIFY a then CLOSE_WRITE a give one change,
    // while MODIFY a, MODIFY b, MODIFY a keep all three. That last entry may come from before this
    // call if `out` was not empty.
    if (!out.empty() && out.back() == change) continue;
    out.push_back(std::move(change));
  }
  return true;
}

std::unique_ptr<DirectoryWatch> InotifyDirectoryWatcher::Open(const std::string& dir, std::string& error) {
  if (dir.empty()) {
    error = "cannot watch an empty directory path";
    return nullptr;
  }
  // With IN_NONBLOCK, a read after stale poll readiness returns EAGAIN instead of blocking.
  const int inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd < 0) {
    error = "cannot watch " + dir + ": " + ErrnoText(errno);
    return nullptr;
  }
  // On each failure, the descriptors opened so far are closed and `error` reads "cannot watch
  // <dir>: <strerror>".
  if (::inotify_add_watch(inotifyFd, dir.c_str(), kWatchMask) < 0) {
    error = "cannot watch " + dir + ": " + ErrnoText(errno);
    ::close(inotifyFd);
    return nullptr;
  }
  // The counter starts at 0, so a new watch is not woken.
  const int eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (eventFd < 0) {
    error = "cannot watch " + dir + ": " + ErrnoText(errno);
    ::close(inotifyFd);
    return nullptr;
  }
  return std::make_unique<InotifyDirectoryWatch>(inotifyFd, eventFd);
}

bool InotifyDirectoryWatcher::ListSpoolFiles(const std::string& dir, std::vector<std::string>& names) {
  names.clear();
  // An empty path is treated like one that cannot be opened: false, with `names` empty.
  DIR* handle = dir.empty() ? nullptr : ::opendir(dir.c_str());
  if (handle == nullptr) return false;
  while (const dirent* entry = ::readdir(handle)) {
    const std::string name = entry->d_name;
    if (!EndsWithIgnoreCase(name, ".spl")) continue;
    // Anything other than DT_DIR or DT_UNKNOWN, symlinks included, is listed without a stat.
    bool directory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      // some file systems leave the type to a stat
      struct stat st {};
      // The stat follows symlinks, and a failed stat counts as "not a directory", so the name is
      // listed.
      directory = ::fstatat(::dirfd(handle), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    if (!directory) names.push_back(name);
  }
  ::closedir(handle);
  // The sort is bytewise, so uppercase comes first: "00003.Spl", "FP00001.SPL", "fp00002.spl".
  std::sort(names.begin(), names.end());
  return true;
}

std::optional<std::chrono::system_clock::time_point> InotifyDirectoryWatcher::LastWriteTime(
    const std::string& dir, const std::string& name) {
  // A name with a slash is refused, so the stat stays inside `dir`.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  struct stat st {};
  if (::stat((dir + "/" + name).c_str(), &st) != 0) return std::nullopt;
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  // The cast to system_clock's duration may drop precision finer than that clock's tick.
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

}  // namespace vpas::platform
