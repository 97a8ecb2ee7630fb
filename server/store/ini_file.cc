// Private-profile INI reading, in-place editing and atomic saving; the server options.
#include "server/store/ini_file.h"

#include "shared/text.h"
#include "shared/utf8.h"

#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

namespace vpas::store {
namespace {

// vpas.INI holds a dozen lines; a larger file is not one to rewrite.
constexpr off_t kMaxIniSize = 16 * 1024 * 1024;

// Each checkbox option lives in its own section under this same key, so MsgFlag alone does not say
// which option is meant.
constexpr std::string_view kFlagKey = "MsgFlag";

// A hand-edited file may carry a few bad lines and still be the options file.
constexpr int kStrayLinesAllowed = 2;
// This is the total length of bad lines tolerated under the stray allowance. LooksLikeIniText
// still accepts a file with more if bad lines are at most a quarter of the non-blank lines.
constexpr size_t kStrayBytesAllowed = 512;
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// Only space and tab count as blanks, so a carriage return or other control byte survives trimming
// and stays part of a name or value.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// What one line of the file is to look-ups.
struct LineMeaning {
  // kOther covers blank lines, comments, headers with no closing bracket, and text with no '=' or
  // with an empty key.
  enum Kind { kOther, kSection, kEntry } kind = kOther;
  std::string_view name;   // section name or key, trimmed
  std::string_view value;  // entry value, trimmed
};

// The line is trimmed, then tested as a comment, a section and an entry, in that order. "  Count =
// 4 " yields entry "Count" with value "4". "[ SendMsgTo ] x" yields section "SendMsgTo", because
// the last ']' ends the name and the text after it is ignored.
LineMeaning Classify(std::string_view text) {
  LineMeaning meaning;
  std::string_view line = Trim(text);
  if (line.empty() || line.front() == ';') return meaning;
  if (line.front() == '[') {
    size_t close = line.rfind(']');
    if (close == std::string_view::npos) return meaning;
    meaning.kind = LineMeaning::kSection;
    meaning.name = Trim(line.substr(1, close - 1));
    return meaning;
  }
  // Only the first '=' splits the line, so a value may contain '='. "Computers=a=b" has the value
  // "a=b".
  size_t equals = line.find('=');
  if (equals == std::string_view::npos) return meaning;
  std::string_view key = Trim(line.substr(0, equals));
  if (key.empty()) return meaning;
  meaning.kind = LineMeaning::kEntry;
  meaning.name = key;
  meaning.value = Trim(line.substr(equals + 1));
  return meaning;
}

// A non-blank line that no INI reader would make sense of.
bool IsBadLine(std::string_view line) {
  // Any control byte other than tab, or DEL, makes the line bad. The caller has already removed
  // the '\r' of a CRLF ending.
  for (char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) return true;
  }
  // The line is also bad unless ValidUtf8Prefix covers all of it.
  if (ValidUtf8Prefix(line) != line.size()) return true;
  const std::string_view trimmed = Trim(line);
  // Any other line is bad only if it is neither a section, an entry, nor a comment starting with
  // ';' or '#'. trimmed is never empty here, because the caller skips blank lines.
  return Classify(trimmed).kind == LineMeaning::kOther && trimmed.front() != ';' && trimmed.front() != '#';
}

bool HoldsLineBreak(std::string_view text) {
  // The explicit length of 3 includes the NUL byte, which the literal alone would lose. Any of
  // these bytes in a name or value would split or cut the rewritten line.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Reads the whole file; false with `error` when it exists but cannot be read.
bool ReadWholeFile(const std::string& path, std::string& text, bool& missing, std::string& error) {
  missing = false;
  // A missing file is not an error. missing is set and true is returned with empty text, so an
  // absent file reads as empty.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return true;
    }
    error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  struct stat st;
  // Directories, devices and other non-regular files are rejected, as is any file larger than
  // kMaxIniSize, before reading starts.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxIniSize;
  if (!ok) error = path + ": not a readable INI file";
  char buffer[16384];
  while (ok) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Interrupted reads are retried. The size check repeats inside the loop because the file can
    // grow after fstat. Once more than kMaxIniSize bytes have been gathered, the read fails with
    // EFBIG.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() > static_cast<size_t>(kMaxIniSize)) {
      error = path + ": cannot read: " + std::strerror(n < 0 ? errno : EFBIG);
      ok = false;
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // On failure, text may hold a partial read, which the constructor discards.
  return ok;
}

// Serialises whole load-edit-save rounds of the server options within the process.
std::mutex& ServerOptionsMutex() {
  // A function-local static is initialised once, on first use, even when threads race. The lock
  // serialises only this process and does not coordinate with other processes.
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// A NUL anywhere rejects the text outright. A leading UTF-8 byte order mark is skipped, so it does
// not make the first line bad.
bool LooksLikeIniText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  if (text.substr(0, kUtf8ByteOrderMark.size()) == kUtf8ByteOrderMark) text.remove_prefix(kUtf8ByteOrderMark.size());
  int lines = 0;
  int bad = 0;
  size_t badBytes = 0;
  // The text is split on '\n', one trailing '\r' is stripped, and only non-blank lines are
  // counted.
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Trim(line).empty()) continue;
    ++lines;
    if (IsBadLine(line)) {
      ++bad;
      badBytes += line.size();
    }
  }
  // The text is accepted when bad lines are few in both count and bytes, or else when they are at
  // most a quarter of the non-blank lines. With 3 bad lines, 12 non-blank lines pass (3×4 ≤ 12)
  // but 11 fail.
  const bool fewStrays = bad <= kStrayLinesAllowed && badBytes <= kStrayBytesAllowed;
  return fewStrays || bad * 4 <= lines;
}

