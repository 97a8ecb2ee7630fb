// PDF page counts: qpdf opens the file, a bounded walk vets the page tree, and qpdf lists its pages.
#include "server/monitor/pdf_pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// qpdf 11 warns unless told which PointerHolder behaviour the includer expects; this file uses none
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/Pl_RunLength.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFStreamFilter.hh>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace vpas::monitor {
namespace {

// qpdf reads a file in memory several times faster than through stdio, so
// files up to this size are read whole first; larger ones are read in place.
constexpr uint64_t kWholeFileLimit = uint64_t{64} << 20;
constexpr size_t kFileBuffer = 64 * 1024;

// ---- decoding within a budget ----------------------------------------------------
//
// Counting pages decodes only object and cross-reference streams, but qpdf
// decodes them whole into memory, and a stream flate-compressed twice turns a
// few kilobytes into gigabytes. The expanding filters qpdf would use are
// replaced by ones that charge every decoded byte to the count running on this
// thread and throw once its budget is spent. LZW, which only very old files use
// and never for those streams, is not decoded at all.

struct DecodeBudget {
  uint64_t left;
  bool spent = false;
};

thread_local DecodeBudget* tBudget = nullptr;

// Enough for the object streams of any real file of the size, small enough
// that a hostile one is stopped in a fraction of a second.
uint64_t BudgetFor(uint64_t fileSize) {
  constexpr uint64_t kBase = uint64_t{16} << 20, kMost = uint64_t{1} << 30;
  return std::min(kMost, kBase + std::min(fileSize, kMost) * 16);
}

// The budget for one count, ended on every way out.
class BudgetScope {
 public:
  explicit BudgetScope(uint64_t fileSize) : budget_{BudgetFor(fileSize)} { tBudget = &budget_; }
  ~BudgetScope() { tBudget = nullptr; }
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;
  bool spent() const { return budget_.spent; }

 private:
  DecodeBudget budget_;
};

// Passes bytes on while the running count's budget lasts (any amount without one).
class BudgetGate : public Pipeline {
 public:
  explicit BudgetGate(Pipeline* next) : Pipeline("budget", next) {}
  void write(unsigned char const* data, size_t len) override {
    if (DecodeBudget* budget = tBudget) {
      if (budget->spent || len > budget->left) {
        budget->spent = true;
        throw std::length_error("decoded stream data beyond the page count's budget");
      }
      budget->left -= len;
    }
    getNext()->write(data, len);
  }
  void finish() override { getNext()->finish(); }
};

// Undoes the PNG (10 to 15) and TIFF (2, whole bytes only) predictors that
// cross-reference streams use, row by row.
class Unpredictor : public Pipeline {
 public:
  Unpredictor(Pipeline* next, int predictor, size_t pixelBytes, size_t rowBytes)
      : Pipeline("unpredict", next),
        png_(predictor >= 10),
        pixelBytes_(pixelBytes),
        rowBytes_(rowBytes),
        row_(rowBytes + (png_ ? 1 : 0)),
        previous_(rowBytes) {}

  void write(unsigned char const* data, size_t len) override {
    while (len > 0) {
      const size_t take = std::min(len, row_.size() - filled_);
      std::copy(data, data + take, row_.begin() + static_cast<std::ptrdiff_t>(filled_));
      filled_ += take;
      data += take;
      len -= take;
      if (filled_ == row_.size()) Flush(rowBytes_);
    }
  }

  void finish() override {
    // a short last row is decoded as far as it goes
    const size_t head = png_ ? 1 : 0;
    if (filled_ > head) {
      const size_t have = filled_ - head;
      std::fill(row_.begin() + static_cast<std::ptrdiff_t>(filled_), row_.end(), 0);
      Flush(have);
    }
    getNext()->finish();
  }

 private:
  void Flush(size_t emit) {
    unsigned char* cur = row_.data() + (png_ ? 1 : 0);
    const unsigned char* up = previous_.data();
    const int type = png_ ? row_[0] : 2;
    for (size_t i = 0; i < rowBytes_; ++i) {
      const unsigned left = i >= pixelBytes_ ? cur[i - pixelBytes_] : 0;
      const unsigned above = png_ ? up[i] : 0;
      const unsigned corner = i >= pixelBytes_ && png_ ? up[i - pixelBytes_] : 0;
      unsigned add = 0;
      switch (png_ ? type : 1) {
        case 0: break;
        case 1: add = left; break;
        case 2: add = above; break;
        case 3: add = (left + above) / 2; break;
        case 4: {
          const int p = static_cast<int>(left + above) - static_cast<int>(corner);
          const int pa = std::abs(p - static_cast<int>(left)), pb = std::abs(p - static_cast<int>(above)),
                    pc = std::abs(p - static_cast<int>(corner));
          add = pa <= pb && pa <= pc ? left : (pb <= pc ? above : corner);
          break;
        }
        default: throw std::runtime_error("unknown PNG predictor row type");
      }
      cur[i] = static_cast<unsigned char>(cur[i] + add);
    }
    getNext()->write(cur, emit);
    std::copy(cur, cur + rowBytes_, previous_.begin());
    filled_ = 0;
  }

  bool png_;
  size_t pixelBytes_;
  size_t rowBytes_;
  std::vector<unsigned char> row_;
  std::vector<unsigned char> previous_;
  size_t filled_ = 0;
};

int IntOr(QPDFObjectHandle dict, const char* key, int fallback) {
  QPDFObjectHandle value = dict.getKey(key);
  return value.isInteger() ? value.getIntValueAsInt() : fallback;
}

class BudgetedFlate : public QPDFStreamFilter {
 public:
  bool setDecodeParms(QPDFObjectHandle parms) override {
    if (!parms.isDictionary()) return parms.isNull();
    predictor_ = IntOr(parms, "/Predictor", 1);
    const int colors = IntOr(parms, "/Colors", 1), bits = IntOr(parms, "/BitsPerComponent", 8),
              columns = IntOr(parms, "/Columns", 1);
    if (predictor_ == 1) return true;
    if (predictor_ != 2 && (predictor_ < 10 || predictor_ > 15)) return false;
    // a row of more than a megabyte is no cross-reference stream
    if (colors < 1 || colors > 32 || columns < 1 || columns > (1 << 20)) return false;
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) return false;
    if (predictor_ == 2 && bits != 8) return false;
    const uint64_t rowBits =
        uint64_t{static_cast<unsigned>(colors)} * static_cast<unsigned>(bits) * static_cast<unsigned>(columns);
    rowBytes_ = static_cast<size_t>((rowBits + 7) / 8);
    pixelBytes_ = std::max<size_t>(1, (static_cast<size_t>(colors) * static_cast<size_t>(bits) + 7) / 8);
    return rowBytes_ <= (size_t{1} << 20);
  }

  Pipeline* getDecodePipeline(Pipeline* next) override {
    if (predictor_ != 1) {
      unpredictor_ = std::make_unique<Unpredictor>(next, predictor_, pixelBytes_, rowBytes_);
      next = unpredictor_.get();
    }
    gate_ = std::make_unique<BudgetGate>(next);
    flate_ = std::make_unique<Pl_Flate>("inflate", gate_.get(), Pl_Flate::a_inflate);
    return flate_.get();
  }

 private:
  int predictor_ = 1;
  size_t pixelBytes_ = 1;
  size_t rowBytes_ = 0;
  std::unique_ptr<Unpredictor> unpredictor_;
  std::unique_ptr<BudgetGate> gate_;
  std::unique_ptr<Pl_Flate> flate_;
};

class BudgetedRunLength : public QPDFStreamFilter {
 public:
  Pipeline* getDecodePipeline(Pipeline* next) override {
    gate_ = std::make_unique<BudgetGate>(next);
    runLength_ = std::make_unique<Pl_RunLength>("run length", gate_.get(), Pl_RunLength::a_decode);
    return runLength_.get();
  }
  bool isSpecializedCompression() override { return true; }

 private:
  std::unique_ptr<BudgetGate> gate_;
  std::unique_ptr<Pl_RunLength> runLength_;
};

// The filter for LZW: no pipeline, so qpdf treats such a stream as one it cannot decode.
class UndecodedLzw : public QPDFStreamFilter {
 public:
  bool setDecodeParms(QPDFObjectHandle) override { return false; }
  Pipeline* getDecodePipeline(Pipeline*) override { return nullptr; }
};

// qpdf keeps its filters in one table for the process; they are replaced
// once, before the first document is opened.
void UseBudgetedFilters() {
  static std::once_flag once;
  std::call_once(once, [] {
    QPDF::registerStreamFilter("/FlateDecode", [] { return std::make_shared<BudgetedFlate>(); });
    QPDF::registerStreamFilter("/RunLengthDecode", [] { return std::make_shared<BudgetedRunLength>(); });
    QPDF::registerStreamFilter("/LZWDecode", [] { return std::make_shared<UndecodedLzw>(); });
  });
}

// ---- the page tree ---------------------------------------------------------------

// Real page trees are balanced and a few levels deep; a deeper one is hostile,
// and qpdf's own walk recurses once per level.
constexpr size_t kMaxTreeDepth = 256;

// Walks the page tree the way qpdf's page listing does (a kid with /Kids is a
// node, any other kid a page), without recursion. False when a node is met
// twice (a loop, or one node under two parents, which qpdf refuses as well),
// when the tree is deeper than kMaxTreeDepth, or when there is no tree.
bool PageTreeIsSound(QPDF& pdf) {
  QPDFObjectHandle root = pdf.getRoot().getKey("/Pages");
  if (!root.isDictionary()) return false;
  std::set<QPDFObjGen> nodes;
  std::vector<std::pair<QPDFObjectHandle, size_t>> pending{{root, 1}};
  while (!pending.empty()) {
    auto [node, depth] = std::move(pending.back());
    pending.pop_back();
    if (depth > kMaxTreeDepth) return false;
    // a direct node has no identity of its own, but cannot be reached twice either
    if (node.isIndirect() && !nodes.insert(node.getObjGen()).second) return false;
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (!kids.isArray()) continue;
    const int count = kids.getArrayNItems();
    for (int i = 0; i < count; ++i) {
      QPDFObjectHandle kid = kids.getArrayItem(i);
      if (kid.isDictionary() && kid.hasKey("/Kids")) pending.emplace_back(std::move(kid), depth + 1);
    }
  }
  return true;
}

int32_t CountOpened(QPDF& pdf) {
  if (!PageTreeIsSound(pdf)) return -1;
  const size_t pages = QPDFPageDocumentHelper(pdf).getAllPages().size();
  return static_cast<int32_t>(std::min<size_t>(pages, std::numeric_limits<int32_t>::max()));
}

// Runs `open` on a fresh QPDF and counts what it opened; every failure is -1,
// and so is a count that ran out of decoding budget (qpdf may have skipped
// the stream it could not decode and counted too few pages).
template <typename Open>
int32_t Count(uint64_t fileSize, Open&& open) noexcept {
  try {
    UseBudgetedFilters();
    const BudgetScope budget(fileSize);
    int32_t pages = -1;
    {
      QPDF pdf;
      pdf.setSuppressWarnings(true);
      open(pdf);
      pages = CountOpened(pdf);
    }
    return budget.spent() ? -1 : pages;
  } catch (const std::exception&) {
    return -1;
  } catch (...) {
    return -1;
  }
}

// Reads up to `size` bytes (the size the file had when opened); false on a read error.
bool ReadWhole(int fd, size_t size, std::string& bytes) {
  bytes.resize(size);
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, bytes.data() + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  bytes.resize(done);
  return true;
}

}  // namespace

