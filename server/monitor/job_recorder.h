// What a printer session calls to account a job that left its queue; job accounting implements it.
#pragma once

#include "platform/spooler.h"
#include "server/monitor/job_records.h"

namespace vpas::monitor {

// The engine sits above the monitor, so sessions reach job accounting through
// this interface. Both calls come from the host loop (sessions hand the job
// over synchronously) and never raise.
class JobRecorder {
 public:
  virtual ~JobRecorder() = default;
  // Writes the job's row from the live record, the snapshot filling missing
  // strings; on any failure the result of RecordJobFromSnapshot. True when a
  // row was written.
  virtual bool RecordJob(const platform::JobInfo2& live, const TDBJobInfo2& snapshot, int printerId) = 0;
  // Writes the row from the snapshot, the live record filling missing strings.
  // True when a row was written; false leaves no row.
  virtual bool RecordJobFromSnapshot(const platform::JobInfo2& live, const TDBJobInfo2& snapshot,
                                     int printerId) = 0;
};

}  // namespace vpas::monitor
