// The server log in memory and on disk.
#include "server/host/server_log.h"

#include "platform/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace vpas::host {

void ServerLog::AppendLog(const std::string& line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(line);
}

bool ServerLog::Load(std::string& error) {
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return true;
    error = "cannot read " + path_ + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> fromFile;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    fromFile.push_back(std::move(line));
  }
  if (in.bad()) {
    error = "cannot read " + path_ + ": " + std::strerror(errno);
    return false;
  }
  std::lock_guard lock(mutex_);
  fromFile.insert(fromFile.end(), lines_.begin(), lines_.end());
  lines_ = std::move(fromFile);
  return true;
}

bool ServerLog::SaveLog(std::string& error) {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) text += line + "\n";
  }
  return platform::WriteFileAtomically(path_, text, 0644, error);
}

std::vector<std::string> ServerLog::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace vpas::host
