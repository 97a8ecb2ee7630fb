// Atomic whole-file replacement: temporary file, fsync, rename, directory fsync.
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/write_all.h"

namespace vpas::platform {

bool WriteFileAtomically(const std::string& path, std::string_view data, mode_t newFileMode, std::string& error) {
  size_t slash = path.rfind('/');
  std::string dirPath = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string prefix = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = prefix + "." + base + ".XXXXXX";

  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = path + ": cannot create a temporary file: " + std::strerror(errno);
    return false;
  }
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) {
    ::fchmod(fd, old.st_mode & 07777);
    if (::geteuid() == 0) {
      // when this fails the write still goes ahead with root as the owner
      int ignored = ::fchown(fd, old.st_uid, old.st_gid);
      (void)ignored;
    }
  } else {
    ::fchmod(fd, newFileMode);
  }
  int err = 0;
  if (!WriteAll(fd, data)) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    error = path + ": cannot write: " + std::strerror(err);
    return false;
  }
  // the rename must reach the disk too, or a crash could bring the old version
  // back; the new version is in place either way, so this is not a failed write
  int dirFd = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

}  // namespace vpas::platform
