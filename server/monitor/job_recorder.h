// What a printer session calls to account a job that left its queue; job accounting implements it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/spooler.h"
#include "server/monitor/job_records.h"

namespace vpas::monitor {

// The engine sits above the monitor, so sessions reach job accounting through
// this interface. A job is named for good by its printer, its spooler job id
// and the moment it was submitted; a job that has its row already is never
// written again, and the writers then answer true all the same. The writers
// come from the host loop (sessions hand the job over synchronously), the
// look-up from any thread; none raises.
class JobRecorder {
 public:
  virtual ~JobRecorder() = default;
  // Writes the job's row from the live record, the snapshot filling missing
  // strings; on any failure the result of RecordJobFromSnapshot. True when
  // the job has its row.
  virtual bool RecordJob(const platform::JobInfo2& live, const TDBJobInfo2& snapshot, int printerId) = 0;
  // Writes the row from the snapshot, the live record filling missing strings.
  // True when the job has its row; false leaves no row.
  virtual bool RecordJobFromSnapshot(const platform::JobInfo2& live, const TDBJobInfo2& snapshot,
                                     int printerId) = 0;
  // A job the session learned of from the spooler's history of finished
  // jobs: the row from its last record (the snapshot made of it filling what
  // the record lacks), printed at the moment it left the queue. True when the
  // job has its row.
  virtual bool RecordFinishedJob(const platform::JobInfo2& record, const TDBJobInfo2& snapshot, int printerId,
                                 std::chrono::system_clock::time_point finished) = 0;
  // True when the job has its row; nullopt when that cannot be told now.
  virtual std::optional<bool> IsAccounted(int printerId, uint32_t jobId, const platform::SystemTime& submitted) = 0;
};

}  // namespace vpas::monitor
