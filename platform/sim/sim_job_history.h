// The simulated spooler's history of finished jobs for one queue: a bounded, append-only file with a window in memory.
//
// Design note. Every job that leaves a queue becomes one line of the queue's
// history file (DATA/sim/history/<queue>.hist): its position, the moment it
// left and its last level-2 record, tab-separated with \t, \n and \\ escaped,
// and an end mark that tells a whole line from one cut short.
// A line is appended with one write(2) when the job leaves, so a killed
// process loses nothing the kernel has taken. The newest entries stay in
// memory for the readers that keep up; a reader further behind is served
// from the file. When the file holds twice the kept count it is rewritten
// (temp file, rename) with the newest `keep` entries. Loading skips lines it
// cannot read (a line cut short by a crash, say) and reports them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/spooler.h"

namespace vpas::platform {

class SimJobHistory {
 public:
  // Not thread-safe: the spooler calls it under its own lock.
  SimJobHistory() = default;
  ~SimJobHistory();
  SimJobHistory(const SimJobHistory&) = delete;
  SimJobHistory& operator=(const SimJobHistory&) = delete;

  // Reads the file at `path` (a missing file is an empty history) and keeps
  // appending to it. `problems` gets one line per unreadable line or file
  // error. keep: the entries kept at least; inMemory: the newest kept in memory.
  void Open(const std::string& path, size_t keep, size_t inMemory, std::vector<std::string>& problems);

  // Gives the job the next position and appends it; false (with `problem`)
  // when the file could not be written: the entry is still kept in memory.
  bool Append(const JobInfo2& record, std::chrono::system_clock::time_point finished, std::string& problem);

  // Up to maxJobs entries from position `from` (the oldest kept when before
  // it), with First and Next. False when an older part could not be read
  // from the file.
  bool Read(uint64_t from, size_t maxJobs, JobHistoryPage& out) const;

  uint64_t First() const { return first_; }
  uint64_t Next() const { return next_; }
  // The highest job id among the entries kept; 0 when none.
  uint32_t HighestJobId() const { return highestJobId_; }

  // One entry as its file line (without the line end), and back; exposed for tests.
  static std::string EncodeLine(const FinishedJob& job);
  static bool DecodeLine(const std::string& line, FinishedJob& out);

 private:
  bool Trim(std::string& problem);
  void CloseFile();

  std::string path_;
  size_t keep_ = 10000;
  size_t inMemory_ = 256;
  int fd_ = -1;
  uint64_t first_ = 1;
  uint64_t next_ = 1;
  uint64_t linesInFile_ = 0;
  uint32_t highestJobId_ = 0;
  std::deque<FinishedJob> recent_;  // the newest entries, in position order
};

}  // namespace vpas::platform
