// The job records of a printer session: the snapshot record TDBJobInfo2 and the 1024-slot tables.
#pragma once

#include <array>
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

// Tables addressed by slot 1..kMaxJobSlots, as the console and the dispatcher number them.
template <typename Record>
class SlotTable {
 public:
  Record& operator[](int slot) { return slots_[static_cast<size_t>(slot - 1)]; }
  const Record& operator[](int slot) const { return slots_[static_cast<size_t>(slot - 1)]; }
  static bool Valid(int slot) { return slot >= 1 && slot <= kMaxJobSlots; }

 private:
  std::array<Record, kMaxJobSlots> slots_{};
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