// Every line is kept verbatim with its own ending, byte order mark included, so Text reproduces
// the file exactly until it is edited. An unreadable or damaged file leaves lines_ empty and
// readable_ false, so Save refuses to overwrite it.
IniFile::IniFile(std::string path) : path_(std::move(path)) {
  std::string text;
  bool missing = false;
  if (!ReadWholeFile(path_, text, missing, lastError_)) {
    readable_ = false;
    return;
  }
  if (!LooksLikeIniText(text)) {
    damaged_ = true;
    readable_ = false;
    lastError_ = path_ + ": damaged, not an INI file";
    return;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t newline = text.find('\n', start);
    Line line;
    // A final line without a newline keeps an empty ending. WriteString fills it in before adding
    // anything after it.
    if (newline == std::string::npos) {
      line.text = text.substr(start);
      start = text.size();
    } else {
      line.text = text.substr(start, newline - start);
      line.end = "\n";
      start = newline + 1;
      // A '\r' before the '\n' moves into the ending, so CRLF files stay CRLF when rewritten.
      if (!line.text.empty() && line.text.back() == '\r') {
        line.text.pop_back();
        line.end = "\r\n";
      }
    }
    lines_.push_back(std::move(line));
  }
}

// Section names and keys match case-insensitively after trimming, and -1 means not found. The
// first matching entry wins even when the section appears more than once. Lines before any header
// belong to no section.
long IniFile::FindEntry(std::string_view section, std::string_view key) const {
  bool inSection = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    LineMeaning meaning = Classify(lines_[i].text);
    if (meaning.kind == LineMeaning::kSection) {
      inSection = EqualsIgnoreCase(meaning.name, Trim(section));
    } else if (inSection && meaning.kind == LineMeaning::kEntry && EqualsIgnoreCase(meaning.name, Trim(key))) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

// One pair of matching surrounding quotes, single or double, is stripped. 'abc' reads as abc,
// while a value that opens with '"' and ends with a single quote is returned unchanged.
std::string IniFile::ReadString(std::string_view section, std::string_view key, std::string_view fallback) const {
  long index = FindEntry(section, key);
  if (index < 0) return std::string(fallback);
  std::string_view value = Classify(lines_[static_cast<size_t>(index)].text).value;
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

// The value may be an optional sign followed by decimal digits, and anything after the digits is
// ignored. "12abc" reads as 12 and "-5" as -5. Empty text, text with no digits, or a number
// outside int32 gives the fallback.
int32_t IniFile::ReadInteger(std::string_view section, std::string_view key, int32_t fallback) const {
  // a missing entry reads as "", which has no digits
  std::string value = ReadString(section, key, "");
  std::string_view digits = value;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int64_t number = 0;
  auto [stop, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The leading-digit test rejects a second sign, as in "+-3" or "--3", which from_chars would
  // otherwise parse after the first sign was removed.
  if (ec != std::errc() || stop == digits.data() || digits.front() < '0' || digits.front() > '9') return fallback;
  if (negative) number = -number;
  // The range is checked after negation in 64 bits, so "-2147483648" fits while "2147483648" gives
  // the fallback.
  if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()) {
    return fallback;
  }
  return static_cast<int32_t>(number);
}

// Any nonzero integer is true. Text that is not an integer, such as "true", gives the fallback.
bool IniFile::ReadBool(std::string_view section, std::string_view key, bool fallback) const {
  return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

// New lines copy the ending of the first line that has one. An empty file, or one with a single
// unterminated line, gets "\n".
std::string IniFile::LineEnd() const {
  for (const Line& line : lines_) {
    if (!line.end.empty()) return line.end;
  }
  return "\n";
}

// The write is refused, with nothing changed, for an empty section or key or for any line break or
// NUL in the section, key or value. It is also refused when the section contains ']' or the key
// contains '=' or starts with '[' or ';', since each of these would read back as a different line.
bool IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  section = Trim(section);
  key = Trim(key);
  if (section.empty() || key.empty() || HoldsLineBreak(section) || HoldsLineBreak(key) || HoldsLineBreak(value) ||
      section.find(']') != std::string_view::npos || key.find('=') != std::string_view::npos ||
      key.front() == '[' || key.front() == ';') {
    return false;
  }
  std::string entry = std::string(key) + "=" + std::string(value);

  // An existing entry is rewritten in place. It keeps its line ending and its key spelling but
  // drops indentation and any spacing or quotes around the old value.
  if (long index = FindEntry(section, key); index >= 0) {
    // keep the key as the file spells it
    Line& line = lines_[static_cast<size_t>(index)];
    line.text = std::string(Classify(line.text).name) + "=" + std::string(value);
    return true;
  }

  std::string end = LineEnd();
  // a new key goes after the last non-blank line of the section's first occurrence
  long header = -1;
  long insertAfter = -1;
  // Comment lines count as non-blank. With lines "[A]", "x=1", "", "[B]", a new key for A lands
  // between "x=1" and the blank line.
  for (size_t i = 0; i < lines_.size(); ++i) {
    LineMeaning meaning = Classify(lines_[i].text);
    if (meaning.kind == LineMeaning::kSection) {
      if (header >= 0) break;
      if (EqualsIgnoreCase(meaning.name, section)) header = insertAfter = static_cast<long>(i);
    } else if (header >= 0 && !Trim(lines_[i].text).empty()) {
      insertAfter = static_cast<long>(i);
    }
  }
  if (header >= 0) {
    Line& previous = lines_[static_cast<size_t>(insertAfter)];
    // If that line had no ending because it was the file's last line, it gets one so the new entry
    // does not join it.
    if (previous.end.empty()) previous.end = end;
    lines_.insert(lines_.begin() + insertAfter + 1, Line{entry, end});
    return true;
  }
  // A section that does not exist yet is appended at the end of the file with a new header. An
  // unterminated last line gets an ending first.
  if (!lines_.empty() && lines_.back().end.empty()) lines_.back().end = end;
  lines_.push_back(Line{"[" + std::string(section) + "]", end});
  lines_.push_back(Line{entry, end});
  return true;
}

// std::to_string writes plain decimal, which ReadInteger parses back exactly.
bool IniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  return WriteString(section, key, std::to_string(value));
}

// Booleans are written as 1 or 0, matching ReadBool's nonzero test.
bool IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  return WriteString(section, key, value ? "1" : "0");
}

