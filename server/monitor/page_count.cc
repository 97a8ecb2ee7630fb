// Page counts of spool data: streaming scanners for PostScript page comments, PCL commands and form feeds.
#include "server/monitor/page_count.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

namespace vpas::monitor {
namespace {

constexpr char kEsc = 27;
constexpr char kFormFeed = 12;
constexpr uint64_t kMaxCount = std::numeric_limits<int32_t>::max();

// A huge file can hold more commands or form feeds than an int32 counts; the
// count then stays at the largest value instead of wrapping to a negative one.
int32_t ClampCount(uint64_t count) { return static_cast<int32_t>(std::min(count, kMaxCount)); }

// Finds a fixed keyword in a stream fed one byte at a time (Knuth-Morris-Pratt),
// so a keyword that straddles two blocks is found like any other.
class KeywordMatcher {
 public:
  explicit KeywordMatcher(std::string_view keyword) : keyword_(keyword) {
    for (size_t i = 1, k = 0; i < keyword_.size(); ++i) {
      while (k > 0 && keyword_[i] != keyword_[k]) k = fallback_[k - 1];
      if (keyword_[i] == keyword_[k]) ++k;
      fallback_[i] = static_cast<uint8_t>(k);
    }
  }

  // True when `c` completes an occurrence of the keyword.
  bool Step(char c) {
    while (matched_ > 0 && keyword_[matched_] != c) matched_ = fallback_[matched_ - 1];
    if (keyword_[matched_] == c) ++matched_;
    if (matched_ < keyword_.size()) return false;
    matched_ = fallback_[matched_ - 1];
    return true;
  }

  // While nothing is half matched, only the keyword's first byte can start a
  // match: everything before it is skipped with memchr.
  const char* NextCandidate(const char* from, const char* end) const {
    if (matched_ > 0) return from;
    const void* hit = std::memchr(from, keyword_[0], static_cast<size_t>(end - from));
    return hit != nullptr ? static_cast<const char*>(hit) : end;
  }

 private:
  std::string_view keyword_;
  std::array<uint8_t, 16> fallback_{};  // our keywords are shorter
  size_t matched_ = 0;
};

// A run of characters read as a non-negative decimal int32: one or more
// ASCII digits and nothing else (no sign, no blank, no other base).
class DecimalRun {
 public:
  // False once the run can no longer be a decimal int32.
  bool Add(char c) {
    if (bad_) return false;
    if (c < '0' || c > '9') {
      bad_ = true;
      return false;
    }
    value_ = value_ * 10 + static_cast<uint64_t>(c - '0');
    digits_ = true;
    if (value_ > kMaxCount) bad_ = true;
    return !bad_;
  }
  bool Valid() const { return digits_ && !bad_; }
  int32_t Value() const { return static_cast<int32_t>(value_); }

 private:
  uint64_t value_ = 0;
  bool digits_ = false;
  bool bad_ = false;
};

// The PostScript count as a state machine over the byte stream, so no line is
// ever stored and an occurrence of "%%Page: " anywhere in a line of any length
// is read. After the keyword comes the label token; the first blank ends it and
// starts the ordinal token, which the next blank or the line end closes. When
// the line ends before any blank, the label token is the ordinal. The blank
// that ends a keyword also ends the tokens of an earlier occurrence on the same
// line, so at most one label and one ordinal are open at a time (and then they
// read the same bytes). A bad ordinal decides the count (-1), so the scan stops.
class PostScriptPageScanner {
 public:
  // False once the result is decided and the rest of the input cannot change it.
  bool Feed(const char* data, size_t size) {
    const char* p = data;
    const char* const end = data + size;
    while (p < end) {
      if (!labelOpen_ && !ordinalOpen_) {
        p = keyword_.NextCandidate(p, end);
        if (p == end) break;
      }
      const char c = *p++;
      if (c == '\r' || c == '\n') {
        EndLine();
      } else if (c == ' ') {
        if (ordinalOpen_) CloseOrdinal(ordinal_);
        if (labelOpen_) {
          labelOpen_ = false;
          ordinalOpen_ = true;
          ordinal_ = DecimalRun();
        }
      } else {
        if (ordinalOpen_ && !ordinal_.Add(c)) failed_ = true;
        if (labelOpen_) label_.Add(c);
      }
      if (keyword_.Step(c)) {
        labelOpen_ = true;
        label_ = DecimalRun();
      }
      if (failed_) return false;
    }
    return true;
  }

