// Page counts of spool data: block scanners for PostScript page comments, PCL commands and form feeds, chosen by data type.
#include "server/monitor/page_count.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "server/monitor/pdf_pages.h"
#include "shared/text.h"

namespace vpas::monitor {
namespace {

constexpr char kEsc = 27;
constexpr char kFormFeed = 12;
constexpr uint64_t kMaxCount = std::numeric_limits<int32_t>::max();

// A huge file can hold more commands or form feeds than an int32 counts; the
// count then stays at the largest value instead of wrapping to a negative one.
int32_t ClampCount(uint64_t count) { return static_cast<int32_t>(std::min(count, kMaxCount)); }

// Sixteen bytes handled as one value (GCC and Clang vector extension): one
// SSE2 or NEON register where there is one, plain code elsewhere. A comparison
// gives all ones in the lanes where it holds.
using Lanes = unsigned char __attribute__((vector_size(16)));
constexpr size_t kLanes = sizeof(Lanes);

Lanes Load(const char* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

Lanes Splat(char c) {
  Lanes v{};
  for (size_t k = 0; k < kLanes; ++k) v[k] = static_cast<unsigned char>(c);
  return v;
}

Lanes Equal(Lanes a, Lanes b) { return reinterpret_cast<Lanes>(a == b); }

bool Any(Lanes v) {
  std::array<uint64_t, 2> halves;
  std::memcpy(halves.data(), &v, sizeof v);
  return (halves[0] | halves[1]) != 0;
}

// The stride of the scans below: four vectors, so that their loads and
// comparisons overlap.
constexpr size_t kStride = 4 * kLanes;

// True when one of the kStride bytes from `p` is `lead`. The scans ask this
// and the next question once a stride, where a call would cost as much as the
// answer, so both are always inlined.
[[gnu::always_inline]] inline bool AnyOf(const char* p, Lanes lead) {
  return Any(Equal(Load(p), lead) | Equal(Load(p + kLanes), lead) | Equal(Load(p + 2 * kLanes), lead) |
             Equal(Load(p + 3 * kLanes), lead));
}

// True when one of the kStride positions from `p` holds `lead` with `follow`
// or `orFollow` `gap` bytes after it; reads p[0, kStride + gap).
[[gnu::always_inline]] inline bool AnyPair(const char* p, size_t gap, Lanes lead, Lanes follow, Lanes orFollow) {
  const auto at = [&](size_t k) {
    const Lanes later = Load(p + k + gap);
    return Equal(Load(p + k), lead) & (Equal(later, follow) | Equal(later, orFollow));
  };
  return Any(at(0) | at(kLanes) | at(2 * kLanes) | at(3 * kLanes));
}

// The number of `target` bytes. Four accumulators of byte lanes take a
// stride a round; a lane gains at most one a round, so they are added up
// every 255 rounds, before any lane can wrap.
uint64_t CountByte(const char* p, size_t n, char target) {
  constexpr size_t kRoundsPerSum = 255;
  const Lanes wanted = Splat(target);
  uint64_t total = 0;
  while (n >= kStride) {
    const size_t rounds = std::min(n / kStride, kRoundsPerSum);
    Lanes a{}, b{}, c{}, d{};
    for (size_t r = 0; r < rounds; ++r, p += kStride) {
      a -= Equal(Load(p), wanted);
      b -= Equal(Load(p + kLanes), wanted);
      c -= Equal(Load(p + 2 * kLanes), wanted);
      d -= Equal(Load(p + 3 * kLanes), wanted);
    }
    n -= rounds * kStride;
    for (size_t k = 0; k < kLanes; ++k) total += unsigned{a[k]} + b[k] + c[k] + d[k];
  }
  return total + static_cast<uint64_t>(std::count(p, p + n, target));
}

// Finds a fixed keyword in a stream that arrives in pieces (Knuth-Morris-Pratt),
// so a keyword that straddles two pieces is found like any other.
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

  struct Jump {
    const char* next;
    bool found;
  };

  // While nothing is half matched, an occurrence that lies whole in
  // [from, end) is looked for in place: a stride at a time, and only where
  // the keyword's first and last bytes stand at the right distance is it
  // compared; near the end, memchr jumps from first byte to first byte.
  // Returns the position after the first such occurrence (found), or the
  // first byte the caller must Step because an occurrence may start there and
  // run past `end` (`end` when none can), or `from` while something is half
  // matched.
  Jump Skip(const char* from, const char* end) {
    if (matched_ > 0) return {from, false};
    const size_t size = keyword_.size();
    const Lanes first = Splat(keyword_.front()), last = Splat(keyword_.back());
    const char* p = from;
    for (; static_cast<size_t>(end - p) >= kStride + size - 1; p += kStride) {
      if (!AnyOf(p, first) || !AnyPair(p, size - 1, first, last, last)) continue;
      for (size_t k = 0; k < kStride; ++k)
        if (p[k] == keyword_.front() && std::memcmp(p + k, keyword_.data(), size) == 0) return Found(p + k);
    }
    for (; p < end; ++p) {
      p = static_cast<const char*>(std::memchr(p, keyword_[0], static_cast<size_t>(end - p)));
      if (p == nullptr) break;
      if (static_cast<size_t>(end - p) < keyword_.size()) return {p, false};
      if (std::memcmp(p, keyword_.data(), keyword_.size()) == 0) return Found(p);
    }
    return {end, false};
  }

 private:
  Jump Found(const char* at) {
    // what Step leaves after a whole occurrence, so overlapping ones are still found
    matched_ = fallback_[keyword_.size() - 1];
    return {at + keyword_.size(), true};
  }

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
// Only the bytes of the tokens and of a keyword cut by the end of a piece go
// through the machine one by one; while no token is open, nothing but the
// next keyword can change the state, and the matcher skips to it.
class PostScriptPageScanner {
 public:
  // False once the result is decided and the rest of the input cannot change it.
  bool Feed(const char* data, size_t size) {
    const char* p = data;
    const char* const end = data + size;
    while (p < end) {
      if (!labelOpen_ && !ordinalOpen_) {
        const KeywordMatcher::Jump jump = keyword_.Skip(p, end);
        p = jump.next;
        if (jump.found) {
          OpenLabel();
          continue;
        }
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
      if (keyword_.Step(c)) OpenLabel();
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
  void OpenLabel() {
    labelOpen_ = true;
    label_ = DecimalRun();
  }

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
    while (!found_ && p < end) {
      const KeywordMatcher::Jump jump = keyword_.Skip(p, end);
      p = jump.next;
      found_ = jump.found || (p < end && keyword_.Step(*p++));
    }
    return !found_;
  }
  bool Finish() const { return found_; }

 private:
  KeywordMatcher keyword_{"%%Begin"};
  bool found_ = false;
};

// The PCL count. Each ESC is judged by the four bytes after it; an ESC too
// close to the end of a piece is kept with the bytes after it (at most three)
// and judged once the next piece supplies the rest. Only an ESC whose fourth
// byte after it is 'X' or 'M' can be a command, so a stride without one is
// passed over whole.
class PclPageScanner {
 public:
  static constexpr size_t kCommandSize = 5;  // ESC and four bytes

  bool Feed(const char* data, size_t size) {
    if (carrySize_ > 0) {
      // the kept bytes and the head of this piece, long enough to judge every kept ESC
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
          // this piece was too short: everything from this ESC on waits for the next one
          carrySize_ = joinedSize - i;
          std::memcpy(carry_.data(), joined.data() + i, carrySize_);
          return true;
        }
        Judge(joined.data() + i);
        if (failed_) return false;
      }
    }
    const char* const end = data + size;
    // the positions whose four bytes after them lie in this piece
    const char* const whole = size >= kCommandSize ? end - (kCommandSize - 1) : data;
    if (!JudgeWhole(data, whole)) return false;
    if (whole < end) {
      if (const void* hit = std::memchr(whole, kEsc, static_cast<size_t>(end - whole))) {
        carrySize_ = static_cast<size_t>(end - static_cast<const char*>(hit));
        std::memcpy(carry_.data(), hit, carrySize_);
      }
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
  // Judges every ESC in [p, to), in order; the four bytes after `to` are readable.
  bool JudgeWhole(const char* p, const char* const to) {
    const Lanes esc = Splat(kEsc), copiesEnd = Splat('X'), compressionEnd = Splat('M');
    for (; static_cast<size_t>(to - p) >= kStride; p += kStride) {
      if (!AnyPair(p, kCommandSize - 1, esc, copiesEnd, compressionEnd)) continue;
      for (size_t k = 0; k < kStride; ++k) {
        if (p[k] != kEsc) continue;
        Judge(p + k);
        if (failed_) return false;
      }
    }
    while (p < to) {
      const void* hit = std::memchr(p, kEsc, static_cast<size_t>(to - p));
      if (hit == nullptr) break;
      p = static_cast<const char*>(hit);
      Judge(p);
      if (failed_) return false;
      ++p;
    }
    return true;
  }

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

class FormFeedScanner {
 public:
  bool Feed(const char* data, size_t size) {
    count_ += CountByte(data, size, kFormFeed);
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

// A file smaller than a block gets a buffer of its own size, but no smaller
// than this, so that a file still growing is not read in tiny steps.
constexpr size_t kSmallestBuffer = 64 * 1024;

// Feeds the file to the scanner block by block until its end or until the
// scanner has its answer; false when the file cannot be opened or read. Only
// regular files are read: a device or a FIFO could stream forever.
template <typename Scanner>
bool StreamFile(const std::string& path, size_t blockSize, Scanner& scanner) {
  const ReadOnlyFile file(path);
  if (file.fd() < 0) return false;
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  ::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const auto fileSize = static_cast<uint64_t>(std::max<off_t>(info.st_size, 0));
  const size_t bufferSize =
      std::min<uint64_t>(std::max<size_t>(blockSize, 1), std::max<uint64_t>(fileSize, kSmallestBuffer));
  // without memory for the block the file cannot be read, like any other read failure
  const std::unique_ptr<char[]> block(new (std::nothrow) char[bufferSize]);
  if (block == nullptr) return false;
  for (;;) {
    const ssize_t got = ::read(file.fd(), block.get(), bufferSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    if (!scanner.Feed(block.get(), static_cast<size_t>(got))) return true;
  }
}

template <typename Scanner>
int32_t CountFile(const std::string& path, size_t blockSize) {
  Scanner scanner;
  if (!StreamFile(path, blockSize, scanner)) return -1;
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

enum class SpoolCount { kNone, kRaw, kText, kPostScript, kPdf };

// The spooler's own names are exact; MIME types are case-insensitive and may
// carry parameters ("text/plain;charset=utf-8") that do not change the count.
SpoolCount SpoolCountOf(std::string_view dataType) {
  if (dataType == "RAW") return SpoolCount::kRaw;
  if (dataType == "TEXT") return SpoolCount::kText;
  std::string_view mime = dataType.substr(0, dataType.find(';'));
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
  static constexpr std::pair<std::string_view, SpoolCount> kMimeTypes[] = {
      {"application/pdf", SpoolCount::kPdf},
      {"application/postscript", SpoolCount::kPostScript},
      {"application/vnd.cups-raw", SpoolCount::kRaw},
      {"application/octet-stream", SpoolCount::kRaw},
      {"application/vnd.hp-pcl", SpoolCount::kRaw},
      {"application/pcl", SpoolCount::kRaw},
      {"text/plain", SpoolCount::kText},
  };
  for (const auto& [name, count] : kMimeTypes)
    if (EqualsIgnoreCase(mime, name)) return count;
  return SpoolCount::kNone;
}

}  // namespace

int32_t CountSpoolPages(const std::string& path, std::string_view dataType) {
  switch (SpoolCountOf(dataType)) {
    case SpoolCount::kRaw: {
      const int32_t postScript = CountPostScriptPages(path);
      if (postScript > 0) return postScript;
      const int32_t pcl = CountPclPages(path);
      if (pcl > 0) return pcl;
      return CountFormFeeds(path);
    }
    case SpoolCount::kText:
      return CountFormFeeds(path);
    case SpoolCount::kPostScript:
      return CountPostScriptPages(path);
    case SpoolCount::kPdf:
      return CountPdfPages(path);
    case SpoolCount::kNone:
      break;
  }
  return -1;
}

bool IsCountableDataType(std::string_view dataType) { return SpoolCountOf(dataType) != SpoolCount::kNone; }

int32_t CountPostScriptPages(const std::string& path) { return CountPostScriptPages(path, kPageCountBlock); }
int32_t CountPclPages(const std::string& path) { return CountPclPages(path, kPageCountBlock); }
int32_t CountFormFeeds(const std::string& path) { return CountFormFeeds(path, kPageCountBlock); }
bool IsPostScriptFile(const std::string& path) { return IsPostScriptFile(path, kPageCountBlock); }

int32_t CountPostScriptPages(const std::string& path, size_t blockSize) {
  return CountFile<PostScriptPageScanner>(path, blockSize);
}
int32_t CountPclPages(const std::string& path, size_t blockSize) { return CountFile<PclPageScanner>(path, blockSize); }
int32_t CountFormFeeds(const std::string& path, size_t blockSize) {
  return CountFile<FormFeedScanner>(path, blockSize);
}
bool IsPostScriptFile(const std::string& path, size_t blockSize) {
  BeginCommentScanner scanner;
  return StreamFile(path, blockSize, scanner) && scanner.Finish();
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
