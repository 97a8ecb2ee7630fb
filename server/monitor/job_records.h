// The job records of a printer session: the snapshot record TDBJobInfo2 and the 1024-slot tables.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/compact_job.h"
#include "platform/spooler.h"
#include "server/monitor/job_id_map.h"

namespace vpas::monitor {

inline constexpr int kMaxJobSlots = 1024;

// Slot markers (SpoolName of a snapshot slot).
inline constexpr const char* kSpoolByJobNumber = "*";  // no spool file name known: found by job number
inline constexpr const char* kSpoolAccounted = "#";    // handed to accounting; removed by the next compaction
// The seen-in-this-round mark a live record's Datatype carries.
inline constexpr const char* kCheckedMark = "Checked";

// The numbers of a snapshot record, first and packed.
struct SnapshotNumbers {
  uint32_t JobId = 0;
  uint32_t TotalPages = 0;
  uint32_t Size = 0;
  uint32_t PagesPrinted = 0;
  platform::SystemTime Submitted;
  int16_t PaperSize = 0;
  int16_t Copies = 1;      // 1 when the job has no DEVMODE
  int16_t StatusWord = 0;  // low 16 bits of Status
  int16_t Duplex = 1;
  int16_t Color = 1;
};

// The snapshot of one queued job, taken while it is in the queue. A session
// keeps one for each of up to 1,024 queued jobs, so it holds only what its
// readers use: no printer or paper name (the session and PaperSize give those).
struct TDBJobInfo2 : SnapshotNumbers {
  std::string MachineName;
  std::string UserName;
  std::string Document;
  std::string Datatype;
  std::string ColorText;  // "Color", "B&W", or "N/A" without DEVMODE
  std::string SpoolName = kSpoolByJobNumber;  // the slot marker
};

// How a session keeps a snapshot record in its table: the numbers as they
// are, the texts packed into one block. Made from a TDBJobInfo2 and expanded
// back into one whole.
class SnapshotRecord : public SnapshotNumbers {
 public:
  SnapshotRecord() : SnapshotRecord(TDBJobInfo2{}) {}
  SnapshotRecord(const TDBJobInfo2& record);  // NOLINT(google-explicit-constructor): a table slot takes a record
  TDBJobInfo2 Expand() const;

  std::string_view MachineName() const { return texts_.Get(kMachineName); }
  std::string_view UserName() const { return texts_.Get(kUserName); }
  std::string_view Document() const { return texts_.Get(kDocument); }
  std::string_view Datatype() const { return texts_.Get(kDatatype); }
  std::string_view ColorText() const { return texts_.Get(kColorText); }
  std::string_view SpoolName() const { return texts_.Get(kSpoolName); }
  void SetDatatype(std::string_view text) { texts_.Set(kDatatype, text); }
  void SetSpoolName(std::string_view marker) { texts_.Set(kSpoolName, marker); }

 private:
  enum : size_t { kMachineName, kUserName, kDocument, kDatatype, kColorText, kSpoolName, kTexts };
  platform::PackedTexts<kTexts> texts_;
};

// Tables addressed by slot 1..kMaxJobSlots, as the console and the dispatcher
// number them. A slot is made when it is first written, so an idle queue's
// tables hold a few records instead of 1,024; a slot not made yet reads as the
// fill record, which it becomes when made. Records never move: a reference
// to a slot stays valid while later slots are made.
template <typename Record>
class SlotTable {
 public:
  SlotTable() = default;
  SlotTable(const SlotTable& other) : made_(other.made_), fill_(other.fill_) {
    for (size_t block = 0; block < other.blocks_.size(); ++block) {
      blocks_.push_back(std::make_unique<Record[]>(BlockSize(block)));
      std::copy_n(other.blocks_[block].get(), BlockSize(block), blocks_[block].get());
    }
  }
  SlotTable& operator=(const SlotTable& other) {
    if (this != &other) *this = SlotTable(other);
    return *this;
  }
  SlotTable(SlotTable&& other) noexcept
      : blocks_(std::move(other.blocks_)), made_(std::exchange(other.made_, 0)), fill_(std::move(other.fill_)) {}
  SlotTable& operator=(SlotTable&& other) noexcept {
    blocks_ = std::move(other.blocks_);
    made_ = std::exchange(other.made_, 0);
    fill_ = std::move(other.fill_);
    return *this;
  }

  Record& operator[](int slot) {
    while (made_ < slot) {
      const auto [block, offset] = Place(made_);
      // a block made by a call whose copy of the fill then failed is used again
      if (blocks_.size() <= block) blocks_.push_back(std::make_unique<Record[]>(BlockSize(block)));
      blocks_[block][offset] = fill_;
      ++made_;
    }
    return At(slot);
  }
  const Record& operator[](int slot) const { return slot <= made_ ? At(slot) : fill_; }
  static bool Valid(int slot) { return slot >= 1 && slot <= kMaxJobSlots; }
  // The slots made so far (1..Made()).
  int Made() const { return made_; }
  const Record& Fill() const { return fill_; }
  void SetFill(Record fill) { fill_ = std::move(fill); }

