// Job accounting: one Jobs row per job that left a monitored queue, and the price of a job.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/clock.h"
#include "platform/spooler.h"
#include "server/monitor/job_recorder.h"
#include "server/monitor/job_records.h"
#include "server/store/data_module.h"
#include "shared/money.h"

namespace vpas::engine {

// Threads: meant for the host loop, where sessions hand their jobs over;
// JobsLock makes concurrent calls safe all the same. Locks: JobsLock is held
// while a row is written, and the owner look-up takes OwnerLock under it
// (JobsLock -> OwnerLock); the price look-up runs before JobsLock is taken,
// so it may take the session list's own lock. Nothing raises.
class JobAccounting final : public monitor::JobRecorder {
 public:
  // The price table of the session whose PrinterID equals printerId; nullopt
  // when no session has that printer.
  using SessionPrices = std::function<std::optional<store::PriceTable>(int printerId)>;

  // dLocal and clock stay owned by the caller and must outlive this object.
  JobAccounting(store::TdLocal& dLocal, platform::Clock& clock, SessionPrices sessionPrices);

  // The row from the live record, snapshot strings filling empty ones, priced
  // with the session's table. Without a session for printerId, or when the
  // row cannot be written, the result of the snapshot path instead. An owner
  // or machine look-up that fails leaves its -1 or 0 in the row.
  bool RecordJob(const platform::JobInfo2& live, const monitor::TDBJobInfo2& snapshot, int printerId) override;

  // The row from the snapshot, live strings filling empty ones. Priced with
  // the session's table, or without a session with the prices stored for the
  // printer (its own set, its group's, the default). False when the row could
  // not be written; no row is left then.
  bool RecordJobFromSnapshot(const platform::JobInfo2& live, const monitor::TDBJobInfo2& snapshot,
                             int printerId) override;

  // The row of a job known from the spooler's history: RecordJob's row from
  // its last record, with the moment it left the queue as PrintDateTime.
  bool RecordFinishedJob(const platform::JobInfo2& record, const monitor::TDBJobInfo2& snapshot, int printerId,
                         std::chrono::system_clock::time_point finished) override;

  std::optional<bool> IsAccounted(int printerId, uint32_t jobId, const platform::SystemTime& submitted) override;

  // pages x unit price x copies, the unit price being the Color price of the
  // paper code's format index for colourCode 2, else its Single price. A paper
  // code with no format (0, negative, above 41) costs one unit price of format
  // index 1, whatever the pages and copies. The duplex code never changes the
  // price. Saturates at the ends of the Money range.
  static Money JobPrice(const store::PriceTable& prices, int paperSizeCode, std::int64_t pages, int copies,
                        int colourCode, int duplexCode);

  // Format index 1..41 of a paper size code by the fixed catalogue pairs; 0
  // for a code with no format.
  static int FormatIndexOfPaperCode(int paperSizeCode);

 private:
  // Both expect JobsLock held; printedAt is PrintDateTime (an automation date).
  store::InsertJobResult WriteFromLive(const platform::JobInfo2& live, const monitor::TDBJobInfo2& snapshot,
                                       int printerId, const store::PriceTable& prices, double printedAt);
  store::InsertJobResult WriteFromSnapshot(const platform::JobInfo2& live, const monitor::TDBJobInfo2& snapshot,
                                           int printerId, const store::PriceTable& prices, double printedAt);
  // The prices the data module finds for a printer that has no session.
  store::PriceTable StoredPrices(int printerId);
  std::optional<store::PriceTable> SessionPricesOf(int printerId);

  store::TdLocal& dLocal_;
  platform::Clock& clock_;
  SessionPrices sessionPrices_;
};

}  // namespace vpas::engine
