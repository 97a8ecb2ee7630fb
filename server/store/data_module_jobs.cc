// The data module's writer of Jobs rows, one row per accounted job.
#include "server/store/data_module.h"
#include "server/store/sqlite.h"

namespace vpas::store {

namespace {

constexpr size_t kDocumentColumn = 64;

}  // namespace

bool TdLocal::InsertJob(const JobRow& row) {
  return WithDb(false, [&](Connection&) {
    Statement& insert = Query(
        "insert into Jobs (ID_PrnJob, Document, Owner, Machine, Printer, PrintPages, PrintDateTime, JobSize, "
        "Cost, Copies, Color, PaperFormat) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    ResetOnExit reset(insert);
    const bool bound = insert.BindInt64(1, row.ID_PrnJob) &&
                       insert.BindText(2, CutToColumn(row.Document, kDocumentColumn)) &&
                       insert.BindInt(3, row.Owner) && insert.BindInt(4, row.Machine) &&
                       insert.BindInt(5, row.Printer) && insert.BindInt64(6, row.PrintPages) &&
                       insert.BindDouble(7, row.PrintDateTime) && insert.BindInt64(8, row.JobSize) &&
                       insert.BindDouble(9, row.Cost.ToDouble()) && insert.BindInt(10, row.Copies) &&
                       insert.BindInt(11, row.Color ? 1 : 0) && insert.BindInt(12, row.PaperFormat);
    return bound && insert.Step() == StepResult::kDone;
  });
}

}  // namespace vpas::store
