// What the fuzz targets share: a promise that aborts when broken, and the input as a file for the streaming readers.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace vpas::fuzzing {

// A broken promise aborts, which libFuzzer and the replay driver both report as a crash.
inline void Require(bool promise) {
  if (!promise) std::abort();
}

// The input as a file: one memory-backed file, rewritten for every input, reached by its /proc path.
inline std::string AsFile(std::string_view bytes) {
  static const int fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
  Require(fd >= 0 && ::ftruncate(fd, 0) == 0);
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    Require(n > 0);
    done += static_cast<size_t>(n);
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace vpas::fuzzing
