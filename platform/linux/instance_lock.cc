// The single-instance lock on flock(2): released by the kernel when the process ends, even on a crash.
#include "platform/linux/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vpas::platform {

InstanceLock::Result InstanceLock::TryAcquire(const std::string& dir, const std::string& name,
                                              std::unique_ptr<InstanceLock>& out, std::string& error) {
  std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return Result::kFailed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Result::kHeldElsewhere;
    error = "cannot lock " + path + ": " + std::strerror(err);
    return Result::kFailed;
  }
  // the holder's pid helps an administrator find the running server
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::write(fd, pid.data(), pid.size());
  out.reset(new InstanceLock(fd));
  return Result::kAcquired;
}

InstanceLock::~InstanceLock() { ::close(fd_); }

}  // namespace vpas::platform
