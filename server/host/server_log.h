// The server log: text lines kept in memory and saved whole to vpas.log.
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

  const std::string& Path() const { return path_; }
  // Appends one line; never fails.
  void AppendLog(const std::string& line);
  // Puts the lines of the log file before the lines appended so far, so that the
  // lines of this start that came before the file was read are kept. False when
  // the file exists but cannot be read; a missing file counts as empty (true).
  bool Load(std::string& error);
  // Replaces the log file with the lines (atomically: temp file, fsync, rename).
  // False with `error` set when it cannot be written; the old file is then intact.
  bool SaveLog(std::string& error);
  std::vector<std::string> Lines() const;

 private:
  std::string path_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

}  // namespace vpas::host
