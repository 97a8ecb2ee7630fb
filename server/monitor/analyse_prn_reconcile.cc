// The printer session's reconciliation: finished jobs handed to accounting, the snapshot table refreshed and compacted.
//
// Design note. Markers and snapshot records go by slot number, while the live
// table is renumbered by every enumeration; the snapshot is aligned with the
// live table only right after a live refresh. Three rules keep a job from
// being lost or counted twice where the two tables disagree: a snapshot job
// that the live table lacks is reconciled before the next wait; a job whose
// hand-over failed stays in the snapshot (moved behind the refreshed slots)
// until it is accounted; and "#" is only ever set on the accounted job's own
// record. Slots vacated by compaction are cleared.
#include "server/monitor/analyse_prn.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "server/monitor/fill_page_counts.h"
#include "server/monitor/job_recorder.h"
#include "server/monitor/page_count.h"
#include "shared/date_time_text.h"

namespace vpas::monitor {

namespace {

using platform::JobInfo2;

// A spool file name a marker may hold (not "*", "#" or empty).
bool IsSpoolFileName(const std::string& marker) {
  return !marker.empty() && marker != kSpoolByJobNumber && marker != kSpoolAccounted;
}

std::vector<uint32_t> SortedIds(const TLiveJobs& live, int count) {
  std::vector<uint32_t> ids;
  ids.reserve(static_cast<size_t>(count));
  for (int slot = 1; slot <= count; ++slot) ids.push_back(live[slot].JobId);
  // a queue lists its jobs in the order they came, mostly that of their ids
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  return ids;
}

bool HasId(const std::vector<uint32_t>& sortedIds, uint32_t id) {
  return std::binary_search(sortedIds.begin(), sortedIds.end(), id);
}

// An empty slot without a marker.
SnapshotRecord ClearedSnapshot() {
  TDBJobInfo2 record;
  record.SpoolName.clear();
  return record;
}

// The snapshot record of a spooler's or a live record, the marker left out.
template <typename Record>
TDBJobInfo2 SnapshotFrom(const Record& live, std::string_view machineName, std::string_view userName,
                         std::string_view document, std::string_view datatype,
                         const std::optional<platform::DevMode>& devMode) {
  TDBJobInfo2 record;
  record.JobId = live.JobId;
  record.MachineName = machineName;
  record.UserName = userName;
  record.Document = document;
  record.Datatype = datatype;
  record.Submitted = live.Submitted;
  record.TotalPages = live.TotalPages;
  record.Size = live.Size;
  record.PagesPrinted = live.PagesPrinted;
  record.StatusWord = static_cast<int16_t>(live.Status & 0xFFFF);
  if (devMode) {
    const platform::DevMode& mode = *devMode;
    record.PaperSize = mode.paperSize;
    record.Copies = mode.copies;
    record.ColorText = mode.color == 2 ? "Color" : "B&W";
    record.Duplex = mode.duplex;
    record.Color = mode.color;
  } else {
    record.PaperSize = 0;
    record.Copies = 1;
    record.ColorText = kNotAvailable;
    record.Duplex = 1;
    record.Color = 1;
  }
  return record;
}

}  // namespace

bool AnalysePrn::SnapshotJobMissing() const {
  std::lock_guard lock(mutex_);
  if (OldCount == 0) return false;
  const std::vector<uint32_t> ids = SortedIds(*LiveJobs, LiveCount);
  for (int slot = 1; slot <= OldCount; ++slot) {
    const SnapshotRecord& old = (*OldJobs)[slot];
    if (old.JobId != 0 && old.SpoolName() != kSpoolAccounted && !HasId(ids, old.JobId)) return true;
  }
  return false;
}

// ---- reconciliation ---------------------------------------------------------

void AnalysePrn::GlimpseNewJobs(int& tail) {
  std::vector<JobInfo2> jobs;
  {
    std::lock_guard lock(handleMutex_);
    if (!hPrinter || !hPrinter->EnumJobs(kMaxJobSlots, jobs)) return;
  }
  std::lock_guard lock(mutex_);
  std::vector<uint32_t> known = SortedIds(*LiveJobs, LiveCount);
  const auto liveEnd = static_cast<std::ptrdiff_t>(known.size());
  for (int slot = 1; slot <= tail; ++slot) known.push_back((*OldJobs)[slot].JobId);
  if (!std::is_sorted(known.begin() + liveEnd, known.end())) std::sort(known.begin() + liveEnd, known.end());
  std::inplace_merge(known.begin(), known.begin() + liveEnd, known.end());
  for (JobInfo2& job : jobs) {
    if (HasId(known, job.JobId)) continue;
    if (tail >= kMaxJobSlots) {
      NoteTableFull(kSnapshotFull);
      break;
    }
    job.Submitted = SubmittedToLocal(job.Submitted, standardBias_);
    TDBJobInfo2 record = SnapshotOf(job);
    record.SpoolName.clear();
    (*OldJobs)[++tail] = record;
  }
}

TDBJobInfo2 AnalysePrn::SnapshotOf(const JobInfo2& job) const {
  return SnapshotFrom(job, job.MachineName, job.UserName, job.Document, job.Datatype, job.devMode);
}

TDBJobInfo2 AnalysePrn::SnapshotOf(const platform::CompactJob& live) const {
  return SnapshotFrom(live, live.MachineName(), live.UserName(), live.Document(), live.Datatype(),
                      live.Texts().devMode);
}

void AnalysePrn::HandOverJobs(std::vector<HandOver>& jobs, std::vector<int>& accountedLiveSlots) {
  if (jobs.empty()) return;
  std::vector<char> recorded(jobs.size(), 0);
  bool ran = false;
  if (env_.recorder != nullptr) {
    const int printerId = PrinterID;
    ran = WriteJobOnHostLoop([&] {
      for (size_t k = 0; k < jobs.size(); ++k) {
        const HandOver& job = jobs[k];
        recorded[k] = job.fromLive ? env_.recorder->RecordJob(job.live, job.snapshot, printerId)
                                   : env_.recorder->RecordJobFromSnapshot(job.live, job.snapshot, printerId);
      }
    });
  }
  for (size_t k = 0; k < jobs.size(); ++k) {
    const HandOver& job = jobs[k];
    if (!ran || !recorded[k]) {
      // a page count found for the write (in the kept spool file) stays for the next try
      std::lock_guard lock(mutex_);
      if (job.fromLive && (*LiveJobs)[job.slot].JobId == job.id) {
        platform::CompactJob& live = (*LiveJobs)[job.slot];
        live.TotalPages = std::max(live.TotalPages, job.live.TotalPages);
        live.PagesPrinted = std::max(live.PagesPrinted, job.live.PagesPrinted);
      } else if (!job.fromLive && (*OldJobs)[job.slot].JobId == job.id) {
        SnapshotRecord& old = (*OldJobs)[job.slot];
        old.TotalPages = std::max(old.TotalPages, job.snapshot.TotalPages);
        old.PagesPrinted = std::max(old.PagesPrinted, job.snapshot.PagesPrinted);
      }
      continue;
    }
    if (env_.beepChk && env_.beepChk() && env_.beep) env_.beep();
    LastAccountedJobId = job.id;
    // the same choice of moment as job accounting's
    const platform::SystemTime& primary = job.fromLive ? job.live.Submitted : job.snapshot.Submitted;
    const platform::SystemTime& secondary = job.fromLive ? job.snapshot.Submitted : job.live.Submitted;
    RememberAccounted(job.id, primary.year != 0 ? primary : secondary);
    quotaChecked_.erase(job.id);
    {
      std::lock_guard lock(mutex_);
      if (job.fromLive) {
        (*LiveJobs)[job.slot].SetDatatype(kCheckedMark);
        accountedLiveSlots.push_back(job.slot);
      } else {
        (*OldJobs)[job.slot].SetDatatype(kCheckedMark);
        (*OldJobs)[job.slot].SetSpoolName(kSpoolAccounted);
      }
    }
    --FinishedPending;
  }
  jobs.clear();
}

void AnalysePrn::ReconcileJobs(ReconcileMode mode) {
  ReconcilePending = false;
  int L = 0;
  int O = 0;
  {
    std::lock_guard lock(mutex_);
    L = LiveCount;
    O = OldCount;
  }

  // Live slots handed over in step 1. Markers go by slot number, and the snapshot
  // slot of that number may still hold another job: their "#" is set once the
  // refresh of step 2 has put the accounted job's own record there.
  std::vector<int> accountedLiveSlots;
  // the snapshot's end, moved on by the jobs glimpsed during step 1; it starts
  // behind the live slots, whose markers the dispatcher may already have set
  const int glimpseFrom = std::max(O, L);
  int tail = glimpseFrom;
  auto lastLook = env_.clock.SteadyNow();
  // a long run of hand-overs must not blind the session: a job that arrives and
  // leaves meanwhile would never be seen, so the queue is looked at now and then
  const auto lookIfDue = [&] {
    if (env_.clock.SteadyNow() - lastLook < kGlimpseInterval) return;
    GlimpseNewJobs(tail);
    lastLook = env_.clock.SteadyNow();
  };

  // finished jobs
  if (ReconcileNeeded) {
    std::vector<uint32_t> liveIds;
    {
      std::lock_guard lock(mutex_);
      liveIds = SortedIds(*LiveJobs, L);
    }
    const int B = mode == ReconcileMode::kLive ? L : O;
    // the jobs found go to accounting together, in the order found
    std::vector<HandOver> batch;
    int i = 1;
    int start = 1;
    while (i <= B) {
      HandOver job;
      std::optional<std::string> countDatatype;  // the job's data type when its pages were unknown
      bool found = false;
      std::string marker;
      {
        std::lock_guard lock(mutex_);
        if (i <= L && (*LiveJobs)[i].Datatype() == kCheckedMark) {
          ++i;
          continue;
        }
        if (mode == ReconcileMode::kSnapshot) i = L + 1;
        if (i > L) {
          // the first snapshot job from `start` on that the live table lacks; empty and
          // already accounted slots are never handed over (again)
          i = start;
          while (i <= O) {
            const SnapshotRecord& old = (*OldJobs)[i];
            if (old.JobId != 0 && old.SpoolName() != kSpoolAccounted && !HasId(liveIds, old.JobId)) break;
            ++i;
          }
          if (i <= O) {
            SnapshotRecord& old = (*OldJobs)[i];
            if (old.TotalPages == 0 && old.PagesPrinted == 0) {
              countDatatype = old.Datatype();
              old.TotalPages = old.PagesPrinted = 1;
            }
            job.fromLive = false;
            job.snapshot = old.Expand();
            // the live slot of that number serves only when it holds the same job
            if ((*LiveJobs)[i].JobId == old.JobId) {
              job.live = (*LiveJobs)[i].Full();
            } else {
              job.live.JobId = old.JobId;
            }
            found = true;
          }
        } else {
          platform::CompactJob& live = (*LiveJobs)[i];
          const SnapshotRecord& old = (*OldJobs)[i];
          const bool sameJob = old.JobId == live.JobId;
          if (live.Size == 0 && sameJob) live.Size = old.Size;
          if (live.TotalPages == 0 && live.PagesPrinted == 0) {
            countDatatype = live.Datatype();
            live.TotalPages = live.PagesPrinted = 1;
          }
          job.fromLive = true;
          job.live = live.Full();
          job.snapshot = sameJob ? old.Expand() : SnapshotOf(live);
          found = true;
        }
        if (found) {
          job.slot = i;
          job.id = job.fromLive ? job.live.JobId : job.snapshot.JobId;
          // a snapshot slot holding another job has no marker for this one
          const SnapshotRecord& old = (*OldJobs)[i];
          if (old.JobId == job.id) marker = old.SpoolName();
          // the file the dispatcher paired with this job, wherever its slot went
          if (const std::string* paired = pairedFiles_.find(job.id)) {
            marker = *paired;
            pairedFiles_.erase(job.id);
          }
        }
      }

      if (found) {
        const uint32_t id = job.id;
        // Whether this is the job accounted last depends on how the jobs before
        // it went: when its id is in the batch or was accounted last, the batch
        // is written first, so the test below sees the outcome of each.
        if (!batch.empty() && (id == LastAccountedJobId ||
                               std::any_of(batch.begin(), batch.end(), [&](const HandOver& j) { return j.id == id; }))) {
          HandOverJobs(batch, accountedLiveSlots);
        }
        if (id == LastAccountedJobId) {
          // the job accounted last, met again: never recorded twice in a row, and out of the table
          std::lock_guard lock(mutex_);
          if (job.fromLive) {
            accountedLiveSlots.push_back(i);
          } else {
            (*OldJobs)[i].SetSpoolName(kSpoolAccounted);
          }
        } else if (PrinterID != -1) {
          // the registration goes with the job: left pending, it could still take another job's file
          bool registered = false;
          {
            std::lock_guard lock(mutex_);
            registered = registeredJobs_.erase(id) != 0;
          }
          if ((registered || IsSpoolFileName(marker)) && env_.releaseSpoolFile) {
            env_.releaseSpoolFile(SessionIndex, WatcherIndex, DispatchKey(id), IsSpoolFileName(marker) ? marker : "");
          }
          // a job that left before its pages were known: its document may still be kept
          if (countDatatype) {
            if (const uint32_t pages = KeptSpoolFilePages(id, *countDatatype); pages > 0) {
              job.live.TotalPages = job.live.PagesPrinted = pages;
              job.snapshot.TotalPages = job.snapshot.PagesPrinted = pages;
            }
          }
          batch.push_back(std::move(job));
          if (batch.size() >= kHandOverBatch) HandOverJobs(batch, accountedLiveSlots);
        }
      }
      if (found) lookIfDue();
      ++i;
      start = i;
    }
    // the last write, like every other, is followed by a look at the queue
    if (!batch.empty()) {
      HandOverJobs(batch, accountedLiveSlots);
      lookIfDue();
    }
    ReconcileNeeded = false;
  }
  // jobs glimpsed during the hand-overs are snapshot records the live table lacks:
  // kept behind the other slots, they are accounted once they leave the queue
  if (tail != glimpseFrom) O = tail;

  std::lock_guard lock(mutex_);
  // snapshot refresh
  if (mode == ReconcileMode::kLive) {
    // A job that left the queue without being accounted (its hand-over failed or
    // waits for PrinterID) would be overwritten or cut off here; it moves behind
    // the refreshed slots instead, where the next snapshot reconciliation finds it.
    const std::vector<uint32_t> liveIds = SortedIds(*LiveJobs, L);
    std::vector<SnapshotRecord> unaccounted;
    for (int slot = 1; slot <= O; ++slot) {
      SnapshotRecord& old = (*OldJobs)[slot];
      if (old.JobId == 0 || old.SpoolName() == kSpoolAccounted || HasId(liveIds, old.JobId)) continue;
      unaccounted.push_back(old);
      // its spool file must not pass to the live job that takes this slot
      if (slot <= L) old.SetSpoolName({});
    }
    for (int slot = 1; slot <= L; ++slot) {
      TDBJobInfo2 record = SnapshotOf((*LiveJobs)[slot]);
      record.SpoolName = (*OldJobs)[slot].SpoolName();
      (*OldJobs)[slot] = record;
    }
    for (int slot : accountedLiveSlots) (*OldJobs)[slot].SetSpoolName(kSpoolAccounted);
    const int previous = O;
    O = L;
    for (SnapshotRecord& record : unaccounted) {
      // what does not fit is still in the spooler's history, where the net finds it
      if (O >= kMaxJobSlots) {
        NoteTableFull(kSnapshotFull);
        break;
      }
      (*OldJobs)[++O] = std::move(record);
    }
    // what lay beyond is stale now
    for (int slot = O + 1; slot <= previous; ++slot) (*OldJobs)[slot] = ClearedSnapshot();
  }
  // compaction of the accounted slots; the vacated tail is cleared so no stale
  // record can come back into the table
  int kept = 0;
  for (int slot = 1; slot <= O; ++slot) {
    if ((*OldJobs)[slot].SpoolName() == kSpoolAccounted) continue;
    ++kept;
    if (kept != slot) (*OldJobs)[kept] = std::move((*OldJobs)[slot]);
  }
  const int R = kept;
  for (int slot = R + 1; slot <= O; ++slot) (*OldJobs)[slot] = ClearedSnapshot();
  // jobs whose hand-over failed stay in the snapshot for a later reconciliation
  if (R != L) {
    ReconcilePending = true;
    O = mode == ReconcileMode::kLive ? R : std::max(R, L);
  } else {
    O = R;
  }
  // the slot after the snapshot's end loses its marker, so no later job inherits it
  if (O + 1 <= kMaxJobSlots) (*OldJobs)[O + 1].SetSpoolName({});
  OldCount = O;
}

// ---- the history net -------------------------------------------------------

void AnalysePrn::RememberAccounted(uint32_t jobId, const platform::SystemTime& submitted) {
  const std::pair<uint32_t, int64_t> key{jobId, PackedSubmitted(submitted)};
  if (!recentlyAccounted_.insert(key).second) return;
  recentOrder_.push_back(key);
  if (recentOrder_.size() > kRecentlyAccountedKept) {
    recentlyAccounted_.erase(recentOrder_.front());
    recentOrder_.pop_front();
  }
}

uint32_t AnalysePrn::KeptSpoolFilePages(uint32_t jobId, std::string datatype) const {
  if (!env_.autoPages || jobId == 0) return 0;
  if (datatype.empty() || datatype == kCheckedMark) {
    std::lock_guard lock(mutex_);
    if (const std::string* known = dataTypeOfJob_.find(jobId)) datatype = *known;
  }
  if (!IsCountableDataType(datatype)) return 0;
  const std::string spoolDir = GetSpoolDir();
  if (spoolDir.empty()) return 0;
  const int32_t pages = CountSpoolPages(SpoolFilePathOf(spoolDir, "", jobId), datatype);
  return pages > 0 ? static_cast<uint32_t>(pages) : 0;
}

void AnalysePrn::ReadFinishedJobs() {
  const int printerId = PrinterID;
  if (!historyKept_ || env_.recorder == nullptr || printerId == -1) return;
  const auto readPage = [&](uint64_t from, size_t count, platform::JobHistoryPage& page) {
    std::lock_guard lock(handleMutex_);
    return hPrinter != nullptr && hPrinter->ReadJobHistory(from, count, page);
  };
  platform::JobHistoryPage page;
  if (!historyLoaded_) {
    const std::optional<uint64_t> stored = env_.dLocal.HistoryPosition(printerId);
    if (!stored) return;
    if (!readPage(0, 0, page)) {
      // a spooler without a history leaves the usual path alone; a broken handle, or a
      // history that could not be read this time, is tried again
      bool keeps = false;
      WithPrinter([&](platform::PrinterHandle& printer) { keeps = printer.KeepsJobHistory(); });
      historyKept_ = !HasPrinterHandle() || keeps;
      return;
    }
    // a printer new to the net starts where the history stood when its watch began:
    // what finished before is not its to account
    historyPosition_ = *stored != 0 ? *stored : (historyAtStart_ != 0 ? historyAtStart_ : page.Next);
    storedHistoryPosition_ = *stored;
    historyLoaded_ = true;
  }

  uint64_t from = historyPosition_;
  uint64_t firstUnresolved = 0;
  int accounted = 0;
  std::set<uint32_t> held;
  bool heldKnown = false;
  while (!StopRequested) {
    if (!readPage(from, kHistoryPage, page)) return;
    if (page.First > from && gapLoggedUpTo_ < page.First) {
      // the spooler trimmed entries the session had not read: their jobs may have no row
      OnHostLoop([&] {
        if (env_.appendLog) {
          env_.appendLog(PrinterName + " - the spooler's history no longer holds finished jobs " +
                         std::to_string(from) + " to " + std::to_string(page.First - 1) +
                         "; jobs among them that were not accounted are lost - " + DateTimeText(env_.clock.Now()));
        }
      });
      gapLoggedUpTo_ = page.First;
    }
    if (page.Jobs.empty()) {
      from = std::max(from, page.Next);
      break;
    }
    if (!heldKnown) {
      std::lock_guard lock(mutex_);
      for (int slot = 1; slot <= LiveCount; ++slot) held.insert((*LiveJobs)[slot].JobId);
      for (int slot = 1; slot <= OldCount; ++slot) {
        const SnapshotRecord& old = (*OldJobs)[slot];
        if (old.JobId != 0 && old.SpoolName() != kSpoolAccounted) held.insert(old.JobId);
      }
      heldKnown = true;
    }
    for (platform::FinishedJob& entry : page.Jobs) {
      JobInfo2& record = entry.Record;
      record.Submitted = SubmittedToLocal(record.Submitted, standardBias_);
      TakePageCounts(record);
      bool resolved = recentlyAccounted_.count({record.JobId, PackedSubmitted(record.Submitted)}) != 0;
      // a job the tables still hold is the usual path's to account
      if (!resolved && held.count(record.JobId) == 0) {
        const std::optional<bool> known = env_.recorder->IsAccounted(printerId, record.JobId, record.Submitted);
        if (known && *known) {
          resolved = true;
        } else if (known) {
          if (record.TotalPages == 0 && record.PagesPrinted == 0) {
            const uint32_t pages = KeptSpoolFilePages(record.JobId, record.Datatype);
            record.TotalPages = record.PagesPrinted = pages > 0 ? pages : 1;
          }
          TDBJobInfo2 snapshot;
          {
            std::lock_guard lock(mutex_);
            snapshot = SnapshotOf(record);
          }
          bool recorded = false;
          const bool ran = WriteJobOnHostLoop(
              [&] { recorded = env_.recorder->RecordFinishedJob(record, snapshot, printerId, entry.Finished); });
          resolved = ran && recorded;
          if (resolved) ++accounted;
        }
        if (resolved) RememberAccounted(record.JobId, record.Submitted);
      }
      if (!resolved && firstUnresolved == 0) firstUnresolved = entry.Position;
      from = entry.Position + 1;
    }
    if (page.Jobs.size() < kHistoryPage) break;
  }
  historyPosition_ = firstUnresolved != 0 ? firstUnresolved : from;
  if (accounted > 0) {
    OnHostLoop([&] {
      if (env_.appendLog) {
        env_.appendLog(PrinterName + " - " + std::to_string(accounted) +
                       " finished job(s) found in the spooler's history and accounted - " +
                       DateTimeText(env_.clock.Now()));
      }
    });
  }
  if (historyPosition_ != storedHistoryPosition_ && env_.dLocal.SetHistoryPosition(printerId, historyPosition_)) {
    storedHistoryPosition_ = historyPosition_;
  }
}

void AnalysePrn::LogTableFull() {
  const unsigned fresh = tableFullSeen_.load() & ~tableFullLogged_;
  if (fresh == 0) return;
  tableFullLogged_ |= fresh;
  std::vector<std::string> lines;
  if ((fresh & kLiveTableFull) != 0) {
    lines.push_back(" - more than 1024 jobs in the queue: the jobs beyond are accounted from the spooler's history - ");
  }
  if ((fresh & kSnapshotFull) != 0) {
    lines.push_back(" - the table of finished jobs is full: the jobs beyond are accounted from the spooler's history - ");
  }
  if ((fresh & kQuotaSetCleared) != 0) {
    lines.push_back(" - the list of 4096 quota-checked jobs was cleared: a job still queued may be checked again - ");
  }
  if ((fresh & kPairedFilesCleared) != 0) {
    lines.push_back(" - the list of 4096 paired spool files was cleared: jobs paired before are found by job number - ");
  }
  const std::string when = DateTimeText(env_.clock.Now());
  OnHostLoop([&] {
    if (!env_.appendLog) return;
    for (const std::string& line : lines) env_.appendLog(PrinterName + line + when);
  });
}

}  // namespace vpas::monitor
