// Fuzz target: the form-feed count of arbitrary bytes is the number of bytes 12, in memory and streamed from a file.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/monitor/page_count.h"

namespace {

using namespace vpas::monitor;

// A broken promise aborts, which libFuzzer and the replay driver both report as a crash.
void Require(bool promise) {
  if (!promise) std::abort();
}

// The input as a file: one memory-backed file, rewritten for every input, reached by its /proc path.
std::string AsFile(std::string_view bytes) {
  static const int fd = ::memfd_create("form-feed-fuzz", MFD_CLOEXEC);
  Require(fd >= 0 && ::ftruncate(fd, 0) == 0);
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    Require(n > 0);
    done += static_cast<size_t>(n);
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto formFeeds = std::count(input.begin(), input.end(), '\f');
  Require(CountFormFeedsIn(input) == formFeeds);
  const std::string path = AsFile(input);
  Require(CountFormFeeds(path) == formFeeds);
  // TEXT is the form-feed count whatever else the data holds
  Require(CountSpoolPages(path, "TEXT") == formFeeds);
  return 0;
}
