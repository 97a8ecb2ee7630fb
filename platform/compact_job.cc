// Job records with shared common texts.
#include "platform/compact_job.h"

namespace vpas::platform {

// A record with null texts reads a function-local static empty JobTexts. Callers always get a
// reference, valid for the program's life, and never test for null.
const JobTexts& CompactJob::Texts() const {
  static const JobTexts kNone;
  return texts ? *texts : kNone;
}

// Each call copies the shared common texts and the packed own texts into new strings of a full
// record.
JobInfo2 CompactJob::Full() const {
  const JobTexts& common = Texts();
  JobInfo2 job;
  job.JobId = JobId;
  job.PrinterName = common.PrinterName;
  job.MachineName = MachineName();
  job.UserName = UserName();
  job.Document = Document();
  job.NotifyName = NotifyName();
  job.Datatype = Datatype();
  job.PrintProcessor = common.PrintProcessor;
  job.Parameters = common.Parameters;
  job.DriverName = common.DriverName;
  job.devMode = common.devMode;
  job.StatusText = common.StatusText;
  job.Status = Status;
  job.Priority = Priority;
  job.Position = Position;
  job.StartTime = StartTime;
  job.UntilTime = UntilTime;
  job.TotalPages = TotalPages;
  job.Size = Size;
  job.Submitted = Submitted;
  job.Time = Time;
  job.PagesPrinted = PagesPrinted;
  return job;
}

// A linear search over the remembered values returns the same pointer for an equal value.
// Otherwise the new block takes slot next_, round-robin, so the ninth distinct value evicts the
// first. Evicted blocks live on in the records holding them, and a later equal value gets a fresh
// block.
std::shared_ptr<const JobTexts> JobTextsPool::Share(JobTexts texts) {
  for (const auto& known : kept_) {
    if (known && *known == texts) return known;
  }
  auto made = std::make_shared<const JobTexts>(std::move(texts));
  kept_[next_] = made;
  next_ = (next_ + 1) % kKept;
  return made;
}

// The job is taken by value so its common strings are moved into the pool's JobTexts. The own
// texts are packed from views before those moves, and none of them is moved.
CompactJob CompactJobOf(JobInfo2 job, JobTextsPool& pool) {
  CompactJob record;
  record.JobId = job.JobId;
  record.Status = job.Status;
  record.Priority = job.Priority;
  record.Position = job.Position;
  record.StartTime = job.StartTime;
  record.UntilTime = job.UntilTime;
  record.TotalPages = job.TotalPages;
  record.Size = job.Size;
  record.Time = job.Time;
  record.PagesPrinted = job.PagesPrinted;
  record.Submitted = job.Submitted;
  record.SetOwnTexts(job.MachineName, job.UserName, job.NotifyName, job.Document, job.Datatype);
  record.texts = pool.Share(JobTexts{std::move(job.PrinterName), std::move(job.PrintProcessor),
                                         std::move(job.Parameters), std::move(job.DriverName),
                                         std::move(job.StatusText), std::move(job.devMode)});
  return record;
}

}  // namespace vpas::platform
