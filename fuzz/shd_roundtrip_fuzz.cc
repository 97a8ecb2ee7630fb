// Fuzz target: a job record made from the input, written as a shadow file and read back, keeps every field.
//
// The input's first bytes give the numbers (job id, status, times, pages,
// Submitted, DEVMODE fields), the rest is split at 0x01 bytes into the strings.
// Text that is valid UTF-8 without a NUL must come back unchanged; any other
// text must at least come back as valid UTF-8.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/shd_file.h"
#include "tests/support/valid_utf8.h"

namespace {

using vpas::fuzzing::Require;
using vpas::platform::DevMode;
using vpas::platform::JobInfo2;
using vpas::platform::TSHDFileDataProvider;
using vpas::testing::IsValidUtf8;

// Reads little-endian numbers off the front of the input; an exhausted input gives zeros.
class Numbers {
 public:
  explicit Numbers(std::string_view& input) : input_(input) {}
  uint32_t Take(size_t bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < bytes && !input_.empty(); ++i) {
      value |= static_cast<uint32_t>(static_cast<uint8_t>(input_.front())) << (8 * i);
      input_.remove_prefix(1);
    }
    return value;
  }
  uint32_t U32() { return Take(4); }
  uint16_t U16() { return static_cast<uint16_t>(Take(2)); }
  int16_t I16() { return static_cast<int16_t>(Take(2)); }

 private:
  std::string_view& input_;
};

// What the reader must give back for `written`, when the fuzz input allows a firm answer.
void RequireReadBack(const std::string& written, const std::string& read) {
  Require(IsValidUtf8(read));
  const std::string_view beforeNul = std::string_view(written).substr(0, written.find('\0'));
  if (IsValidUtf8(beforeNul)) Require(read == beforeNul);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Numbers numbers(input);
  JobInfo2 job;
  job.JobId = numbers.U32();
  job.Status = numbers.U32();
  job.Priority = numbers.U32();
  job.StartTime = numbers.U32();
  job.UntilTime = numbers.U32();
  job.TotalPages = numbers.U32();
  job.Submitted = {numbers.U16(), numbers.U16(), numbers.U16(), numbers.U16(),
                   numbers.U16(), numbers.U16(), numbers.U16(), numbers.U16()};
  if (numbers.Take(1) & 1) {
    DevMode devMode;
    devMode.orientation = numbers.I16();
    devMode.paperSize = numbers.I16();
    devMode.copies = numbers.I16();
    devMode.color = numbers.I16();
    devMode.duplex = numbers.I16();
    devMode.printQuality = numbers.I16();
    job.devMode = devMode;
  }
  std::vector<std::string> texts(10);
  for (size_t i = 0; i < texts.size() && !input.empty(); ++i) {
    const size_t end = i + 1 < texts.size() ? input.find('\x01') : std::string_view::npos;
    texts[i] = std::string(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  job.UserName = texts[0];
  job.MachineName = texts[1];
  job.NotifyName = texts[2];
  job.Document = texts[3];
  const std::string& output = texts[4];
  job.PrinterName = texts[5];
  job.DriverName = texts[6];
  job.PrintProcessor = texts[7];
  job.Datatype = texts[8];
  if (job.devMode) job.devMode->deviceName = texts[9];

  const std::string file = vpas::platform::EncodeShadowFile(output, job);
  const auto shd = TSHDFileDataProvider::FromBytes(file);
  Require(shd.ErrorText.empty());
  Require(shd.Signature == vpas::platform::kShdSignatureLong);
  Require(shd.Status == (job.Status & 0xFFFF) && shd.JobId == job.JobId && shd.Priority == job.Priority);
  Require(shd.StartTime == job.StartTime && shd.UntilTime == job.UntilTime && shd.Pages == job.TotalPages);
  Require(shd.Submitted == job.Submitted);
  // the file ends with the DEVMODE block, and its offset is the Size field
  Require(shd.HasDevMode && shd.Size == file.size() - vpas::platform::kDevModeBlockSize);
  RequireReadBack(job.UserName, shd.Owner);
  RequireReadBack(job.MachineName, shd.MachineName);
  RequireReadBack(job.NotifyName, shd.NotifyName);
  RequireReadBack(job.Document, shd.Document);
  RequireReadBack(output, shd.OutputFile);
  RequireReadBack(job.PrinterName, shd.PrinterName);
  RequireReadBack(job.DriverName, shd.DriverName);
  RequireReadBack(job.PrintProcessor, shd.PrintProcessor);
  RequireReadBack(job.Datatype, shd.Datatype);

  const std::optional<DevMode> back = shd.DevModeFields();
  Require(back.has_value() == job.devMode.has_value());
  if (!back) return 0;
  Require(back->orientation == job.devMode->orientation && back->paperSize == job.devMode->paperSize);
  Require(back->copies == job.devMode->copies && back->color == job.devMode->color);
  Require(back->duplex == job.devMode->duplex && back->printQuality == job.devMode->printQuality);
  // the name is cut to at most 31 bytes, never inside a character
  const std::string& name = job.devMode->deviceName;
  Require(IsValidUtf8(back->deviceName));
  if (IsValidUtf8(name) && name.find('\0') == std::string::npos) {
    Require(name.compare(0, back->deviceName.size(), back->deviceName) == 0);
    Require(name.size() <= 31 ? back->deviceName == name : back->deviceName.size() + 3 >= 31);
  }
  return 0;
}