  // The end of the input ends its last line.
  int32_t Finish() {
    EndLine();
    return failed_ ? -1 : highest_;
  }

 private:
  void EndLine() {
    if (ordinalOpen_) CloseOrdinal(ordinal_);
    if (labelOpen_) CloseOrdinal(label_);
    labelOpen_ = ordinalOpen_ = false;
  }

  void CloseOrdinal(const DecimalRun& run) {
    ordinalOpen_ = false;
    if (!run.Valid()) {
      failed_ = true;
      return;
    }
    highest_ = std::max(highest_, run.Value());
  }

  KeywordMatcher keyword_{"%%Page: "};
  bool labelOpen_ = false;
  bool ordinalOpen_ = false;
  DecimalRun label_;
  DecimalRun ordinal_;
  int32_t highest_ = 0;
  bool failed_ = false;
};

// "%%Begin" in some line: line ends cannot fall inside the keyword, so a
// match anywhere in the byte stream is a match inside one line.
class BeginCommentScanner {
 public:
  bool Feed(const char* data, size_t size) {
    const char* p = data;
    const char* const end = data + size;
    while (!found_ && (p = keyword_.NextCandidate(p, end)) < end) found_ = keyword_.Step(*p++);
    return !found_;
  }
  bool Finish() const { return found_; }

 private:
  KeywordMatcher keyword_{"%%Begin"};
  bool found_ = false;
};

// The PCL count. Each ESC is judged by the four bytes after it; an ESC too
// close to the end of a block is kept with the bytes after it (at most three)
// and judged once the next block supplies the rest.
class PclPageScanner {
 public:
  static constexpr size_t kCommandSize = 5;  // ESC and four bytes

  bool Feed(const char* data, size_t size) {
    const char* p = data;
    if (carrySize_ > 0) {
      // the kept bytes and the head of this block, long enough to judge every kept ESC
      std::array<char, 2 * kCommandSize> joined{};
      std::memcpy(joined.data(), carry_.data(), carrySize_);
      const size_t take = std::min(size, kCommandSize - 1);
      std::memcpy(joined.data() + carrySize_, data, take);
      const size_t joinedSize = carrySize_ + take;
      const size_t kept = carrySize_;
      carrySize_ = 0;
      for (size_t i = 0; i < kept; ++i) {
        if (joined[i] != kEsc) continue;
        if (i + kCommandSize > joinedSize) {
          // this block was too short: everything from this ESC on waits for the next one
          carrySize_ = joinedSize - i;
          std::memcpy(carry_.data(), joined.data() + i, carrySize_);
          return true;
        }
        Judge(joined.data() + i);
        if (failed_) return false;
      }
    }
    const char* const end = data + size;
    while (p < end) {
      const void* hit = std::memchr(p, kEsc, static_cast<size_t>(end - p));
      if (hit == nullptr) break;
      p = static_cast<const char*>(hit);
      if (static_cast<size_t>(end - p) < kCommandSize) {
        carrySize_ = static_cast<size_t>(end - p);
        std::memcpy(carry_.data(), p, carrySize_);
        break;
      }
      Judge(p);
      if (failed_) return false;
      ++p;
    }
    return true;
  }

  // A command cut off by the end of the input is no command.
  int32_t Finish() const {
    if (failed_) return -1;
    const uint64_t byCopies = copyCommands_ * static_cast<uint64_t>(copies_);
    return ClampCount(std::max(byCopies, compressionCommands_));
  }

 private:
  void Judge(const char* command) {
    if (command[1] == '&' && command[2] == 'l' && command[4] == 'X') {
      ++copyCommands_;
      const char digit = command[3];
      if (digit == '1') return;
      if (digit < '0' || digit > '9') {
        failed_ = true;
        return;
      }
      copies_ = digit - '0';
    } else if (command[1] == '*' && command[2] == 'b' && command[3] == '0' && command[4] == 'M') {
      ++compressionCommands_;
    }
  }

