// The whole-buffer write shared by every writer of files and pipes.
#include "platform/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace vpas::platform {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // a write that takes nothing would otherwise loop for ever
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace vpas::platform
