// Fuzz target: the PDF page count of arbitrary bytes is a count or -1, the same from memory and from a file, and never crashes or hangs.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "server/monitor/pdf_pages.h"

using namespace vpas::monitor;
using vpas::fuzzing::AsFile;
using vpas::fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const int32_t pages = CountPdfPagesIn(input);
  Require(pages >= -1);
  if (input.empty()) Require(pages == -1);
  Require(CountPdfPages(AsFile(input)) == pages);
  return 0;
}
