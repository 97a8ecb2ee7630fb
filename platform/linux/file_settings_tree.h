// The settings tree kept as one text file in the data directory, shared safely with other processes.
//
// Design note. Every process that changes the file (the server, `vpas --setting`,
// the configurator) follows one protocol: take an exclusive flock on
// "<file>.lock", re-read the file if it changed since this process last read it,
// apply the change, write a temporary file in the same directory, fsync it,
// rename it over the file and fsync the directory. Readers never lock: the
// rename makes each version appear whole. Before every read the file is
// stat()ed (inode, size, mtime to the nanosecond) and re-read when it changed,
// so a running server sees changes made by another process.
// A file that does not parse is never overwritten: the last good tree stays in
// memory for reads and every change is refused until the file is mended.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/settings_tree_data.h"
#include "platform/settings_tree.h"

namespace vpas::platform {

// File name of the settings tree in the data directory.
inline constexpr std::string_view kSettingsTreeFileName = "settings.reg";

// Thread-safe; one mutex serialises all operations of one instance.
class FileSettingsTree final : public SettingsTree {
 public:
  // A missing file gives an empty tree holding the key "Software"; the file is
  // first written by the first change. nullptr when the file cannot be read or
  // does not parse; `error` then names the file and, for a parse error, the line
  // ("/var/lib/vpas/settings.reg:12: ..."). The file is left untouched.
  static std::unique_ptr<FileSettingsTree> Open(const std::string& path, std::string& error);

  bool KeyExists(std::string_view keyPath) override;
  std::optional<SettingValue> ReadValue(std::string_view keyPath, std::string_view valueName) override;
  bool WriteValue(std::string_view keyPath, std::string_view valueName, const SettingValue& value) override;
  bool CreateKey(std::string_view keyPath) override;
  bool DeleteValue(std::string_view keyPath, std::string_view valueName) override;
  bool DeleteKey(std::string_view keyPath) override;
  std::vector<std::string> SubKeyNames(std::string_view keyPath) override;
  std::vector<std::string> ValueNames(std::string_view keyPath) override;

  // The last failure to re-read or write the file; empty when the latest
  // re-read or write succeeded.
  std::string LastError();
  // True while the file on disk does not parse or cannot be read; changes are refused then.
  bool Damaged();
  const std::string& Path() const { return path_; }

 private:
  // What identifies one version of the file on disk.
  struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const FileStamp& other) const;
  };

  enum class LoadResult { kLoaded, kMissing, kUnreadable, kUnparsable };

  explicit FileSettingsTree(std::string path) : path_(std::move(path)) {}
  // Reads and parses the file; `stamp` is that of the version read. `error` is
  // set for kUnreadable and kUnparsable.
  static LoadResult LoadFile(const std::string& path, SettingsTreeData& data, FileStamp& stamp,
                             std::string& error);
  static FileStamp StampOf(const struct stat& st);
  // Re-reads the file when its stamp differs from the one last read.
  void RefreshLocked();
  // Applies `change` to a copy of the tree under the cross-process lock and
  // stores the result; false when the change itself fails or cannot be stored.
  template <typename Change>
  bool ChangeLocked(Change change);
  bool WriteFileLocked(const SettingsTreeData& data);

  const std::string path_;
  std::mutex mutex_;
  SettingsTreeData data_;           // guarded by mutex_
  // the version data_ was read from; nullopt when unknown, so the next access re-reads
  std::optional<FileStamp> stamp_;  // guarded by mutex_
  bool damaged_ = false;            // guarded by mutex_
  std::string lastError_;           // guarded by mutex_
};

}  // namespace vpas::platform
