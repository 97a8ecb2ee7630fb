// FillMissingPageCounts: page counts read from the spool files of queued jobs the spooler reports without pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "server/monitor/analyse_prn.h"
#include "server/store/data_module.h"

namespace vpas::monitor {

// The spool file of a job: the session's spool directory and the marker when
// the marker is a pooled name (it holds "FP", any case), else the job-number
// name.
std::string SpoolFilePathOf(const std::string& spoolDir, const std::string& marker, uint32_t jobId);

// The jobs whose spool file could not be counted, so that each is reported
// once: a retry in every round would hold and release the job each time, and
// every hold starts the next round.
class FailedPageCounts {
 public:
  // True when the job was not in the memory yet (it is now).
  bool Remember(const AnalysePrn* session, uint32_t jobId);
  bool Contains(const AnalysePrn* session, uint32_t jobId) const;

 private:
  static constexpr size_t kLimit = 4096;  // forgotten all at once beyond this
  mutable std::mutex mutex_;
  std::set<std::pair<const AnalysePrn*, uint32_t>> jobs_;  // guarded by mutex_
};

// The jobs held while their pooled spool file is still being paired: a job
// whose pages can only be counted from its own file must not print and leave
// before the count. A hold ends when the job was counted (or its count
// failed) and after kLimit at the latest, when the job is let go with a log
// line; the dispatcher gives up on a pairing before that.
class PendingCountHolds {
 public:
  using Log = std::function<void(const std::string&)>;
  static constexpr std::chrono::seconds kLimit{15};
  explicit PendingCountHolds(Log log = {}) : log_(std::move(log)) {}
  // When the job's hold began; nullopt when it has none.
  std::optional<std::chrono::steady_clock::time_point> Since(const AnalysePrn* session, uint32_t jobId) const;
  void Begin(const AnalysePrn* session, uint32_t jobId, std::chrono::steady_clock::time_point now);
  // True when the job had a hold (it has none now).
  bool End(const AnalysePrn* session, uint32_t jobId);
  void Write(const std::string& line) const {
    if (log_) log_(line);
  }

 private:
  static constexpr size_t kKept = 4096;  // forgotten all at once beyond this (cancelled jobs)
  const Log log_;
  mutable std::mutex mutex_;
  std::map<std::pair<const AnalysePrn*, uint32_t>, std::chrono::steady_clock::time_point> holds_;  // guarded by mutex_
};

// For every live job with no pages that is no longer spooling: the snapshot's
// larger page count, or for RAW and TEXT jobs the count of its spool file
// (0 becomes 1), read while the job is held. A count that fails writes event 19
// (severity 2) and leaves the job at 0 pages; with `failed`, such a job is not
// counted again. Runs on the host loop; the session's thread waits for it meanwhile.
// With `holds`, a RAW or TEXT job still waiting for its pooled file to be
// paired is held meanwhile (PendingCountHolds).
void FillMissingPageCounts(AnalysePrn& session, store::TdLocal& dLocal, FailedPageCounts* failed = nullptr,
                           PendingCountHolds* holds = nullptr);

}  // namespace vpas::monitor
