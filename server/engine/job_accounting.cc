// Job accounting: the writers of Jobs rows and the pricing of a job by its paper, pages, copies and colour.
#include "server/engine/job_accounting.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <utility>

#include "shared/automation_date.h"

namespace vpas::engine {

namespace {

// The paper size code of format index 1..41 (slot index - 1), the fixed pairs
// of the paper catalogue.
constexpr std::array<int, store::kPaperFormatCount> kPaperCodeOfFormat = {
    1,  5,  9,  24, 25, 26, 2,  3,  4,  6,  7,  8,  10, 11, 12, 13, 14, 15, 16, 17, 18,
    19, 20, 21, 22, 23, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41};

// The reverse table has one slot for each code 0..41, so a valid code indexes it directly.
constexpr int kHighestPaperCode = 41;

// Format index of every code 0..41; 0 where no format has the code.
constexpr std::array<int, kHighestPaperCode + 1> kFormatOfPaperCode = [] {
  // Zero-filled, so code 0 and any code no slot names map to format 0.
  std::array<int, kHighestPaperCode + 1> formats{};
  for (size_t slot = 0; slot < kPaperCodeOfFormat.size(); ++slot) {
    // Inverts the catalogue. For example, slot 2 holds code 9, so formats[9] = 3. If a code
    // appeared twice, the later slot would win.
    formats[static_cast<size_t>(kPaperCodeOfFormat[slot])] = static_cast<int>(slot) + 1;
  }
  return formats;
}();

static_assert(kFormatOfPaperCode[9] == 3, "A4 is format index 3");
static_assert(kFormatOfPaperCode[11] == 14, "A5 is format index 14");
// Counting starts at code 1 because code 0 is meant to have no format.
static_assert(std::count(kFormatOfPaperCode.begin() + 1, kFormatOfPaperCode.end(), 0) == 0,
              "every code 1..41 has a format");

// The live devMode reports colour as this code; the snapshot reports it as the text below.
constexpr int kColourCode = 2;
constexpr const char* kColourText = "Color";

// Returns a reference to one of its arguments. The callers copy it at once into the row.
const std::string& Either(const std::string& primary, const std::string& fallback) {
  return primary.empty() ? fallback : primary;
}

}  // namespace

JobAccounting::JobAccounting(store::TdLocal& dLocal, platform::Clock& clock, SessionPrices sessionPrices)
    : dLocal_(dLocal), clock_(clock), sessionPrices_(std::move(sessionPrices)) {}

int JobAccounting::FormatIndexOfPaperCode(int paperSizeCode) {
  // Bounds check before indexing; for example, -1 or 42 give 0.
  if (paperSizeCode < 0 || paperSizeCode > kHighestPaperCode) return 0;
  return kFormatOfPaperCode[static_cast<size_t>(paperSizeCode)];
}

Money JobAccounting::JobPrice(const store::PriceTable& prices, int paperSizeCode, std::int64_t pages, int copies,
                              int colourCode, int /*duplexCode*/) {
  const int format = FormatIndexOfPaperCode(paperSizeCode);
  // Format 0 reads slot 0, the prices of format index 1.
  const store::PricePair& pair = prices[static_cast<size_t>(std::max(format, 1) - 1)];
  const Money unit = colourCode == kColourCode ? pair.Color : pair.Single;
  // an unknown paper is charged one unit, not by the page
  if (format == 0) return unit;
  return unit * pages * static_cast<std::int64_t>(copies);
}

std::optional<store::PriceTable> JobAccounting::SessionPricesOf(int printerId) {
  // Without a callback, every printer is treated as having no session.
  if (!sessionPrices_) return std::nullopt;
  return sessionPrices_(printerId);
}

store::PriceTable JobAccounting::StoredPrices(int printerId) {
  const std::string name = dLocal_.PrinterNameById(printerId);
  // An unknown printer name passes group -1 to the price load.
  const int groupId = name.empty() ? -1 : dLocal_.PrinterGroupIdOfPrinter(name);
  return dLocal_.LoadSessionPrices(printerId, groupId);
}

bool JobAccounting::RecordJob(const platform::JobInfo2& live, const monitor::TDBJobInfo2& snapshot, int printerId) {
  const std::optional<store::PriceTable> prices = SessionPricesOf(printerId);
  // This is computed even when session prices exist (then it equals them), so the fallback write
  // below always has a table.
  const store::PriceTable fallbackPrices = prices ? *prices : StoredPrices(printerId);
  std::lock_guard lock(dLocal_.JobsLock);
  // One timestamp serves both write attempts.
  const double now = ToAutomationDate(clock_.Now());
  // a job that has its row already is done: the snapshot path would only be refused again
  if (prices && WriteFromLive(live, snapshot, printerId, *prices, now) != store::InsertJobResult::kFailed) return true;
  return WriteFromSnapshot(live, snapshot, printerId, fallbackPrices, now) != store::InsertJobResult::kFailed;
}

bool JobAccounting::RecordJobFromSnapshot(const platform::JobInfo2& live, const monitor::TDBJobInfo2& snapshot,
                                          int printerId) {
  const std::optional<store::PriceTable> prices = SessionPricesOf(printerId);
  const store::PriceTable table = prices ? *prices : StoredPrices(printerId);
  std::lock_guard lock(dLocal_.JobsLock);
  const double now = ToAutomationDate(clock_.Now());
  return WriteFromSnapshot(live, snapshot, printerId, table, now) != store::InsertJobResult::kFailed;
}

bool JobAccounting::RecordFinishedJob(const platform::JobInfo2& record, const monitor::TDBJobInfo2& snapshot,
                                      int printerId, std::chrono::system_clock::time_point finished) {
  const std::optional<store::PriceTable> prices = SessionPricesOf(printerId);
  const store::PriceTable table = prices ? *prices : StoredPrices(printerId);
  std::lock_guard lock(dLocal_.JobsLock);
  // The moment the job left the queue is used instead of the clock.
  return WriteFromLive(record, snapshot, printerId, table, ToAutomationDate(finished)) !=
         store::InsertJobResult::kFailed;
}

std::optional<bool> JobAccounting::IsAccounted(int printerId, uint32_t jobId, const platform::SystemTime& submitted) {
  // Packs the moment the same way both writers fill Submitted, so the look-up can match stored
  // rows.
  return dLocal_.IsJobAccounted(printerId, jobId, monitor::PackedSubmitted(submitted));
}

store::InsertJobResult JobAccounting::WriteFromLive(const platform::JobInfo2& live,
                                                    const monitor::TDBJobInfo2& snapshot, int printerId,
                                                    const store::PriceTable& prices, double printedAt) {
  store::JobRow row;
  row.ID_PrnJob = live.JobId;
  row.Document = Either(live.Document, snapshot.Document);
  // Filled by the owner look-up but not used for the row.
  int groupId = -1;
  row.Owner = dLocal_.FindOrCreateOwner(Either(live.UserName, snapshot.UserName), groupId);
  row.Machine = dLocal_.FindOrCreateMachine(Either(live.MachineName, snapshot.MachineName));
  row.Printer = printerId;
  row.JobSize = live.Size;
  row.PrintDateTime = printedAt;
  // A zero year marks an unset SystemTime, so the snapshot's moment is used instead.
  row.Submitted = monitor::PackedSubmitted(live.Submitted.year != 0 ? live.Submitted : snapshot.Submitted);
  // The larger count wins; for example, 0 total and 3 printed records 3 pages.
  row.PrintPages = std::max(live.TotalPages, live.PagesPrinted);
  // When live settings exist they decide price, copies, paper and colour. Colour is tested by code
  // here and by text in the snapshot branch.
  if (live.devMode) {
    const platform::DevMode& mode = *live.devMode;
    row.Cost = JobPrice(prices, mode.paperSize, row.PrintPages, mode.copies, mode.color, mode.duplex);
    row.Copies = mode.copies;
    row.PaperFormat = mode.paperSize;
    row.Color = mode.color == kColourCode;
  } else {
    row.Cost = JobPrice(prices, snapshot.PaperSize, row.PrintPages, snapshot.Copies, snapshot.Color,
                        snapshot.Duplex);
    row.Copies = snapshot.Copies;
    row.PaperFormat = snapshot.PaperSize;
    row.Color = snapshot.ColorText == kColourText;
  }
  return dLocal_.InsertJob(row);
}

store::InsertJobResult JobAccounting::WriteFromSnapshot(const platform::JobInfo2& live,
                                                        const monitor::TDBJobInfo2& snapshot, int printerId,
                                                        const store::PriceTable& prices, double printedAt) {
  store::JobRow row;
  // The id and size come from the snapshot alone, never filled from the live record.
  row.ID_PrnJob = snapshot.JobId;
  row.Document = Either(snapshot.Document, live.Document);
  int groupId = -1;
  row.Owner = dLocal_.FindOrCreateOwner(Either(snapshot.UserName, live.UserName), groupId);
  row.Machine = dLocal_.FindOrCreateMachine(Either(snapshot.MachineName, live.MachineName));
  row.Printer = printerId;
  row.JobSize = snapshot.Size;
  row.PrintDateTime = printedAt;
  row.Submitted = monitor::PackedSubmitted(snapshot.Submitted.year != 0 ? snapshot.Submitted : live.Submitted);
  row.PrintPages = std::max(snapshot.TotalPages, snapshot.PagesPrinted);
  // Priced only from the snapshot's settings, even when the live record has a devMode.
  row.Cost = JobPrice(prices, snapshot.PaperSize, row.PrintPages, snapshot.Copies, snapshot.Color, snapshot.Duplex);
  row.Copies = snapshot.Copies;
  row.PaperFormat = snapshot.PaperSize;
  row.Color = snapshot.ColorText == kColourText;
  return dLocal_.InsertJob(row);
}

}  // namespace vpas::engine
