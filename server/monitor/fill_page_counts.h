// FillMissingPageCounts: page counts read from the spool files of queued jobs the spooler reports without pages.
#pragma once

#include <cstdint>
#include <mutex>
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

// For every live job with no pages that is no longer spooling: the snapshot's
// larger page count, or for RAW and TEXT jobs the count of its spool file
// (0 becomes 1), read while the job is held. A count that fails writes event 19
// (severity 2) and leaves the job at 0 pages; with `failed`, such a job is not
// counted again. Runs on the host loop; the session's thread waits for it meanwhile.
void FillMissingPageCounts(AnalysePrn& session, store::TdLocal& dLocal, FailedPageCounts* failed = nullptr);

}  // namespace vpas::monitor