std::string IniFile::Text() const {
  std::string text;
  for (const Line& line : lines_) {
    text += line.text;
    text += line.end;
  }
  return text;
}

// A file that could not be read, or was judged damaged, is never written, so its contents are not
// replaced by an empty copy. lastError_ is cleared only after a successful write.
bool IniFile::Save() {
  if (!readable_) return false;
  if (!platform::WriteFileAtomically(path_, Text(), 0644, lastError_)) return false;
  lastError_.clear();
  return true;
}

// Each option keeps its default from ServerOptions when its entry is missing or is not an integer.
// An unreadable file reads as empty, so it yields all defaults. TimeValue shares the ReconnectChk
// section with that option's flag.
ServerOptions LoadServerOptions(const std::string& path) {
  std::lock_guard lock(ServerOptionsMutex());
  IniFile ini(path);
  ServerOptions options;
  options.PrinterCount = ini.ReadInteger("PrinterCount", "Count", options.PrinterCount);
  options.Computers = ini.ReadString("SendMsgTo", "Computers", options.Computers);
  options.SendMsgChk = ini.ReadBool("SendMsgChk", kFlagKey, options.SendMsgChk);
  options.ReconnectChk = ini.ReadBool("ReconnectChk", kFlagKey, options.ReconnectChk);
  options.TimeValue = ini.ReadInteger("ReconnectChk", "TimeValue", options.TimeValue);
  options.BeepChk = ini.ReadBool("BeepChk", kFlagKey, options.BeepChk);
  options.ShowChk = ini.ReadBool("ShowChk", kFlagKey, options.ShowChk);
  options.TempChk = ini.ReadBool("TempChk", kFlagKey, options.TempChk);
  options.PauseChk = ini.ReadBool("PauseChk", kFlagKey, options.PauseChk);
  return options;
}

