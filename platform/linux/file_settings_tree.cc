// The settings tree file: cross-process locking, reload on change, atomic replacement.
#include "platform/linux/file_settings_tree.h"

#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vpas::platform {
namespace {

// A settings tree is a few kilobytes; anything this large is not one.
constexpr off_t kMaxFileSize = 64 * 1024 * 1024;

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

std::string ErrnoText(int err) { return std::strerror(err); }

SettingsTreeData DefaultTree() {
  SettingsTreeData data;
  data.CreateKey("Software");
  return data;
}

}  // namespace

bool FileSettingsTree::FileStamp::operator==(const FileStamp& other) const {
  if (exists != other.exists) return false;
  if (!exists) return true;
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

FileSettingsTree::FileStamp FileSettingsTree::StampOf(const struct stat& st) {
  FileStamp stamp;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modified = st.st_mtim;
  return stamp;
}

FileSettingsTree::LoadResult FileSettingsTree::LoadFile(const std::string& path, SettingsTreeData& data,
                                                        FileStamp& stamp, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      stamp = FileStamp{};
      return LoadResult::kMissing;
    }
    error = path + ": cannot open: " + ErrnoText(errno);
    return LoadResult::kUnreadable;
  }
  FdCloser closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error = path + ": cannot stat: " + ErrnoText(errno);
    return LoadResult::kUnreadable;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + ": not a regular file";
    return LoadResult::kUnreadable;
  }
  if (st.st_size > kMaxFileSize) {
    error = path + ": too large for a settings file";
    return LoadResult::kUnreadable;
  }
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = path + ": cannot read: " + ErrnoText(errno);
      return LoadResult::kUnreadable;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > static_cast<size_t>(kMaxFileSize)) {
      error = path + ": too large for a settings file";
      return LoadResult::kUnreadable;
    }
  }
  stamp = StampOf(st);
  auto parsed = SettingsTreeData::Parse(text, path, error);
  if (!parsed) return LoadResult::kUnparsable;
  data = std::move(*parsed);
  return LoadResult::kLoaded;
}

std::unique_ptr<FileSettingsTree> FileSettingsTree::Open(const std::string& path, std::string& error) {
  std::unique_ptr<FileSettingsTree> tree(new FileSettingsTree(path));
  SettingsTreeData data;
  FileStamp stamp;
  switch (LoadFile(path, data, stamp, error)) {
    case LoadResult::kLoaded:
      tree->data_ = std::move(data);
      tree->stamp_ = stamp;
      return tree;
    case LoadResult::kMissing:
      tree->data_ = DefaultTree();
      tree->stamp_ = FileStamp{};
      return tree;
    case LoadResult::kUnreadable:
    case LoadResult::kUnparsable:
      break;
  }
  return nullptr;
}

void FileSettingsTree::RefreshLocked() {
  FileStamp now;
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    now = StampOf(st);
  } else if (errno != ENOENT) {
    // without a stat the content is unknown: keep serving the last tree, refuse changes
    lastError_ = path_ + ": cannot stat: " + ErrnoText(errno);
    damaged_ = true;
    stamp_.reset();
    return;
  }
  if (stamp_ && now == *stamp_) return;

  SettingsTreeData loaded;
  FileStamp loadedStamp;
  std::string error;
  switch (LoadFile(path_, loaded, loadedStamp, error)) {
    case LoadResult::kLoaded:
      data_ = std::move(loaded);
      stamp_ = loadedStamp;
      damaged_ = false;
      lastError_.clear();
      break;
    case LoadResult::kMissing:
      // a removed file reads as a new one, as at the first start
      data_ = DefaultTree();
      stamp_ = FileStamp{};
      damaged_ = false;
      lastError_.clear();
      break;
    case LoadResult::kUnparsable:
      // remember this version so that it is not parsed again on every read
      stamp_ = loadedStamp;
      damaged_ = true;
      lastError_ = error;
      break;
    case LoadResult::kUnreadable:
      damaged_ = true;
      lastError_ = error;
      stamp_.reset();
      break;
  }
}

bool FileSettingsTree::WriteFileLocked(const SettingsTreeData& data) {
  // a new tree file is 0600: it holds the password hashes
  if (!WriteFileAtomically(path_, data.Serialise(), 0600, lastError_)) return false;
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    stamp_ = StampOf(st);
  } else {
    stamp_.reset();
  }
  lastError_.clear();
  return true;
}

template <typename Change>
bool FileSettingsTree::ChangeLocked(Change change) {
  std::string lockPath = path_ + ".lock";
  int lockFd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd < 0) {
    lastError_ = lockPath + ": cannot open: " + ErrnoText(errno);
    return false;
  }
  FdCloser closer(lockFd);
  while (::flock(lockFd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      lastError_ = lockPath + ": cannot lock: " + ErrnoText(errno);
      return false;
    }
  }
  // another process may have changed the file since this one last read it
  RefreshLocked();
  if (damaged_) return false;
  SettingsTreeData next = data_;
  if (!change(next)) return false;
  if (next == data_) return true;
  if (!WriteFileLocked(next)) return false;
  data_ = std::move(next);
  return true;
}

bool FileSettingsTree::KeyExists(std::string_view keyPath) {
  std::lock_guard lock(mutex_);
  RefreshLocked();
  return data_.KeyExists(keyPath);
}

std::optional<SettingValue> FileSettingsTree::ReadValue(std::string_view keyPath, std::string_view valueName) {
  std::lock_guard lock(mutex_);
  RefreshLocked();
  return data_.ReadValue(keyPath, valueName);
}

bool FileSettingsTree::WriteValue(std::string_view keyPath, std::string_view valueName,
                                  const SettingValue& value) {
  std::lock_guard lock(mutex_);
  return ChangeLocked([&](SettingsTreeData& data) { return data.WriteValue(keyPath, valueName, value); });
}

bool FileSettingsTree::CreateKey(std::string_view keyPath) {
  std::lock_guard lock(mutex_);
  return ChangeLocked([&](SettingsTreeData& data) { return data.CreateKey(keyPath); });
}

bool FileSettingsTree::DeleteValue(std::string_view keyPath, std::string_view valueName) {
  std::lock_guard lock(mutex_);
  return ChangeLocked([&](SettingsTreeData& data) { return data.DeleteValue(keyPath, valueName); });
}

bool FileSettingsTree::DeleteKey(std::string_view keyPath) {
  std::lock_guard lock(mutex_);
  return ChangeLocked([&](SettingsTreeData& data) { return data.DeleteKey(keyPath); });
}

std::vector<std::string> FileSettingsTree::SubKeyNames(std::string_view keyPath) {
  std::lock_guard lock(mutex_);
  RefreshLocked();
  return data_.SubKeyNames(keyPath);
}

std::vector<std::string> FileSettingsTree::ValueNames(std::string_view keyPath) {
  std::lock_guard lock(mutex_);
  RefreshLocked();
  return data_.ValueNames(keyPath);
}

std::string FileSettingsTree::LastError() {
  std::lock_guard lock(mutex_);
  return lastError_;
}

bool FileSettingsTree::Damaged() {
  std::lock_guard lock(mutex_);
  RefreshLocked();
  return damaged_;
}

}  // namespace vpas::platform
