// The shadow file codec: long-layout writer, bounds-checked reader of all four layouts, spool file names.
#include "platform/shd_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/write_all.h"
#include "shared/utf8.h"

namespace vpas::platform {
namespace {

// DEVMODE offsets (ANSI layout) and the dmFields bits of the fields written.
constexpr size_t kDmDeviceName = 0;
// Byte offsets inside the fixed-size DEVMODE block; little-endian 16-bit fields, except the 32-bit
// fields mask at 40.
constexpr size_t kDmDeviceNameSize = 32;
constexpr size_t kDmSpecVersion = 32;
constexpr size_t kDmSize = 36;
constexpr size_t kDmFields = 40;
constexpr size_t kDmOrientation = 44;
constexpr size_t kDmPaperSize = 46;
constexpr size_t kDmCopies = 54;
constexpr size_t kDmPrintQuality = 58;
constexpr size_t kDmColor = 60;
constexpr size_t kDmDuplex = 62;
// Six bits, one for each of the six fields EncodeDevMode fills.
constexpr uint32_t kDmFieldsWritten = 0x1 | 0x2 | 0x100 | 0x400 | 0x800 | 0x1000;

// Header offsets of the long layout.
constexpr size_t kLongStatus = 8;
// Long-layout fields sit at fixed offsets below kShdLongHeaderSize; the strings and the DEVMODE
// follow the header, reached through 32-bit offsets stored here.
constexpr size_t kLongJobId = 12;
constexpr size_t kLongPriority = 16;
constexpr size_t kLongOwner = 20;
constexpr size_t kLongNotify = 24;
constexpr size_t kLongDocument = 28;
constexpr size_t kLongOutput = 32;
constexpr size_t kLongPrinter = 36;
constexpr size_t kLongDriver = 40;
constexpr size_t kLongDevMode = 44;
constexpr size_t kLongProcessor = 48;
constexpr size_t kLongDatatype = 52;
constexpr size_t kLongSubmitted = 60;
constexpr size_t kLongStartTime = 76;
constexpr size_t kLongUntilTime = 80;
constexpr size_t kLongSize = 84;
constexpr size_t kLongPages = 88;
constexpr size_t kLongMachine = 112;

// Where each field sits in one layout; the short layouts have no machine name.
struct Layout {
  // Offsets of each header field within one layout; string fields hold the offset of their string,
  // not the text.
  size_t headerSize, status, jobId, priority, owner, notify, document, output, printer, driver, devMode, processor,
      datatype, submitted, startTime, untilTime, size, pages;
  std::optional<size_t> machine;
};

// The long layout, the only one EncodeShadowFile writes; it alone has a machine name field.
constexpr Layout kLongLayout{kShdLongHeaderSize, kLongStatus,   kLongJobId,     kLongPriority,  kLongOwner,
                             kLongNotify,        kLongDocument, kLongOutput,    kLongPrinter,   kLongDriver,
                             kLongDevMode,       kLongProcessor, kLongDatatype, kLongSubmitted, kLongStartTime,
                             kLongUntilTime,     kLongSize,     kLongPages,     kLongMachine};

constexpr Layout ShortLayout(size_t headerSize) {
  // Both short layouts share these offsets and differ only in header size (100 or 108). Each field
  // sits 4 bytes lower than in the long layout, e.g. status 4 versus 8 and pages 84 versus 88.
  return Layout{headerSize, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 56, 72, 76, 80, 84, std::nullopt};
}

// Little-endian: PutU16(0x0401) stores the bytes 01 04.
void PutU16(std::string& buffer, size_t at, uint16_t value) {
  buffer[at] = static_cast<char>(value & 0xFF);
  buffer[at + 1] = static_cast<char>(value >> 8);
}

void PutU32(std::string& buffer, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) buffer[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint16_t GetU16(std::string_view bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8));
}

uint32_t GetU32(std::string_view bytes, size_t at) {
  uint32_t value = 0;
  // Builds the value from the highest byte down: the bytes 78 56 34 12 give 0x12345678.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// Appends the text as UTF-16LE plus a terminating zero unit. Code points above 0xFFFF become
// surrogate pairs; for U+1F5A8, 0x1F5A8 - 0x10000 = 0xF5A8, 0xF5A8 >> 10 = 0x3D gives 0xD83D, and
// 0xF5A8 & 0x3FF = 0x1A8 gives 0xDDA8.
void AppendUtf16Le(std::string& out, std::string_view utf8) {
  const auto unit = [&](uint16_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  size_t at = 0;
  while (at < utf8.size()) {
    const char32_t c = NextUtf8(utf8, at);
    if (c >= 0x10000) {
      unit(static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      unit(static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      unit(static_cast<uint16_t>(c));
    }
  }
  unit(0);
}

// The NUL-terminated UTF-16LE string at `offset`; empty for offset 0 and for a
// string that starts or runs past the end of the bytes.
std::string ReadUtf16String(std::string_view bytes, uint32_t offset) {
  if (offset == 0 || offset >= bytes.size()) return {};
  std::string out;
  size_t at = offset;
  while (true) {
    // A string that reaches the end of the bytes without a zero unit gives an empty result, never
    // a truncated one.
    if (at + 2 > bytes.size()) return {};
    char32_t c = GetU16(bytes, at);
    at += 2;
    if (c == 0) return out;
    if (c >= 0xD800 && c <= 0xDBFF) {
      // a high surrogate takes the low one after it; a lone half becomes U+FFFD
      if (at + 2 <= bytes.size()) {
        const char32_t low = GetU16(bytes, at);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // Reverses AppendUtf16Le: 0xD83D followed by 0xDDA8 gives 0x10000 + (0x3D << 10) + 0x1A8
          // = 0x1F5A8.
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          at += 2;
        } else {
          c = kReplacementCharacter;
        }
      } else {
        c = kReplacementCharacter;
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      c = kReplacementCharacter;
    }
    AppendUtf8(out, c);
  }
}

std::string FixedDigits(uint32_t value, int width) {
  char text[16];
  // Zero-pads to `width`: 42 with width 5 gives "00042". Wider numbers keep all their digits, e.g.
  // 123456 gives "123456", and 16 bytes hold the widest 32-bit value.
  std::snprintf(text, sizeof text, "%0*u", width, static_cast<unsigned>(value));
  return text;
}

std::string SystemError(const char* what, const std::string& fileName, int error) {
  return std::string(what) + " " + fileName + ": " + std::strerror(error);
}

}  // namespace

std::string SpoolFileName(uint32_t jobId) { return FixedDigits(jobId, 5) + ".SPL"; }
std::string ShadowFileName(uint32_t jobId) { return FixedDigits(jobId, 5) + ".SHD"; }

namespace {
// Atomic so one thread may switch the naming while others build file names; it starts with the
// "00042.SPL" style.
std::atomic<SpoolNaming> spoolNaming{SpoolNaming::kWindows};
}  // namespace

void SetSpoolNaming(SpoolNaming naming) { spoolNaming.store(naming); }

std::string JobSpoolFileName(uint32_t jobId) {
  // CUPS style: job 42 gives "d00042-001".
  if (spoolNaming.load() == SpoolNaming::kCups) return "d" + FixedDigits(jobId, 5) + "-001";
  return SpoolFileName(jobId);
}
// Pool numbers wrap at 100000 so that the name stays five digits: 123456 gives "FP23456.SPL".
std::string PooledSpoolFileName(uint32_t number) { return "FP" + FixedDigits(number % 100000, 5) + ".SPL"; }
std::string PooledShadowFileName(uint32_t number) { return "FP" + FixedDigits(number % 100000, 5) + ".SHD"; }

std::string ShadowPathOf(const std::string& spoolFilePath) {
  // Replaces the last four characters with the shadow extension, in lower case when any of them is
  // a lower-case letter: "00042.spl" gives "00042.shd", and "d00042-001" gives "d00042.SHD".
  // Shorter paths just get ".SHD" appended.
  if (spoolFilePath.size() < 4) return spoolFilePath + ".SHD";
  const std::string_view tail = std::string_view(spoolFilePath).substr(spoolFilePath.size() - 4);
  const bool lower = std::any_of(tail.begin(), tail.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  return spoolFilePath.substr(0, spoolFilePath.size() - 4) + (lower ? ".shd" : ".SHD");
}

DevModeBlock EncodeDevMode(const DevMode& devMode) {
  DevModeBlock block{};
  // cut the name at a character boundary so that the 8-bit field stays valid UTF-8
  size_t length = 0;
  size_t at = 0;
  // Keeps whole characters only while they end within 31 bytes. For 30 ASCII bytes followed by a
  // two-byte character, the character would end at 32, so length stays 30; the zero-initialised
  // block leaves a NUL after the name.
  while (at < devMode.deviceName.size()) {
    size_t next = at;
    NextUtf8(devMode.deviceName, next);
    if (next > kDmDeviceNameSize - 1) break;
    at = next;
    length = next;
  }
  std::memcpy(block.data() + kDmDeviceName, devMode.deviceName.data(), length);
  const auto put16 = [&](size_t offset, uint16_t value) {
    block[offset] = static_cast<uint8_t>(value & 0xFF);
    block[offset + 1] = static_cast<uint8_t>(value >> 8);
  };
  put16(kDmSpecVersion, 0x0401);
  put16(kDmSize, static_cast<uint16_t>(kDevModeBlockSize));
  for (int i = 0; i < 4; ++i) block[kDmFields + i] = static_cast<uint8_t>((kDmFieldsWritten >> (8 * i)) & 0xFF);
  // Negative values are stored in two's complement; DecodeDevMode reads them back as int16_t.
  put16(kDmOrientation, static_cast<uint16_t>(devMode.orientation));
  put16(kDmPaperSize, static_cast<uint16_t>(devMode.paperSize));
  put16(kDmCopies, static_cast<uint16_t>(devMode.copies));
  put16(kDmPrintQuality, static_cast<uint16_t>(devMode.printQuality));
  put16(kDmColor, static_cast<uint16_t>(devMode.color));
  put16(kDmDuplex, static_cast<uint16_t>(devMode.duplex));
  return block;
}

std::optional<DevMode> DecodeDevMode(const DevModeBlock& block) {
  // An all-zero block is what EncodeShadowFile writes for a job without a DEVMODE, so it decodes
  // to "none".
  if (std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; })) return std::nullopt;
  const std::string_view bytes(reinterpret_cast<const char*>(block.data()), block.size());
  const auto get16 = [&](size_t offset) { return static_cast<int16_t>(GetU16(bytes, offset)); };
  DevMode devMode;
  // the 8-bit name is whatever the file held: keep valid UTF-8, replace the rest with U+FFFD
  const std::string_view name = bytes.substr(kDmDeviceName, kDmDeviceNameSize);
  // The name ends at the first NUL, or runs the full 32 bytes when there is none.
  devMode.deviceName = ValidUtf8(name.substr(0, name.find('\0')));
  devMode.orientation = get16(kDmOrientation);
  devMode.paperSize = get16(kDmPaperSize);
  devMode.copies = get16(kDmCopies);
  devMode.printQuality = get16(kDmPrintQuality);
  devMode.color = get16(kDmColor);
  devMode.duplex = get16(kDmDuplex);
  return devMode;
}

std::string EncodeShadowFile(const std::string& outputText, const JobInfo2& job) {
  // The header starts zeroed, so fields left unset stay 0. Each string is appended after the
  // header, and its start offset is recorded at the moment of appending.
  std::string file(kShdLongHeaderSize, '\0');
  const auto addString = [&](size_t headerOffset, const std::string& text) {
    PutU32(file, headerOffset, static_cast<uint32_t>(file.size()));
    AppendUtf16Le(file, text);
  };
  addString(kLongOwner, job.UserName);
  addString(kLongMachine, job.MachineName);
  addString(kLongNotify, job.NotifyName);
  addString(kLongDocument, job.Document);
  addString(kLongOutput, outputText);
  addString(kLongPrinter, job.PrinterName);
  addString(kLongDriver, job.DriverName);
  addString(kLongProcessor, job.PrintProcessor);
  addString(kLongDatatype, job.Datatype);

  // The DEVMODE follows the last string; the size field below records this same offset, the byte
  // count before the block.
  const auto devModeOffset = static_cast<uint32_t>(file.size());
  PutU32(file, 0, kShdSignatureLong);
  // Only the low 16 bits of the status fit the field.
  PutU16(file, kLongStatus, static_cast<uint16_t>(job.Status & 0xFFFF));
  PutU32(file, kLongJobId, job.JobId);
  PutU32(file, kLongPriority, job.Priority);
  PutU32(file, kLongDevMode, devModeOffset);
  const uint16_t submitted[8] = {job.Submitted.year,   job.Submitted.month,  job.Submitted.dayOfWeek,
                                 job.Submitted.day,    job.Submitted.hour,   job.Submitted.minute,
                                 job.Submitted.second, job.Submitted.milliseconds};
  for (size_t i = 0; i < 8; ++i) PutU16(file, kLongSubmitted + 2 * i, submitted[i]);
  PutU32(file, kLongStartTime, job.StartTime);
  PutU32(file, kLongUntilTime, job.UntilTime);
  PutU32(file, kLongSize, devModeOffset);
  PutU32(file, kLongPages, job.TotalPages);

  // The block is always appended, zero when the job has none, so a reader finds a full block at
  // the recorded offset.
  DevModeBlock block{};
  if (job.devMode) block = EncodeDevMode(*job.devMode);
  file.append(reinterpret_cast<const char*>(block.data()), block.size());
  return file;
}

TSHDFileDataStore::TSHDFileDataStore(const std::string& fileName, const std::string& outputText,
                                     const JobInfo2& job) {
  const std::string bytes = EncodeShadowFile(outputText, job);
  // O_TRUNC replaces any earlier content in place.
  const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    ErrorText = SystemError("Cannot create", fileName, errno);
    return;
  }
  if (!WriteAll(fd, bytes)) ErrorText = SystemError("Cannot write", fileName, errno);
  // A close error is reported only when no earlier error was recorded, keeping the first cause.
  if (::close(fd) != 0 && ErrorText.empty()) ErrorText = SystemError("Cannot write", fileName, errno);
}

TSHDFileDataProvider::TSHDFileDataProvider(const std::string& fileName, size_t byteCount) {
  // O_NONBLOCK: a FIFO planted under a shadow file's name must not hang the reader in open()
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    ErrorText = SystemError("Cannot open", fileName, errno);
    return;
  }
  // Only a regular file has a size to trust; anything else (a directory, a
  // device that never ends) is refused before a byte is allocated, and the
  // caller's count is only an upper bound on what the file really holds.
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ErrorText = SystemError("Cannot read", fileName, errno);
    ::close(fd);
    return;
  }
  if (!S_ISREG(info.st_mode)) {
    ErrorText = S_ISDIR(info.st_mode) ? SystemError("Cannot read", fileName, EISDIR)
                                      : "Cannot read " + fileName + ": not a regular file";
    ::close(fd);
    return;
  }
  // Reads at most byteCount bytes, and never more than the size fstat reported.
  const size_t want = std::min(byteCount, static_cast<size_t>(info.st_size));
  std::string bytes(want, '\0');
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, bytes.data() + got, want - got);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ErrorText = SystemError("Cannot read", fileName, errno);
      ::close(fd);
      return;
    }
    if (n == 0) break;  // the file shrank since fstat
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // The buffer shrinks to what was actually read.
  bytes.resize(got);
  raw_ = std::move(bytes);
  Parse();
}