// The current file is loaded first, so unrelated lines, comments and endings survive. The && chain
// stops at the first rejected value, for example Computers containing a newline, and then nothing
// is saved. When includePauseChk is false, the PauseChk entry is left as the file has it.
bool SaveServerOptions(const std::string& path, const ServerOptions& options, bool includePauseChk) {
  std::lock_guard lock(ServerOptionsMutex());
  IniFile ini(path);
  bool ok = ini.WriteInteger("PrinterCount", "Count", options.PrinterCount) &&
            ini.WriteString("SendMsgTo", "Computers", options.Computers) &&
            ini.WriteBool("SendMsgChk", kFlagKey, options.SendMsgChk) &&
            ini.WriteBool("ReconnectChk", kFlagKey, options.ReconnectChk) &&
            ini.WriteInteger("ReconnectChk", "TimeValue", options.TimeValue) &&
            ini.WriteBool("BeepChk", kFlagKey, options.BeepChk) &&
            ini.WriteBool("ShowChk", kFlagKey, options.ShowChk) &&
            ini.WriteBool("TempChk", kFlagKey, options.TempChk) &&
            (!includePauseChk || ini.WriteBool("PauseChk", kFlagKey, options.PauseChk));
  return ok && ini.Save();
}

// The file is renamed, with kDamagedIniSuffix appended, only when Damaged() reports it. Holding
// the options lock keeps a save in this process from rewriting the file between the check and the
// rename. A failed rename returns kMoveFailed with errno's text in error.
IniSetAside SetAsideDamagedIni(const std::string& path, std::string& error) {
  std::lock_guard lock(ServerOptionsMutex());
  if (!IniFile(path).Damaged()) return IniSetAside::kSound;
  const std::string aside = path + std::string(kDamagedIniSuffix);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    error = "cannot rename " + path + " to " + aside + ": " + std::strerror(errno);
    return IniSetAside::kMoveFailed;
  }
  return IniSetAside::kMovedAside;
}

}  // namespace vpas::store
