// Snapshot records as a session's table keeps them.
#include "server/monitor/job_records.h"

namespace vpas::monitor {

SnapshotRecord::SnapshotRecord(const TDBJobInfo2& record) : SnapshotNumbers(record) {
  texts_.Assign({record.MachineName, record.UserName, record.Document, record.Datatype, record.ColorText,
                 record.SpoolName});
}

TDBJobInfo2 SnapshotRecord::Expand() const {
  TDBJobInfo2 record;
  static_cast<SnapshotNumbers&>(record) = *this;
  record.MachineName = MachineName();
  record.UserName = UserName();
  record.Document = Document();
  record.Datatype = Datatype();
  record.ColorText = ColorText();
  record.SpoolName = SpoolName();
  return record;
}

}  // namespace vpas::monitor
