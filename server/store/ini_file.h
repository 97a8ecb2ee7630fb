// The server's INI file (vpas.INI): private-profile look-ups, in-place edits, and the server options in it.
//
// Look-ups follow the private-profile rules: section and key names compare
// case-insensitively (ASCII), the first matching entry wins, names and values
// are trimmed of blanks and a value wholly in matching quotes loses them. Lines
// that are neither "[section]" nor "key=value" (comments, a stray bad line)
// are kept exactly as they were; an edit changes only the one line of its
// entry, adds a missing key at the end of its section, and appends a missing
// section at the end of the file. A file that is not text at all (see
// LooksLikeIniText) is damaged: it reads as empty and is never rewritten.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vpas::store {

// File name of the server's INI file in the data directory.
inline constexpr std::string_view kServerIniFileName = "vpas.INI";
// What a damaged INI file's name gets when it is moved aside.
inline constexpr std::string_view kDamagedIniSuffix = ".damaged";

// False when `text` cannot be an INI file: it holds a NUL byte, or more than a
// quarter of its non-blank lines are bad (neither a section, an entry nor a
// comment, or holding control characters or bytes that are not UTF-8) beyond
// a couple of short stray ones. A leading UTF-8 byte order mark is text.
bool LooksLikeIniText(std::string_view text);

// One INI file read into memory; edits reach the disk with Save().
// Not thread-safe: one instance belongs to one caller.
class IniFile {
 public:
  // Reads `path`. A missing file reads as empty. A file that cannot be read
  // (or is larger than any INI file) or is damaged also reads as empty, and
  // Save() then refuses, so that it is never replaced by a file without its
  // content.
  explicit IniFile(std::string path);

  // The file exists but is not INI text (LooksLikeIniText).
  bool Damaged() const { return damaged_; }

  // The entry's value; `fallback` when the section or key is missing.
  std::string ReadString(std::string_view section, std::string_view key, std::string_view fallback) const;
  // An optional sign and the leading decimal digits of the value; `fallback`
  // when there are no digits, the value overflows 32 bits, or the entry is missing.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t fallback) const;
  // ReadInteger != 0.
  bool ReadBool(std::string_view section, std::string_view key, bool fallback) const;

  // Sets the entry in memory. False (nothing changed) when a name is empty or
  // any text holds a line break or NUL, the section holds "]", or the key
  // holds "=" or starts with "[" or ";".
  bool WriteString(std::string_view section, std::string_view key, std::string_view value);
  bool WriteInteger(std::string_view section, std::string_view key, int32_t value);
  // Written as 1 or 0.
  bool WriteBool(std::string_view section, std::string_view key, bool value);

  // Replaces the file atomically (temporary file, fsync, rename, directory
  // fsync). False, with LastError() set and the old file intact, on any failure
  // or when the file could not be read at construction.
  bool Save();

  // The whole file as Save() would write it.
  std::string Text() const;
  const std::string& Path() const { return path_; }
  const std::string& LastError() const { return lastError_; }

 private:
  struct Line {
    std::string text;  // without its line end
    std::string end;   // "\n", "\r\n", or empty for a last line without one
  };

  // Index of the line holding the entry, or -1.
  long FindEntry(std::string_view section, std::string_view key) const;
  std::string LineEnd() const;

  std::string path_;
  std::vector<Line> lines_;
  bool readable_ = true;
  bool damaged_ = false;
  std::string lastError_;
};

// The server options of the INI file; every flag lives in a section named after
// it, under the key "MsgFlag".
struct ServerOptions {
  int32_t PrinterCount = 0;  // [PrinterCount] Count: written for information only
  std::string Computers;     // [SendMsgTo] Computers: ";"-separated pop-up receivers
  bool SendMsgChk = false;
  bool ReconnectChk = false;
  int32_t TimeValue = 20;    // [ReconnectChk] TimeValue: reconnection period in minutes
  bool BeepChk = false;
  bool ShowChk = false;
  bool TempChk = false;
  bool PauseChk = false;
};

// The options in the file at `path`; the defaults above for a missing file or entry.
// Thread-safe: loads and saves of this process are serialised.
ServerOptions LoadServerOptions(const std::string& path);

// Writes PrinterCount, SendMsgTo, SendMsgChk, ReconnectChk (MsgFlag and
// TimeValue), BeepChk, ShowChk and TempChk, and PauseChk too when
// `includePauseChk` (the console's options change does, the server's own saves
// do not). Every other line of the file stays. False when the file could not be
// read or written, or `Computers` holds a line break; the file is then unchanged.
bool SaveServerOptions(const std::string& path, const ServerOptions& options, bool includePauseChk);

// What SetAsideDamagedIni did.
enum class IniSetAside { kSound, kMovedAside, kMoveFailed };

// Moves a damaged INI file at `path` to `path` + kDamagedIniSuffix (over an
// older one there), so that the options start from their defaults and the next
// save writes a clean file. kSound, touching nothing, when the file is missing,
// cannot be read or is text; kMoveFailed with `error` when the rename failed.
// Serialised with LoadServerOptions and SaveServerOptions.
IniSetAside SetAsideDamagedIni(const std::string& path, std::string& error);

}  // namespace vpas::store
