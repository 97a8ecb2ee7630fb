// The job records of a printer session: the snapshot record TDBJobInfo2 and the 1024-slot tables.
#pragma once

#include <array>
#include <deque>
#include <utility>
#include <cstdint>
#include <string>

#include "platform/spooler.h"

namespace vpas::monitor {

inline constexpr int kMaxJobSlots = 1024;

// Slot markers (SpoolName of a snapshot slot).
inline constexpr const char* kSpoolByJobNumber = "*";  // no spool file name known: found by job number
inline constexpr const char* kSpoolAccounted = "#";    // handed to accounting; removed by the next compaction
// The seen-in-this-round mark a live record's Datatype carries.
inline constexpr const char* kCheckedMark = "Checked";

// The snapshot of one queued job, taken while it is in the queue.
struct TDBJobInfo2 {
  uint32_t JobId = 0;
  std::string PrinterName;
  std::string MachineName;
  std::string UserName;
  std::string Document;
  std::string Datatype;
  platform::SystemTime Submitted;
  uint32_t TotalPages = 0;
  uint32_t Size = 0;
  uint32_t PagesPrinted = 0;
  int16_t PaperSize = 0;
  int16_t Copies = 1;      // 1 when the job has no DEVMODE
  int16_t StatusWord = 0;  // low 16 bits of Status
  std::string ColorText;   // "Color", "B&W", or "N/A" without DEVMODE
  std::string PaperName;   // PaperFormatName(PaperSize), "N/A" without DEVMODE
  int16_t Duplex = 1;
  int16_t Color = 1;
  std::string SpoolName = kSpoolByJobNumber;  // the slot marker
};

// Tables addressed by slot 1..kMaxJobSlots, as the console and the dispatcher
// number them. A slot is made when it is first written, so an idle queue's
// tables hold a few records instead of 1,024; a slot not made yet reads as the
// fill record, which it becomes when made. Records never move: a reference
// to a slot stays valid while later slots are made.
template <typename Record>
class SlotTable {
 public:
  Record& operator[](int slot) {
    while (slots_.size() < static_cast<size_t>(slot)) slots_.push_back(fill_);
    return slots_[static_cast<size_t>(slot - 1)];
  }
  const Record& operator[](int slot) const {
    return static_cast<size_t>(slot) <= slots_.size() ? slots_[static_cast<size_t>(slot - 1)] : fill_;
  }
  static bool Valid(int slot) { return slot >= 1 && slot <= kMaxJobSlots; }
  // The slots made so far (1..Made()).
  int Made() const { return static_cast<int>(slots_.size()); }
  const Record& Fill() const { return fill_; }
  void SetFill(Record fill) { fill_ = std::move(fill); }

 private:
  std::deque<Record> slots_;
  Record fill_{};
};

// The submission moment as one number, YYYYMMDDhhmmssmmm: the form in which
// the exactly-once record keeps it.
inline int64_t PackedSubmitted(const platform::SystemTime& t) {
  return ((((int64_t{t.year} * 100 + t.month) * 100 + t.day) * 100 + t.hour) * 100 + t.minute) * 100000 +
         int64_t{t.second} * 1000 + t.milliseconds;
}

using TOldJobs = SlotTable<TDBJobInfo2>;
using TLiveJobs = SlotTable<platform::JobInfo2>;

}  // namespace vpas::monitor