// Parses bytes already in memory through the same Parse as a file read.
TSHDFileDataProvider TSHDFileDataProvider::FromBytes(std::string bytes) {
  TSHDFileDataProvider provider;
  provider.raw_ = std::move(bytes);
  provider.Parse();
  return provider;
}

void TSHDFileDataProvider::Parse() {
  const std::string_view bytes = raw_;
  const auto invalid = [&] {
    ErrorText = kInvalidShdText;
    raw_.clear();
  };
  // On a short buffer or an unknown signature, ErrorText is set, raw_ is cleared and no field is
  // filled. Every header size check happens before any field is read.
  if (bytes.size() < 4) return invalid();
  const uint32_t signature = GetU32(bytes, 0);
  Layout layout{};
  switch (signature) {
    case kShdSignature100: layout = ShortLayout(100); break;
    case kShdSignature108: layout = ShortLayout(108); break;
    case kShdSignatureLong:
    case kShdSignatureLong2: layout = kLongLayout; break;
    default: return invalid();
  }
  if (bytes.size() < layout.headerSize) return invalid();

  Signature = signature;
  Status = GetU16(bytes, layout.status);
  JobId = GetU32(bytes, layout.jobId);
  Priority = GetU32(bytes, layout.priority);
  const auto text = [&](size_t headerOffset) { return ReadUtf16String(bytes, GetU32(bytes, headerOffset)); };
  Owner = text(layout.owner);
  if (layout.machine) MachineName = text(*layout.machine);
  NotifyName = text(layout.notify);
  Document = text(layout.document);
  OutputFile = text(layout.output);
  PrinterName = text(layout.printer);
  DriverName = text(layout.driver);
  const uint32_t devModeOffset = GetU32(bytes, layout.devMode);
  // Compares the offset first and subtracts afterwards, so a huge offset cannot wrap the sum and
  // pass the check.
  if (devModeOffset != 0 && devModeOffset <= bytes.size() && bytes.size() - devModeOffset >= kDevModeBlockSize) {
    std::memcpy(DevMode.data(), bytes.data() + devModeOffset, kDevModeBlockSize);
    HasDevMode = true;
  }
  PrintProcessor = text(layout.processor);
  Datatype = text(layout.datatype);
  uint16_t* const submitted[8] = {&Submitted.year,   &Submitted.month,  &Submitted.dayOfWeek,
                                  &Submitted.day,    &Submitted.hour,   &Submitted.minute,
                                  &Submitted.second, &Submitted.milliseconds};
  // The submission time is eight 16-bit words in this order.
  for (size_t i = 0; i < 8; ++i) *submitted[i] = GetU16(bytes, layout.submitted + 2 * i);
  StartTime = GetU32(bytes, layout.startTime);
  UntilTime = GetU32(bytes, layout.untilTime);
  Size = GetU32(bytes, layout.size);
  Pages = GetU32(bytes, layout.pages);
}

std::optional<platform::DevMode> TSHDFileDataProvider::DevModeFields() const {
  // Returns nullopt both when the file had no in-bounds block and when the block is all zero.
  if (!HasDevMode) return std::nullopt;
  return DecodeDevMode(DevMode);
}

}  // namespace vpas::platform
