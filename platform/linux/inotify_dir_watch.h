// Directory watches on inotify, with an eventfd to wake a waiting thread.
//
// Design note. One watch is one inotify instance with one watch descriptor on
// the directory, plus an eventfd; Wait polls both. A wake takes precedence over
// queued changes, which stay in the kernel's queue for the next Wait. One read
// fills a 4096-byte buffer with whole events, as many as fit; the rest stay
// queued. Events map to the Windows change actions: IN_CREATE and IN_MOVED_TO
// are "added", IN_DELETE and IN_MOVED_FROM "removed", IN_MODIFY, IN_CLOSE_WRITE
// and IN_ATTRIB "modified". A writer produces IN_MODIFY and IN_CLOSE_WRITE in
// a row, so a change equal to the one just before it in the same read is left
// out. Events about subdirectories are left out (the watch is not recursive;
// a spool directory holds files). The watch breaks (kFailed) on a queue
// overflow (changes were lost) and when the directory itself is deleted,
// moved away or unmounted, since its path no longer names what is watched.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dir_watch.h"

namespace vpas::platform {

// Bytes read from the inotify descriptor at once.
inline constexpr size_t kInotifyReadBufferSize = 64 * 1024;
// How long a watch that was idle lets the first events gather before it reads
// them: a busy spooler makes several changes a job, and one wake-up each would
// cost more than all the work they bring. A Wake ends the pause at once.
inline constexpr int kInotifyGatherMs = 5;

// Decodes the events of one read into `out` (appended, mapped and without
// repeats of the change just before). False when an event says the watch broke;
// a truncated trailing event is ignored.
bool DecodeInotifyEvents(const char* buffer, size_t length, std::vector<DirChange>& out);

class InotifyDirectoryWatcher final : public DirectoryWatcher {
 public:
  std::unique_ptr<DirectoryWatch> Open(const std::string& dir, std::string& error) override;
  bool ListSpoolFiles(const std::string& dir, std::vector<std::string>& names) override;
  std::optional<std::chrono::system_clock::time_point> LastWriteTime(const std::string& dir,
                                                                    const std::string& name) override;
};

}  // namespace vpas::platform
