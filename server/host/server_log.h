// The server log: lines kept in memory, each written through to vpas.log, the file rewritten whole at save points.
//
// Design note. Until Load has read the file, lines stay in memory only, so
// that the lines of this start go after those of earlier runs, not before
// them. Load writes the lines it found waiting, and from then on each line is
// appended with one write(2) on a descriptor kept open with O_APPEND, so a
// killed server loses no line it logged. SaveLog still replaces the file
// atomically with the lines in memory and then reopens the descriptor on the
// new file. A failed write closes the descriptor; the lines stay in memory and
// the next successful SaveLog puts them in the file and opens it again.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "shared/date_time_text.h"

namespace vpas::host {

// Thread-safe: sessions and console threads append while the host loop saves.
class ServerLog {
 public:
  explicit ServerLog(std::string path) : path_(std::move(path)) {}
  ~ServerLog();
  ServerLog(const ServerLog&) = delete;
  ServerLog& operator=(const ServerLog&) = delete;

  const std::string& Path() const { return path_; }
  // Appends one line, and writes it to the file once Load or SaveLog has
  // opened it; a failed write is not reported, the line is kept in memory.
  void AppendLog(const std::string& line);
  // Puts the lines of the log file before the lines appended so far, so that the
  // lines of this start that came before the file was read are kept, and writes
  // those lines to the end of the file. Called once, before the first SaveLog.
  // False when the file exists but cannot be read (nothing is then written to
  // it); a missing file counts as empty (true) and is created.
  bool Load(std::string& error);
  // Replaces the log file with the lines (atomically: temp file, fsync, rename)
  // and appends later lines to the new file. False with `error` set when it
  // cannot be written; the old file is then intact. Appenders wait while it runs.
  bool SaveLog(std::string& error);
  std::vector<std::string> Lines() const;

 private:
  void OpenForAppend();
  void WriteThrough(const std::string& text);

  std::string path_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
  int fd_ = -1;                     // guarded by mutex_; the file appended to, or -1
};

}  // namespace vpas::host
