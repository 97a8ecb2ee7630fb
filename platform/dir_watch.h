// Watching a directory for changed file names: the open watch, the listing of spool files and a file's last-write time.
//
// Design note. A watch stands for a directory handle with an outstanding
// change read: Wait blocks until the directory reports changes, the time-out
// passes, another thread calls Wake, or the watch breaks. Changes that arrive
// while nobody waits are kept and come with the next Wait, so none is lost
// between two waits. Each change carries the action code of the Windows change
// record (1 added, 2 removed, 3 modified) and a plain file name without
// directory. The listing and the last-write time go through the same interface
// so that a test can script the whole directory, not only its changes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vpas::platform {

inline constexpr int kDirChangeAdded = 1;
inline constexpr int kDirChangeRemoved = 2;
inline constexpr int kDirChangeModified = 3;

struct DirChange {
  int action = 0;    // kDirChangeAdded, kDirChangeRemoved or kDirChangeModified
  std::string name;  // file name inside the watched directory, in its real case
  bool operator==(const DirChange&) const = default;
};

// One open watch on one directory. Wait is called by one thread at a time;
// Wake may be called from any thread while a Wait runs.
class DirectoryWatch {
 public:
  enum class WaitResult {
    kChanges,   // `out` holds what one read of the directory gave (it may be empty)
    kTimedOut,  // nothing happened within the time-out
    kWoken,     // Wake was called; pending changes stay for the next Wait
    kFailed,    // the watch broke (directory gone, changes lost); close it and open again
  };

  virtual ~DirectoryWatch() = default;
  // Waits for changes; nullopt waits without a time-out. `out` is replaced.
  virtual WaitResult Wait(std::optional<std::chrono::milliseconds> timeout, std::vector<DirChange>& out) = 0;
  // Makes the Wait in progress, or else the next one, return kWoken; several
  // wakes before a Wait count as one.
  virtual void Wake() = 0;
};

class DirectoryWatcher {
 public:
  virtual ~DirectoryWatcher() = default;
  // A watch on the directory; nullptr with `error` naming the directory and
  // the reason when it cannot be watched.
  virtual std::unique_ptr<DirectoryWatch> Open(const std::string& dir, std::string& error) = 0;
  // The names of the directory's entries that are not directories and end in
  // ".spl" in any case; false (names empty) when the directory cannot be read.
  virtual bool ListSpoolFiles(const std::string& dir, std::vector<std::string>& names) = 0;
  // The file's last-write time; nullopt when it cannot be read.
  virtual std::optional<std::chrono::system_clock::time_point> LastWriteTime(const std::string& dir,
                                                                            const std::string& name) = 0;
};

}  // namespace vpas::platform