 private:
  // Records live in blocks of 4, 8 and 16, then of 32: a full table wastes no
  // allocation header or padding per record (a std::deque gives a record of
  // 300 to 500 bytes a 512-byte node of its own), and an idle one stays small.
  static constexpr size_t kFirstBlock = 4;
  static constexpr size_t kGrowingBlocks = 3;
  static constexpr size_t kLastBlock = kFirstBlock << kGrowingBlocks;
  static constexpr size_t kGrowingSlots = kLastBlock - kFirstBlock;  // 4 + 8 + 16
  static size_t BlockSize(size_t block) {
    return block < kGrowingBlocks ? kFirstBlock << block : kLastBlock;
  }
  static std::pair<size_t, size_t> Place(int index) {
    const auto i = static_cast<size_t>(index);
    if (i >= kGrowingSlots) {
      return {kGrowingBlocks + (i - kGrowingSlots) / kLastBlock, (i - kGrowingSlots) % kLastBlock};
    }
    const size_t block = static_cast<size_t>(std::bit_width(i / kFirstBlock + 1)) - 1;
    return {block, i - kFirstBlock * ((size_t{1} << block) - 1)};
  }
  const Record& At(int slot) const {
    const auto [block, offset] = Place(slot - 1);
    return blocks_[block][offset];
  }
  Record& At(int slot) {
    const auto [block, offset] = Place(slot - 1);
    return blocks_[block][offset];
  }

  std::vector<std::unique_ptr<Record[]>> blocks_;
  int made_ = 0;
  Record fill_{};
};

// The submission moment as one number, YYYYMMDDhhmmssmmm: the form in which
// the exactly-once record keeps it.
inline int64_t PackedSubmitted(const platform::SystemTime& t) {
  return ((((int64_t{t.year} * 100 + t.month) * 100 + t.day) * 100 + t.hour) * 100 + t.minute) * 100000 +
         int64_t{t.second} * 1000 + t.milliseconds;
}

// The dispatcher's markers of a session's jobs, by job id. Most are "*" (the
// job's spool file bears its number) and are kept as a set; file names take
// a node each.
class JobMarkers {
 public:
  // The job's marker; null when it has none.
  const std::string* find(uint32_t id) const {
    static const std::string byNumber = kSpoolByJobNumber;
    if (byNumber_.contains(id)) return &byNumber;
    auto named = named_.find(id);
    return named == named_.end() ? nullptr : &named->second;
  }
  bool contains(uint32_t id) const { return find(id) != nullptr; }
  size_t size() const { return byNumber_.size() + named_.size(); }
  // Adds the marker unless the job has one.
  void insert(uint32_t id, const std::string& marker) {
    if (!contains(id)) assign(id, marker);
  }
  // Sets a non-empty marker.
  void assign(uint32_t id, const std::string& marker) {
    if (marker == kSpoolByJobNumber) {
      named_.erase(id);
      byNumber_.insert(id);
    } else {
      byNumber_.erase(id);
      named_[id] = marker;
    }
  }
  bool erase(uint32_t id) {
    const bool byNumber = byNumber_.erase(id);
    return named_.erase(id) != 0 || byNumber;
  }
  void clear() {
    byNumber_.clear();
    named_.clear();
  }

 private:
  JobIdSet byNumber_;
  std::unordered_map<uint32_t, std::string> named_;
};

// The data types of a session's jobs, by job id. A queue's jobs have few
// distinct ones, so each job keeps the place of its name in a list.
class JobDataTypes {
 public:
  // Jobs accounted long ago are forgotten with every other job past this
  // bound; the list of names is as long, so no job loses its type to it.
  static constexpr size_t kJobsKept = 4 * static_cast<size_t>(kMaxJobSlots);
  static constexpr size_t kNamesKept = kJobsKept;
  const std::string* find(uint32_t id) const {
    const uint16_t* place = places_.find(id);
    return place == nullptr ? nullptr : &names_[*place];
  }
  size_t size() const { return places_.size(); }
  // Adds the entry or replaces its name. A full table starts again; a full
  // list of names first drops those no job uses any more, and should every
  // one be in use, it starts again too.
  void assign(uint32_t id, const std::string& name);
  void clear() {
    places_.clear();
    names_.clear();
  }

 private:
  JobIdMap<uint16_t> places_;
  std::vector<std::string> names_;
};

using TOldJobs = SlotTable<SnapshotRecord>;
using TLiveJobs = SlotTable<platform::CompactJob>;

}  // namespace vpas::monitor
