// The data module's writer of Jobs rows, one row per accounted job.
#include "server/store/data_module.h"
#include "server/store/sqlite.h"

#include <sqlite3.h>

#include <algorithm>

namespace vpas::store {

namespace {

// Width that `Document` is cut to before binding. The title test expects 64 two-byte characters to
// be kept whole and the rest dropped, so the cut counts characters, not bytes.
constexpr size_t kDocumentColumn = 64;

}  // namespace

// Writes the `Jobs` row and its `AccountedJobs` record under one `Transaction`, and answers
// `kInserted` only after a successful commit. Any failure gives `kFailed`, including a closed
// database, which is the default `WithDb` returns. A record already present gives
// `kAlreadyAccounted`. A second write with the same printer and job id but another `Submitted`
// counts as a new job, as the column test shows.
InsertJobResult TdLocal::InsertJob(const JobRow& row) {
  const InsertJobResult result = WithDb(InsertJobResult::kFailed, [&](Connection& db) {
    // Inside `InOneTransaction`, the grouped test expects a refused fourth write to leave three
    // jobs. So leaving this scope without `Commit` undoes only this job's row, not the whole
    // group.
    Transaction transaction(db);
    if (!transaction.active()) return InsertJobResult::kFailed;
    Statement& insert = Query(
        "insert into Jobs (ID_PrnJob, Document, Owner, Machine, Printer, PrintPages, PrintDateTime, JobSize, "
        "Cost, Copies, Color, PaperFormat) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    {
      // Resets the cached statement on every return path, so the next call to `InsertJob` can bind
      // and step it again.
      ResetOnExit reset(insert);
      // Bind positions follow the twelve placeholders in order, and the `&&` chain stops at the
      // first failed bind. `Color` goes in as 1 or 0, and `Cost` as a double.
      const bool bound = insert.BindInt64(1, row.ID_PrnJob) &&
                         insert.BindText(2, CutToColumn(row.Document, kDocumentColumn)) &&
                         insert.BindInt(3, row.Owner) && insert.BindInt(4, row.Machine) &&
                         insert.BindInt(5, row.Printer) && insert.BindInt64(6, row.PrintPages) &&
                         insert.BindDouble(7, row.PrintDateTime) && insert.BindInt64(8, row.JobSize) &&
                         insert.BindDouble(9, row.Cost.ToDouble()) && insert.BindInt(10, row.Copies) &&
                         insert.BindInt(11, row.Color ? 1 : 0) && insert.BindInt(12, row.PaperFormat);
      // Only `kDone` counts as written. Any other step result returns before a commit, so nothing
      // of this job stays.
      if (!bound || insert.Step() != StepResult::kDone) return InsertJobResult::kFailed;
    }
    // the job's record goes in with its row's id; a job that has one already
    // keeps it, and leaving without a commit takes the new row back out
    Statement& mark = Query(
        "insert or ignore into AccountedJobs (Printer, ID_PrnJob, Submitted, ID_Job) values (?, ?, ?, ?)");
    // `LastInsertRowId` is read after the `Jobs` insert and before any other insert on this
    // connection, so it is the new row's `ID_Job`. The grouped test joins each record to its row
    // on that id.
    ResetOnExit reset(mark);
    if (!mark.BindInt(1, row.Printer) || !mark.BindInt64(2, row.ID_PrnJob) || !mark.BindInt64(3, row.Submitted) ||
        !mark.BindInt64(4, db.LastInsertRowId()) || mark.Step() != StepResult::kDone) {
      return InsertJobResult::kFailed;
    }
    // Zero changes means `insert or ignore` met an existing record. Returning without a commit
    // drops the `Jobs` row written above.
    if (db.Changes() == 0) return InsertJobResult::kAlreadyAccounted;
    return transaction.Commit() ? InsertJobResult::kInserted : InsertJobResult::kFailed;
  });
  if (result == InsertJobResult::kAlreadyAccounted) {
    Log("Job " + std::to_string(row.ID_PrnJob) + " of printer " + std::to_string(row.Printer) +
        " was accounted already; the second write was refused");
  }
  return result;
}

// Begins an immediate transaction only when none is open, then runs `body` in every case. When no
// transaction was begun here, because one was already open or the begin failed, `body`'s writes
// stand on their own and the result is true. Otherwise the result is whether the commit succeeded.
bool TdLocal::InOneTransaction(const std::function<void()>& body) {
  const bool begun = WithDb(false, [](Connection& db) {
    return !db.InTransaction() && db.Run(Connection::Control::kBeginImmediate);
  });
  body();
  if (!begun) return true;
  return WithDb(false, [&](Connection& db) {
    // SQLite rolls a whole transaction back by itself after some failures (a full disk)
    if (!db.InTransaction()) return false;
    if (db.Run(Connection::Control::kCommit)) return true;
    const std::string reason = db.error();
    // After a failed commit the transaction is rolled back explicitly, so the connection is not
    // left inside it for the next write. The rollback's own result is not checked.
    sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    Log("The accounting of a group of jobs could not be committed and is retried: " + reason);
    return false;
  });
}

// Returns true when a record with this printer, job id and `Submitted` exists, and false when none
// does. It returns `nullopt` when a bind or step fails or the database is closed.
std::optional<bool> TdLocal::IsJobAccounted(int printerId, std::int64_t jobId, std::int64_t submitted) {
  return WithDb(std::optional<bool>(), [&](Connection&) -> std::optional<bool> {
    Statement& find = Query("select 1 from AccountedJobs where Printer = ? and ID_PrnJob = ? and Submitted = ?");
    ResetOnExit reset(find);
    if (!find.BindInt(1, printerId) || !find.BindInt64(2, jobId) || !find.BindInt64(3, submitted)) return std::nullopt;
    switch (find.Step()) {
      case StepResult::kRow:
        return true;
      case StepResult::kDone:
        return false;
      default:
        return std::nullopt;
    }
  });
}

// Returns 0 for a printer with no row yet, and `nullopt` on a bind or step error or a closed
// database.
std::optional<std::uint64_t> TdLocal::HistoryPosition(int printerId) {
  return WithDb(std::optional<std::uint64_t>(), [&](Connection&) -> std::optional<std::uint64_t> {
    Statement& find = Query("select Position from SpoolHistory where Printer = ?");
    ResetOnExit reset(find);
    if (!find.BindInt(1, printerId)) return std::nullopt;
    switch (find.Step()) {
      case StepResult::kRow:
        // A negative stored value is read as 0. For example, -5 gives 0, and 1200 gives 1200.
        return static_cast<std::uint64_t>(std::max<std::int64_t>(0, find.ColumnInt64(0)));
      case StepResult::kDone:
        return 0;
      default:
        return std::nullopt;
    }
  });
}

// The upsert keeps one row per printer. Writing 300 and then 500 leaves a single row holding 500.
bool TdLocal::SetHistoryPosition(int printerId, std::uint64_t position) {
  return WithDb(false, [&](Connection&) {
    Statement& store = Query(
        "insert into SpoolHistory (Printer, Position) values (?, ?) "
        "on conflict (Printer) do update set Position = excluded.Position");
    ResetOnExit reset(store);
    return store.BindInt(1, printerId) && store.BindInt64(2, static_cast<std::int64_t>(position)) &&
           store.Step() == StepResult::kDone;
  });
}

}  // namespace vpas::store
