// Maintenance of the accounting database: deleting old jobs and compacting the file.
//
// Design note (compaction). The file is compacted by copying it with
// VACUUM INTO to a ".bak" sibling and renaming the copy over the original, so
// the original stays whole until the copy is complete and on disk. When that
// fails, the original is moved aside to "BCK.sqlite" and copied back into
// place from there; when even that fails it is moved back. A database is never
// renamed while a write-ahead log ("-wal") or shared-memory file ("-shm") lies
// beside it: either means the log may hold committed data or another
// connection still uses the file, and a log left without its database (or
// meeting a different one) would be lost or replayed into the wrong file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "server/store/data_module.h"
#include "server/store/schema.h"
#include "server/store/sqlite.h"
#include "shared/automation_date.h"

namespace vpas::store {

namespace {

namespace fs = std::filesystem;

constexpr const char* kBackupFileName = "BCK.sqlite";

bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

fs::path Sidecar(const fs::path& database, const char* suffix) {
  fs::path sidecar = database;
  sidecar += suffix;
  return sidecar;
}

bool HasSidecars(const fs::path& database) {
  return Exists(Sidecar(database, "-wal")) || Exists(Sidecar(database, "-shm"));
}

void RemoveSidecars(const fs::path& database) {
  std::error_code ec;
  fs::remove(Sidecar(database, "-wal"), ec);
  fs::remove(Sidecar(database, "-shm"), ec);
}

// Removes a plain file; a directory of that name is left alone.
void RemoveFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path, ec))) fs::remove(path, ec);
}

bool Rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return !ec;
}

// VACUUM INTO does not sync what it writes, and a rename is only durable once
// the folder is synced.
bool Sync(const fs::path& path, bool directory) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

bool VacuumInto(Connection& source, const fs::path& target) {
  Statement vacuum = source.Prepare("VACUUM INTO ?");
  return vacuum.BindFileName(1, target.string()) && vacuum.Step() == StepResult::kDone;
}

bool SameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// The fall-back: the database moves aside to `backup` and is copied back
// into place from there; when that copy fails the backup moves back. With no
// database at `file`, a backup left by an earlier run is copied into place.
bool CompactThroughBackup(const fs::path& file, const fs::path& backup, const fs::path& folder) {
  if (Exists(file)) {
    if (HasSidecars(file)) return false;
    // the log of an older backup would be replayed into this one
    RemoveSidecars(backup);
    if (!Rename(file, backup)) return false;
    Sync(folder, true);
  } else if (!Exists(backup)) {
    return false;
  }
  // a log whose database is gone would be replayed into the new file
  RemoveSidecars(file);
  bool copied = false;
  {
    std::string error;
    // only a database of ours is copied; anything else goes back as it was
    std::unique_ptr<Connection> source = OpenAccountingDatabase(backup.string(), error);
    copied = source != nullptr && VacuumInto(*source, file);
  }
  if (copied && Sync(file, false)) {
    Sync(folder, true);
    return true;
  }
  // the backup's log, should closing have left one, goes back with it
  RemoveSidecars(file);
  if (Exists(Sidecar(backup, "-wal"))) Rename(Sidecar(backup, "-wal"), Sidecar(file, "-wal"));
  RemoveSidecars(backup);
  Rename(backup, file);
  Sync(folder, true);
  return false;
}

}  // namespace

bool TdLocal::DeleteJobsBefore(int months) {
  if (months < 0) return false;
  const CivilDateTime today = CivilFromAutomationDate(ToAutomationDate(clock_.Now()));
  const long long monthCount = static_cast<long long>(today.year) * 12 + (today.month - 1) - months;
  int year = static_cast<int>(monthCount / 12);
  unsigned month = static_cast<unsigned>(monthCount % 12) + 1;
  unsigned day = today.day;
  if (year < 100) {
    // a cut-off before the first valid automation date keeps every real job
    year = 100;
    month = 1;
    day = 1;
  }
  // day 0 of the month after is the last day of this one
  const unsigned lastDay = CivilFromAutomationDate(AutomationDateFromCivil(year, month + 1, 0)).day;
  const double cutOff = AutomationDateFromCivil(year, month, std::min(day, lastDay));
  return WithDb(false, [&](Connection& db) {
    Transaction transaction(db);
    if (!transaction.active()) return false;
    Statement& query = Query("delete from Jobs where PrintDateTime < :OldParam");
    query.BindDouble(":OldParam", cutOff);
    if (query.Step() != StepResult::kDone) return false;
    // the exactly-once records of the deleted jobs go with them
    Statement& keys = Query("delete from AccountedJobs where ID_Job not in (select ID_Job from Jobs)");
    return keys.Step() == StepResult::kDone && transaction.Commit();
  });
}

bool TdLocal::CompactDatabase(const std::string& path) {
  std::lock_guard lock(dbMutex_);
  const fs::path file(path);
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  fs::path bak = file;
  bak.replace_extension(".bak");
  const std::string reopenPath = path_.empty() ? path : path_;

  RemoveFile(bak);
  // cached statements keep the connection open and, when in progress, make VACUUM fail
  queries_.clear();
  StopRemembering();

  bool compacted = false;
  {
    std::unique_ptr<Connection> ownSource;
    Connection* source = nullptr;
    if (db_ != nullptr && SameFile(path, path_)) {
      source = db_.get();
    } else {
      db_.reset();
      std::string error;
      if (Exists(file)) ownSource = OpenAccountingDatabase(path, error);
      source = ownSource.get();
    }
    const bool copied = source != nullptr && VacuumInto(*source, bak);
    ownSource.reset();
    db_.reset();
    // a clean close folds the log into the file and removes it; a log still
    // there belongs to another connection, and the file must not be replaced
    if (copied && !HasSidecars(file) && Sync(bak, false) && Rename(bak, file)) {
      Sync(folder, true);
      compacted = true;
    } else {
      RemoveFile(bak);
      RemoveSidecars(bak);
    }
  }

  if (!compacted) compacted = CompactThroughBackup(file, folder / kBackupFileName, folder);

  // With the database missing but its backup present, an empty new database
  // in its place would be moved over that backup by the next compaction.
  std::string error;
  if (Exists(reopenPath) || !Exists(fs::path(reopenPath).parent_path() / kBackupFileName)) {
    db_ = OpenAccountingDatabase(reopenPath, error);
  }
  if (db_ != nullptr) {
    db_->SetBusyTimeout(static_cast<int>(busyTimeout_.count()));
    WatchLookupTables();
    CheckpointOffTheWriter();
    LoadDefaultPrices();
  } else {
    Log("Unable to locate database");
  }
  return compacted;
}

}  // namespace vpas::store
