// Fuzz target: the PCL count of arbitrary bytes is the same in one piece, in short pieces and streamed from a file.
#include <sys/mman.h>
#include <unistd.h>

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
  static const int fd = ::memfd_create("pcl-pages-fuzz", MFD_CLOEXEC);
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
  const int32_t whole = CountPclPagesIn(input);
  Require(whole >= -1);
  if (input.find('\x1b') == std::string_view::npos) Require(whole == 0);
  // the first byte picks a piece size shorter or longer than a command
  const size_t piece = size > 0 ? 1 + data[0] % 12 : 1;
  Require(CountPclPagesIn(input, piece) == whole);
  Require(CountPclPages(AsFile(input)) == whole);
  return 0;
}