int32_t CountPdfPages(const std::string& path) {
  // a path with a NUL in it would name another file
  if (path.empty() || path.find('\0') != std::string::npos) return -1;
  // O_NONBLOCK keeps a FIFO without writer from blocking the open; only regular files are read
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
    ::close(fd);
    return -1;
  }
  if (static_cast<uint64_t>(info.st_size) <= kWholeFileLimit) {
    int32_t pages = -1;
    try {
      std::string bytes;
      if (ReadWhole(fd, static_cast<size_t>(info.st_size), bytes)) pages = CountPdfPagesIn(bytes);
    } catch (const std::bad_alloc&) {
      // without memory for the copy the file cannot be read, like any other read failure
    }
    ::close(fd);
    return pages;
  }
  std::FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    ::close(fd);
    return -1;
  }
  // qpdf seeks before nearly every read; a buffer larger than stdio's default
  // keeps most of those seeks inside it instead of costing a read each
  std::setvbuf(file, nullptr, _IOFBF, kFileBuffer);
  // the QPDF object owns the stream once it is handed over and closes it when it goes
  const int32_t pages = Count(static_cast<uint64_t>(info.st_size), [&](QPDF& pdf) {
    pdf.processFile(path.c_str(), std::exchange(file, nullptr), true);
  });
  if (file != nullptr) std::fclose(file);
  return pages;
}

int32_t CountPdfPagesIn(std::string_view bytes) {
  if (bytes.empty()) return -1;
  return Count(bytes.size(), [&](QPDF& pdf) { pdf.processMemoryFile("spool data", bytes.data(), bytes.size()); });
}

}  // namespace vpas::monitor
