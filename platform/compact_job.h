// Job records that many queued jobs keep at once, their common texts shared.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/spooler.h"

namespace vpas::platform {

// The texts of a job record that the jobs of a queue have in common as a
// rule; the records holding the same values share one of these.
struct JobTexts {
  std::string PrinterName;
  std::string PrintProcessor;
  std::string Parameters;
  std::string DriverName;
  std::string StatusText;
  std::optional<DevMode> devMode;  // absent: the job has no DEVMODE
  bool operator==(const JobTexts&) const = default;
};

// A queued job's record kept for long: the fields of its JOB_INFO_2 that are
// the job's own, and the common texts shared, so that a queue of a thousand
// held jobs does not keep a thousand copies of the same printer, driver and DEVMODE.
struct CompactJob {
  uint32_t JobId = 0;
  uint32_t Status = 0;  // JobStatus bits
  uint32_t Priority = 1;
  uint32_t Position = 0;
  uint32_t StartTime = 0;
  uint32_t UntilTime = 0;
  uint32_t TotalPages = 0;
  uint32_t Size = 0;
  uint32_t Time = 0;
  uint32_t PagesPrinted = 0;
  SystemTime Submitted;
  std::string MachineName;
  std::string UserName;
  std::string NotifyName;
  std::string Document;
  std::string Datatype;
  std::shared_ptr<const JobTexts> texts;  // null: every common text empty

  const JobTexts& Texts() const;
  JobInfo2 Full() const;
};

// Hands out the common texts of job records: a value met lately is shared,
// not made again. The few values it remembers are also those a notification
// round passes through while it fills in a new job one field after another.
class JobTextsPool {
 public:
  std::shared_ptr<const JobTexts> Share(JobTexts texts);

 private:
  static constexpr size_t kKept = 8;
  std::array<std::shared_ptr<const JobTexts>, kKept> kept_;
  size_t next_ = 0;
};

// The record kept of a job.
CompactJob CompactJobOf(JobInfo2 job, JobTextsPool& pool);
// One common text (or the DEVMODE) of a record changed.
template <typename Value>
void SetJobText(CompactJob& job, Value JobTexts::*field, const std::type_identity_t<Value>& value, JobTextsPool& pool) {
  if (job.Texts().*field == value) return;
  JobTexts texts = job.Texts();
  texts.*field = value;
  job.texts = pool.Share(std::move(texts));
}

}  // namespace vpas::platform
