// Fuzz target: the form-feed count of arbitrary bytes is the number of bytes 12, in memory and read from a file in any block size.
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
  // the first byte picks a block size, so that the file is read in short blocks too
  const size_t block = size > 0 ? 1 + data[0] % 12 : 1;
  Require(CountFormFeeds(path, block) == formFeeds);
  // TEXT is the form-feed count whatever else the data holds
  Require(CountSpoolPages(path, "TEXT") == formFeeds);
  return 0;
}
