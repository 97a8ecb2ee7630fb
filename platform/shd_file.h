// The spooler's shadow files (.SHD): writer, reader and the names of spool and shadow files.
//
// Design note. A shadow file is a fixed header of little-endian integers and
// byte offsets, followed by NUL-terminated UTF-16LE strings and a 156-byte
// ANSI DEVMODE block. Four signatures exist: 0x494B (100-byte header) and
// 0x4966 (108) use the short layout, 0x4967 and 0x4968 (120) the long one,
// which alone carries the machine name. The writer always produces 0x4967.
// Strings are UTF-8 in memory. The reader trusts nothing in the file: an
// offset or a string that runs past the bytes read (no NUL before the end, an
// odd byte left over) gives an empty field, a DEVMODE block that does not fit
// gives HasDevMode false, a header shorter than its layout or an unknown
// signature gives the error text "Invalid SHD file format". Every string it
// returns is valid UTF-8: lone surrogates and malformed 8-bit names become
// U+FFFD. It allocates no more than the file holds, whatever count the caller
// passes, and reads only regular files, so a FIFO or a device cannot hang it
// or make it read without end. The fuzz target fuzz/shd_reader_fuzz.cc keeps
// these promises tested.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/spooler.h"

namespace vpas::platform {

inline constexpr uint32_t kShdSignature100 = 0x494B;
inline constexpr uint32_t kShdSignature108 = 0x4966;
inline constexpr uint32_t kShdSignatureLong = 0x4967;  // the one the writer produces
inline constexpr uint32_t kShdSignatureLong2 = 0x4968;
inline constexpr size_t kShdLongHeaderSize = 120;
inline constexpr size_t kDevModeBlockSize = 156;
inline constexpr const char* kInvalidShdText = "Invalid SHD file format";

using DevModeBlock = std::array<uint8_t, kDevModeBlockSize>;

// Spool file names by job number: the id zero-padded to at least five digits
// (7 → "00007.SPL", 123456 → "123456.SPL"); the shadow file ends in ".SHD".
std::string SpoolFileName(uint32_t jobId);
std::string ShadowFileName(uint32_t jobId);
// How the spooler being watched names a job's spool file: the form above, or
// CUPS's "d00042-001" (the job's first document). A process watches one
// spooler, so the host chooses once at start; the default is the form above.
enum class SpoolNaming { kWindows, kCups };
void SetSpoolNaming(SpoolNaming naming);
// The name of job `jobId`'s spool file under the naming chosen.
std::string JobSpoolFileName(uint32_t jobId);
// Pooled names: "FP" + five digits (number modulo 100000) + ".SPL" / ".SHD".
std::string PooledSpoolFileName(uint32_t number);
std::string PooledShadowFileName(uint32_t number);
// The shadow file beside a spool file: the path with its last four characters
// replaced by ".SHD", or by ".shd" when they hold a lower-case letter (paths
// keep their case on this system). A path shorter than four characters gets
// ".SHD" appended.
std::string ShadowPathOf(const std::string& spoolFilePath);

// The ANSI DEVMODE block with the fields of DevMode (device name cut to 31
// bytes at a character boundary, dmSize 156, dmFields naming the fields set).
DevModeBlock EncodeDevMode(const DevMode& devMode);
// The fields of a DEVMODE block; nullopt for an all-zero block, which is what
// a writer puts in for a job without DEVMODE. The device name is made valid
// UTF-8 (malformed bytes become U+FFFD).
std::optional<DevMode> DecodeDevMode(const DevModeBlock& block);

// The bytes of a long-layout shadow file for `job`; outputText is the output
// file text. Strings are packed after the header in the order owner, machine,
// notify name, document, output text, printer, driver, print processor, data
// type; the DEVMODE block (zeros without DEVMODE) ends the file and its offset
// is also written as the Size field.
std::string EncodeShadowFile(const std::string& outputText, const JobInfo2& job);

// Writes a new shadow file for a job (created or overwritten). A failure leaves
// its message in ErrorText and the partly written file as it is; nothing is thrown.
class TSHDFileDataStore {
 public:
  TSHDFileDataStore(const std::string& fileName, const std::string& outputText, const JobInfo2& job);
  bool Ok() const { return ErrorText.empty(); }

  std::string ErrorText;
};

// Reads a shadow file. ErrorText is empty when the file was read; otherwise it
// holds "Invalid SHD file format" or the file system's message ("Cannot open
// <file>: <strerror text>"; a file that is not a regular one is refused the
// same way), and every field stays empty or 0. Never reads outside the bytes
// it holds.
class TSHDFileDataProvider {
 public:
  // Reads at most the first byteCount bytes of the file (the caller passes the
  // size it found; a shorter file gives what it holds).
  TSHDFileDataProvider(const std::string& fileName, size_t byteCount);
  // Parses bytes already in memory.
  static TSHDFileDataProvider FromBytes(std::string bytes);

  // The DEVMODE fields; nullopt when the file has no DEVMODE block, the block
  // lies outside the file or it is all zeros.
  std::optional<platform::DevMode> DevModeFields() const;
  // The file's bytes; empty when the file was not valid.
  const std::string& RawBytes() const { return raw_; }

  uint32_t Signature = 0;
  uint16_t Status = 0;
  uint32_t JobId = 0;
  uint32_t Priority = 0;
  std::string Owner;
  std::string MachineName;  // empty in the short layout
  std::string NotifyName;
  std::string Document;
  std::string OutputFile;
  std::string PrinterName;
  std::string DriverName;
  DevModeBlock DevMode{};
  bool HasDevMode = false;  // the DEVMODE offset was set and the block lay inside the file
  std::string PrintProcessor;
  std::string Datatype;
  SystemTime Submitted;
  uint32_t StartTime = 0;
  uint32_t UntilTime = 0;
  uint32_t Size = 0;
  uint32_t Pages = 0;
  std::string ErrorText;

 private:
  TSHDFileDataProvider() = default;
  void Parse();

  std::string raw_;
};

}  // namespace vpas::platform
