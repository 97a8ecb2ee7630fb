// Fuzz target: the form-feed count of arbitrary bytes is the number of bytes 12, in memory and streamed from a file.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "server/monitor/page_count.h"

using namespace vpas::monitor;
using vpas::fuzzing::AsFile;
using vpas::fuzzing::Require;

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