  std::array<char, kCommandSize - 1> carry_{};
  size_t carrySize_ = 0;
  uint64_t copyCommands_ = 0;
  uint64_t compressionCommands_ = 0;
  int copies_ = 1;
  bool failed_ = false;
};

// Form feeds are sparse in text (one a page), so memchr jumps between them
// faster than a byte-by-byte count.
class FormFeedScanner {
 public:
  bool Feed(const char* data, size_t size) {
    const char* p = data;
    const char* const end = data + size;
    while (p < end) {
      const void* hit = std::memchr(p, kFormFeed, static_cast<size_t>(end - p));
      if (hit == nullptr) break;
      ++count_;
      p = static_cast<const char*>(hit) + 1;
    }
    return true;
  }
  int32_t Finish() const { return ClampCount(count_); }

 private:
  uint64_t count_ = 0;
};

// Closes the descriptor on every way out.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path) {
    // a path with a NUL in it would name another file
    if (path.find('\0') != std::string::npos) return;
    // O_NONBLOCK keeps a FIFO without writer from blocking the open; it is refused below
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  }
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Feeds the file to the scanner block by block until its end or until the
// scanner has its answer; false when the file cannot be opened or read. Only
// regular files are read: a device or a FIFO could stream forever.
template <typename Scanner>
bool StreamFile(const std::string& path, Scanner& scanner) {
  const ReadOnlyFile file(path);
  if (file.fd() < 0) return false;
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  ::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::array<char, kPageCountBlock> block;
  for (;;) {
    const ssize_t got = ::read(file.fd(), block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    if (!scanner.Feed(block.data(), static_cast<size_t>(got))) return true;
  }
}

template <typename Scanner>
int32_t CountFile(const std::string& path) {
  Scanner scanner;
  if (!StreamFile(path, scanner)) return -1;
  return scanner.Finish();
}

template <typename Scanner>
int32_t CountBytes(std::string_view bytes) {
  Scanner scanner;
  scanner.Feed(bytes.data(), bytes.size());
  return scanner.Finish();
}

template <typename Scanner>
int32_t CountPieces(std::string_view bytes, size_t pieceSize) {
  pieceSize = std::max<size_t>(pieceSize, 1);
  Scanner scanner;
  for (size_t at = 0; at < bytes.size(); at += pieceSize)
    if (!scanner.Feed(bytes.data() + at, std::min(pieceSize, bytes.size() - at))) break;
  return scanner.Finish();
}

}  // namespace

int32_t CountSpoolPages(const std::string& path, std::string_view dataType) {
  if (dataType == "RAW") {
    const int32_t postScript = CountPostScriptPages(path);
    if (postScript > 0) return postScript;
    const int32_t pcl = CountPclPages(path);
    if (pcl > 0) return pcl;
    return CountFormFeeds(path);
  }
  if (dataType == "TEXT") return CountFormFeeds(path);
  return -1;
}

int32_t CountPostScriptPages(const std::string& path) { return CountFile<PostScriptPageScanner>(path); }
int32_t CountPclPages(const std::string& path) { return CountFile<PclPageScanner>(path); }
int32_t CountFormFeeds(const std::string& path) { return CountFile<FormFeedScanner>(path); }

bool IsPostScriptFile(const std::string& path) {
  BeginCommentScanner scanner;
  return StreamFile(path, scanner) && scanner.Finish();
}

int32_t CountPostScriptPagesIn(std::string_view bytes) { return CountBytes<PostScriptPageScanner>(bytes); }
int32_t CountPclPagesIn(std::string_view bytes) { return CountBytes<PclPageScanner>(bytes); }
int32_t CountFormFeedsIn(std::string_view bytes) { return CountBytes<FormFeedScanner>(bytes); }

int32_t CountPostScriptPagesIn(std::string_view bytes, size_t pieceSize) {
  return CountPieces<PostScriptPageScanner>(bytes, pieceSize);
}
int32_t CountPclPagesIn(std::string_view bytes, size_t pieceSize) {
  return CountPieces<PclPageScanner>(bytes, pieceSize);
}

}  // namespace vpas::monitor
