// Fuzz target: the shadow file reader on arbitrary bytes must not fault and must give only valid UTF-8.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/shd_file.h"
#include "tests/support/valid_utf8.h"

using vpas::fuzzing::Require;
using vpas::platform::TSHDFileDataProvider;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto shd = TSHDFileDataProvider::FromBytes(input);
  const std::string* const strings[] = {&shd.Owner,      &shd.MachineName, &shd.NotifyName,
                                        &shd.Document,   &shd.OutputFile,  &shd.PrinterName,
                                        &shd.DriverName, &shd.PrintProcessor, &shd.Datatype};
  for (const std::string* text : strings) Require(vpas::testing::IsValidUtf8(*text));

  if (!shd.ErrorText.empty()) {
    // a refused file keeps nothing of what it held
    Require(shd.ErrorText == vpas::platform::kInvalidShdText);
    Require(shd.RawBytes().empty() && shd.Signature == 0 && shd.JobId == 0 && !shd.HasDevMode);
    for (const std::string* text : strings) Require(text->empty());
    return 0;
  }
  Require(shd.RawBytes() == input);
  // the reader copies the block even when a decoder would call it empty: decode it both ways
  if (const auto devMode = vpas::platform::DecodeDevMode(shd.DevMode)) {
    Require(vpas::testing::IsValidUtf8(devMode->deviceName));
  }
  const auto fields = shd.DevModeFields();
  Require(!fields || shd.HasDevMode);
  return 0;
}
