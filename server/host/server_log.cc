// The server log in memory and on disk.
#include "server/host/server_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/atomic_file.h"
#include "platform/write_all.h"

namespace vpas::host {

namespace {

// The whole file at `path`: true with `text` empty when there is none, false
// with `error` set when it cannot be read (a folder in its place, say).
bool ReadWhole(const std::string& path, std::string& text, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

}  // namespace

ServerLog::~ServerLog() {
  if (fd_ >= 0) ::close(fd_);
}

void ServerLog::AppendLog(const std::string& line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(line);
  if (fd_ >= 0) WriteThrough(line + "\n");
}

bool ServerLog::Load(std::string& error) {
  std::string text;
  if (!ReadWhole(path_, text, error)) return false;
  std::vector<std::string> fromFile;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    fromFile.push_back(std::move(line));
    start = end + 1;
  }

  std::lock_guard lock(mutex_);
  // a last line cut short (a crash mid-write, an editor) must not swallow the next one
  std::string waiting = (!text.empty() && text.back() != '\n') ? "\n" : "";
  for (const auto& line : lines_) waiting += line + "\n";
  fromFile.insert(fromFile.end(), lines_.begin(), lines_.end());
  lines_ = std::move(fromFile);
  OpenForAppend();
  if (fd_ >= 0 && !waiting.empty()) WriteThrough(waiting);
  return true;
}

bool ServerLog::SaveLog(std::string& error) {
  // held through the rename: a line appended meanwhile would go to the file being replaced
  std::lock_guard lock(mutex_);
  std::string text;
  for (const auto& line : lines_) text += line + "\n";
  if (!platform::WriteFileAtomically(path_, text, 0644, error)) return false;
  OpenForAppend();
  return true;
}

std::vector<std::string> ServerLog::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void ServerLog::OpenForAppend() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

void ServerLog::WriteThrough(const std::string& text) {
  // after a failed write the file may end in part of a line; only a rewrite puts it right
  if (!platform::WriteAll(fd_, text)) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace vpas::host
