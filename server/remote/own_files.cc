// Telling whether a console's path reaches one of the server's own files.
#include "server/remote/own_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "platform/shd_file.h"

namespace vpas::remote {
namespace {

namespace fs = std::filesystem;

// The database and its journals, the settings tree, the INI file, the log,
// the message texts and the default certificate and key.
constexpr const char* kOwnFileNames[] = {"db.sqlite", "db.sqlite-wal", "db.sqlite-shm", "db.sqlite-journal",
                                         "settings.reg", "vpas.INI",     "vpas.log",      "MSGS.DAT",
                                         "vpas.crt",     "vpas.key"};

std::string Resolved(const std::string& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? std::string() : resolved.lexically_normal().string();
}

bool SameInode(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool IsUnder(const std::string& path, const std::string& dir) {
  if (dir.empty()) return false;
  if (path == dir) return true;
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (dir.back() == '/' || path[dir.size()] == '/');
}

}  // namespace

ServerOwnFiles::ServerOwnFiles(const std::string& dataDir, const std::string& runDir,
                               std::vector<std::string> extraFiles)
    : runDir_(Resolved(runDir)) {
  const std::string data = Resolved(dataDir);
  for (const char* name : kOwnFileNames) files_.push_back((fs::path(data) / name).string());
  for (const std::string& file : extraFiles) {
    if (!file.empty()) files_.push_back(Resolved(file));
  }
}

bool ServerOwnFiles::CoversPath(const std::string& path) const {
  const std::string resolved = Resolved(path);
  // a path that cannot be resolved cannot be shown to stay clear
  if (resolved.empty()) return true;
  if (IsUnder(resolved, runDir_)) return true;
  for (const std::string& file : files_) {
    if (resolved == file || SameInode(resolved, file)) return true;
  }
  return false;
}

bool ServerOwnFiles::Covers(const std::string& path) const {
  if (CoversPath(path)) return true;
  const std::string shadow = platform::ShadowPathOf(path);
  return !shadow.empty() && shadow != path && CoversPath(shadow);
}

}  // namespace vpas::remote
