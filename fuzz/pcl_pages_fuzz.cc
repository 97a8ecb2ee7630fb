// Fuzz target: the PCL count of arbitrary bytes is the same in one piece, in short pieces and read from a file in any block size.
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
  const int32_t whole = CountPclPagesIn(input);
  Require(whole >= -1);
  if (input.find('\x1b') == std::string_view::npos) Require(whole == 0);
  // the first byte picks a piece and block size shorter or longer than a command
  const size_t piece = size > 0 ? 1 + data[0] % 12 : 1;
  Require(CountPclPagesIn(input, piece) == whole);
  const std::string path = AsFile(input);
  Require(CountPclPages(path) == whole);
  Require(CountPclPages(path, piece) == whole);
  return 0;
}
