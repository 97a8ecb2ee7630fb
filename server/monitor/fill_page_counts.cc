// FillMissingPageCounts over the session's live and snapshot tables.
#include "server/monitor/fill_page_counts.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/shd_file.h"
#include "server/monitor/page_count.h"
#include "server/store/event_codes.h"
#include "shared/date_time_text.h"
#include "shared/text.h"

namespace vpas::monitor {

namespace {

using platform::JobInfo2;

struct Candidate {
  int slot = 0;
  uint32_t jobId = 0;
  std::string datatype;
  std::string marker;
  uint32_t snapshotPages = 0;
};

}  // namespace

bool FailedPageCounts::Remember(const AnalysePrn* session, uint32_t jobId) {
  std::lock_guard lock(mutex_);
  if (jobs_.size() >= kLimit) jobs_.clear();
  return jobs_.emplace(session, jobId).second;
}

bool FailedPageCounts::Contains(const AnalysePrn* session, uint32_t jobId) const {
  std::lock_guard lock(mutex_);
  return jobs_.count({session, jobId}) != 0;
}

std::optional<std::chrono::steady_clock::time_point> PendingCountHolds::Since(const AnalysePrn* session,
                                                                              uint32_t jobId) const {
  std::lock_guard lock(mutex_);
  auto it = holds_.find({session, jobId});
  if (it == holds_.end()) return std::nullopt;
  return it->second;
}

void PendingCountHolds::Begin(const AnalysePrn* session, uint32_t jobId, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (holds_.size() >= kKept) holds_.clear();
  holds_.emplace(std::make_pair(session, jobId), now);
}

bool PendingCountHolds::End(const AnalysePrn* session, uint32_t jobId) {
  std::lock_guard lock(mutex_);
  return holds_.erase({session, jobId}) != 0;
}

std::string SpoolFilePathOf(const std::string& spoolDir, const std::string& marker, uint32_t jobId) {
  const std::string name = ContainsIgnoreCase(marker, "FP") ? marker : platform::JobSpoolFileName(jobId);
  if (spoolDir.empty() || spoolDir.back() == '/') return spoolDir + name;
  return spoolDir + "/" + name;
}

void FillMissingPageCounts(AnalysePrn& session, store::TdLocal& dLocal, FailedPageCounts* failed,
                           PendingCountHolds* holds) {
  std::vector<Candidate> candidates;
  const int live = session.GetLiveCount();
  for (int slot = 1; slot <= live; ++slot) {
    const std::optional<JobInfo2> job = session.LiveJob(slot);
    if (!job || job->TotalPages != 0 || job->PagesPrinted != 0 || (job->Status & platform::kJobSpooling) != 0) continue;
    Candidate candidate{slot, job->JobId, job->Datatype, session.SpoolNameOfJob(slot), 0};
    for (int old = 1; old <= live; ++old) {
      const std::optional<TDBJobInfo2> snapshot = session.OldJob(old);
      if (snapshot && snapshot->JobId == job->JobId) {
        candidate.snapshotPages = snapshot->TotalPages;
        break;
      }
    }
    candidates.push_back(std::move(candidate));
  }

  const std::string spoolDir = session.GetSpoolDir();
  for (Candidate& candidate : candidates) {
    uint32_t pages = 0;
    if (candidate.snapshotPages > 0) {
      pages = candidate.snapshotPages;
    } else {
      // The live record's data type may hold the round's "Checked" mark, and its
      // status may be older than a hold the quota check just put on: both are read
      // again from the spooler, so a countable job is still counted and a job held by
      // someone else is not released by the count.
      JobInfo2 current;
      bool known = false;
      bool holdWhileCounting = true;
      session.WithPrinter([&](platform::PrinterHandle& printer) {
        known = printer.GetJob(candidate.jobId, current);
        holdWhileCounting = printer.HoldJobWhileCounting();
      });
      std::string datatype = candidate.datatype;
      if (known && datatype == kCheckedMark) datatype = current.Datatype;
      if (!IsCountableDataType(datatype)) continue;
      // An empty marker while a watcher serves the session: the dispatcher is
      // still pairing the job with its file (a pooled name is not known yet),
      // and a later round counts it once the marker names the file or says "*".
      if (candidate.marker.empty() && session.WatcherIndex != -1) {
        if (holds == nullptr) continue;
        const auto now = std::chrono::steady_clock::now();
        const auto since = holds->Since(&session, candidate.jobId);
        if (!since) {
          // a job someone else holds stays theirs to release
          const bool heldAlready = known && (current.Status & platform::kJobPaused) != 0;
          if (!heldAlready && holdWhileCounting && session.PauseJob(candidate.jobId)) {
            holds->Begin(&session, candidate.jobId, now);
          }
        } else if (now - *since >= PendingCountHolds::kLimit) {
          holds->End(&session, candidate.jobId);
          session.ResumeJob(candidate.jobId);
          holds->Write(session.PrinterName + " - job " + std::to_string(candidate.jobId) +
                       " waited 15 s for its spool file to be found; released without a page count - " +
                       DateTimeText(std::chrono::system_clock::now()));
        }
        continue;
      }
      // the job the pairing kept waiting is counted now: the count's own hold and release do the rest
      const bool heldForPairing = holds != nullptr && holds->End(&session, candidate.jobId);
      if (heldForPairing && known) current.Status &= ~uint32_t{platform::kJobPaused};
      if (failed && failed->Contains(&session, candidate.jobId)) {
        if (heldForPairing) session.ResumeJob(candidate.jobId);
        continue;
      }
      // A missing file fails without holding the job: the hold and release are
      // job changes themselves, and the rounds they cause would retry at once.
      const std::string path = SpoolFilePathOf(spoolDir, candidate.marker, candidate.jobId);
      std::error_code ec;
      int32_t counted = -1;
      if (std::filesystem::is_regular_file(path, ec)) {
        const bool hold = holdWhileCounting && !(known && (current.Status & platform::kJobPaused) != 0);
        if (hold) session.PauseJob(candidate.jobId);
        counted = CountSpoolPages(path, datatype);
        if (hold) session.ResumeJob(candidate.jobId);
      }
      if (counted < 0) {
        if (heldForPairing) session.ResumeJob(candidate.jobId);
        if (failed) failed->Remember(&session, candidate.jobId);
        dLocal.WriteSessionEvent(store::kEventSpoolFilesUnusable, session.PrinterID, store::kSeverityInformation);
        continue;
      }
      pages = counted == 0 ? 1 : static_cast<uint32_t>(counted);
    }
    // the slot may have moved on to another job while the file was read
    session.UpdateLiveJob(candidate.slot, [&](JobInfo2& job) {
      if (job.JobId == candidate.jobId && job.TotalPages == 0) job.TotalPages = pages;
    });
  }
}

}  // namespace vpas::monitor
