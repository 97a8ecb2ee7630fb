// Creation, validation and migration of the accounting database file.
//
// Design note. Opening must never harm a file that is not ours. An existing
// file is first looked at through an immutable read-only connection, which
// takes no locks and leaves no journal files behind; only a file that looks
// empty or ours is opened for writing. That connection looks again inside an
// immediate transaction, which is decisive: the first look may miss data still
// in a write-ahead log, and another process may have created the schema in the
// meantime. Until that second look passes, closing does not checkpoint, and
// the switch to WAL mode (a write to the file header) comes last.

#include "server/store/schema.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "server/store/job_summaries.h"

namespace vpas::store {

namespace {

// Column types follow the stored values: int and boolean (0/1) are INTEGER;
// double, money and date-time (automation dates) are REAL so that ranges
// compare numerically; text(n) is TEXT, whose length limit SQLite does not
// enforce - the data-access code keeps texts within their lengths. "auto" keys
// use AUTOINCREMENT so that an id is never handed out twice, as an autonumber
// never is; the server-assigned (max+1) keys are plain INTEGER PRIMARY KEYs.
// No foreign keys: the database enforces no relations and never cascades.
constexpr std::string_view kCreateTables = R"sql(
CREATE TABLE "Jobs" (
  "ID_Job" INTEGER PRIMARY KEY AUTOINCREMENT,
  "ID_PrnJob" INTEGER,
  "Document" TEXT,
  "Owner" INTEGER,
  "Machine" INTEGER,
  "Printer" INTEGER,
  "PrintPages" INTEGER,
  "PrintDateTime" REAL,
  "JobSize" INTEGER,
  "Cost" REAL,
  "Copies" INTEGER,
  "Color" INTEGER,
  "PaperFormat" INTEGER
);
CREATE TABLE "Owners" (
  "ID_Owner" INTEGER PRIMARY KEY AUTOINCREMENT,
  "OwnerName" TEXT,
  "ID_Group" INTEGER,
  "FullName" TEXT,
  "Description" TEXT,
  "Properties" REAL,
  "e-mail" TEXT,
  "AdvProperties" REAL,
  "ResetLimit" REAL,
  "Credit" REAL,
  "PrnListID" INTEGER
);
CREATE TABLE "Groups" (
  "ID_Group" INTEGER PRIMARY KEY,
  "GroupName" TEXT,
  "Properties" REAL,
  "e-mail" TEXT,
  "AdvProperties" REAL,
  "ResetLimit" REAL,
  "Credit" REAL,
  "PrnListID" INTEGER
);
CREATE TABLE "Machines" (
  "ID_Machine" INTEGER PRIMARY KEY,
  "MachineName" TEXT,
  "Properties" INTEGER
);
CREATE TABLE "Printers" (
  "ID_Printer" INTEGER PRIMARY KEY,
  "PrinterName" TEXT,
  "IDPrnGroup" INTEGER,
  "Properties" INTEGER,
  "IDPrnSrv" INTEGER,
  "SupplyDate" REAL
);
CREATE TABLE "PrnGroups" (
  "ID_PrnGroup" INTEGER PRIMARY KEY,
  "PrnGroupName" TEXT,
  "Properties" INTEGER
);
CREATE TABLE "PrnServers" (
  "ID_PrnServer" INTEGER PRIMARY KEY AUTOINCREMENT,
  "ServerName" TEXT,
  "SpoolDir" TEXT,
  "Comment" TEXT
);
CREATE TABLE "PrintEvents" (
  "ID_Event" INTEGER PRIMARY KEY AUTOINCREMENT,
  "PrinterID" INTEGER,
  "MessageID" INTEGER,
  "DateAndTime" REAL,
  "Type" INTEGER
);
CREATE TABLE "Messages" (
  "ID_Message" INTEGER PRIMARY KEY,
  "Message" TEXT,
  "MsgDesc" TEXT
);
CREATE TABLE "PaperFormats" (
  "ID_Paper" INTEGER PRIMARY KEY,
  "PaperFormat" TEXT,
  "PaperSize" TEXT,
  "PaperFormatID" INTEGER
);
CREATE TABLE "CustomPaperCost" (
  "ID_CustomCost" INTEGER PRIMARY KEY AUTOINCREMENT,
  "Single" REAL,
  "Duplex" REAL,
  "Color" REAL,
  "FormatID" INTEGER,
  "Properties" REAL,
  "ReferenceID" INTEGER
);
CREATE TABLE "Rules" (
  "ID_Rule" INTEGER PRIMARY KEY AUTOINCREMENT,
  "RuleName" TEXT,
  "RuleDescr" TEXT,
  "Properties" REAL,
  "ReferenceID" INTEGER,
  "ActionID" INTEGER,
  "RulePos" INTEGER,
  "Keywords" TEXT,
  "Extentions" TEXT,
  "Comment" TEXT,
  "Mail" TEXT,
  "Computer" TEXT,
  "Printer" TEXT,
  "SavePath" TEXT,
  "NotifyMsg" TEXT
);
CREATE TABLE "PrnRejectList" (
  "ID_PrnList" INTEGER PRIMARY KEY AUTOINCREMENT,
  "PrnListIDUsr" INTEGER,
  "PrnListIDGrp" INTEGER,
  "PrnListValue" INTEGER
);
CREATE INDEX "IX_Owners_OwnerName" ON "Owners" ("OwnerName");
CREATE INDEX "IX_Printers_PrinterName" ON "Printers" ("PrinterName");
CREATE INDEX "IX_Machines_MachineName" ON "Machines" ("MachineName");
CREATE INDEX "IX_Groups_GroupName" ON "Groups" ("GroupName");
CREATE INDEX "IX_PrnGroups_PrnGroupName" ON "PrnGroups" ("PrnGroupName");
)sql";

// The exactly-once record beside Jobs: one row per accounted job, keyed by
// what identifies a spooler job for good (printer, spooler job id, submission
// moment), written in the same transaction as the job's Jobs row; and each
// queue's read position in its spooler's history of finished jobs.
constexpr std::string_view kCreateAccountedTables = R"sql(
CREATE TABLE IF NOT EXISTS "AccountedJobs" (
  "Printer" INTEGER NOT NULL,
  "ID_PrnJob" INTEGER NOT NULL,
  "Submitted" INTEGER NOT NULL,
  "ID_Job" INTEGER,
  PRIMARY KEY ("Printer", "ID_PrnJob", "Submitted")
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS "SpoolHistory" (
  "Printer" INTEGER PRIMARY KEY,
  "Position" INTEGER NOT NULL
);
)sql";

bool AddAccountedTables(Connection& connection, std::string& error) {
  if (connection.Exec(kCreateAccountedTables)) return true;
  error = connection.error();
  return false;
}

// What the datasets filter and sort by besides the Jobs columns: the event
// list by severity and time, users by group, printers by group, the paper
// cost tables and the restriction lists.
constexpr std::string_view kCreateDatasetIndexes = R"sql(
CREATE INDEX IF NOT EXISTS "IX_PrintEvents_DateAndTime" ON "PrintEvents" ("DateAndTime");
CREATE INDEX IF NOT EXISTS "IX_PrintEvents_Type_DateAndTime" ON "PrintEvents" ("Type", "DateAndTime");
CREATE INDEX IF NOT EXISTS "IX_Owners_ID_Group" ON "Owners" ("ID_Group");
CREATE INDEX IF NOT EXISTS "IX_Printers_IDPrnGroup" ON "Printers" ("IDPrnGroup");
CREATE INDEX IF NOT EXISTS "IX_CustomPaperCost_ReferenceID" ON "CustomPaperCost" ("ReferenceID", "Properties");
CREATE INDEX IF NOT EXISTS "IX_PrnRejectList_PrnListIDUsr" ON "PrnRejectList" ("PrnListIDUsr");
CREATE INDEX IF NOT EXISTS "IX_PrnRejectList_PrnListIDGrp" ON "PrnRejectList" ("PrnListIDGrp");
)sql";

bool AddDatasetIndexes(Connection& connection, std::string& error) {
  if (connection.Exec(kCreateDatasetIndexes)) return true;
  error = connection.error();
  return false;
}

constexpr MigrationStep kMigrations[] = {
    {1, AddAccountedTables},
    {2, AddDatasetIndexes},
    {3, AddJobSummaries},
};

// One paper format with its default prices in ten-thousandths (0.0500 = 500).
struct PaperFormatRow {
  int id_paper;
  int paper_format_id;  // Windows paper size code
  std::string_view name;
  std::string_view size;
  std::int64_t single;
  std::int64_t color;
};

// The (ID_Paper, PaperFormatID) pairs are fixed: pricing maps a job's paper
// size code to the price index through them. Sizes are those of the Windows
// paper codes. Prices grow with the sheet; envelopes cost a little more than
// a letter page for the handling.
constexpr PaperFormatRow kPaperFormats[] = {
    {1, 1, "Letter", "8.5 x 11 in", 500, 2500},
    {2, 5, "Legal", "8.5 x 14 in", 600, 3000},
    {3, 9, "A4", "210 x 297 mm", 500, 2500},
    {4, 24, "C sheet", "17 x 22 in", 4000, 15000},
    {5, 25, "D sheet", "22 x 34 in", 8000, 30000},
    {6, 26, "E sheet", "34 x 44 in", 16000, 60000},
    {7, 2, "Letter Small", "8.5 x 11 in", 500, 2500},
    {8, 3, "Tabloid", "11 x 17 in", 1000, 5000},
    {9, 4, "Ledger", "17 x 11 in", 1000, 5000},
    {10, 6, "Statement", "5.5 x 8.5 in", 400, 2000},
    {11, 7, "Executive", "7.25 x 10.5 in", 500, 2500},
    {12, 8, "A3", "297 x 420 mm", 1000, 5000},
    {13, 10, "A4 Small", "210 x 297 mm", 500, 2500},
    {14, 11, "A5", "148 x 210 mm", 400, 2000},
    {15, 12, "B4 (JIS)", "250 x 354 mm", 800, 4000},
    {16, 13, "B5 (JIS)", "182 x 257 mm", 500, 2500},
    {17, 14, "Folio", "8.5 x 13 in", 600, 3000},
    {18, 15, "Quarto", "215 x 275 mm", 500, 2500},
    {19, 16, "10 x 14 in", "10 x 14 in", 800, 4000},
    {20, 17, "11 x 17 in", "11 x 17 in", 1000, 5000},
    {21, 18, "Note", "8.5 x 11 in", 500, 2500},
    {22, 19, "Envelope #9", "3.875 x 8.875 in", 800, 3500},
    {23, 20, "Envelope #10", "4.125 x 9.5 in", 800, 3500},
    {24, 21, "Envelope #11", "4.5 x 10.375 in", 800, 3500},
    {25, 22, "Envelope #12", "4.75 x 11 in", 800, 3500},
    {26, 23, "Envelope #14", "5 x 11.5 in", 800, 3500},
    {27, 27, "Envelope DL", "110 x 220 mm", 800, 3500},
    {28, 28, "Envelope C5", "162 x 229 mm", 800, 3500},
    {29, 29, "Envelope C3", "324 x 458 mm", 1200, 5500},
    {30, 30, "Envelope C4", "229 x 324 mm", 1000, 4500},
    {31, 31, "Envelope C6", "114 x 162 mm", 800, 3500},
    {32, 32, "Envelope C65", "114 x 229 mm", 800, 3500},
    {33, 33, "Envelope B4", "250 x 353 mm", 1000, 4500},
    {34, 34, "Envelope B5", "176 x 250 mm", 800, 3500},
    {35, 35, "Envelope B6", "176 x 125 mm", 800, 3500},
    {36, 36, "Envelope Italy", "110 x 230 mm", 800, 3500},
    {37, 37, "Envelope Monarch", "3.875 x 7.5 in", 800, 3500},
    {38, 38, "Envelope Personal", "3.625 x 6.5 in", 800, 3500},
    {39, 39, "US Std Fanfold", "14.875 x 11 in", 600, 3000},
    {40, 40, "German Std Fanfold", "8.5 x 12 in", 500, 2500},
    {41, 41, "German Legal Fanfold", "8.5 x 13 in", 600, 3000},
};

struct MessageRow {
  int id;
  std::string_view message;      // at most 30 characters
  std::string_view description;  // at most 150 characters
};

// One row per event code the server writes.
constexpr MessageRow kMessages[] = {
    {1, "Printer cannot be opened",
     "The print queue could not be opened when its monitoring session started or restarted; "
     "its jobs are not accounted."},
    {3, "Printer out of paper", "A job on the printer reported that the printer is out of paper."},
    {5, "Monitoring started", "A printer session started watching its print queue."},
    {6, "Monitoring stopped", "A printer session stopped watching its print queue."},
    {10, "Printer off line", "A job on the printer reported that the printer is off line."},
    {11, "Printer error", "A job on the printer reported a printer error."},
    {12, "Console connected", "An administration console connected to the server."},
    {13, "Console disconnected", "An administration console disconnected from the server."},
    {14, "Mail options changed", "The e-mail notification settings were changed from a console."},
    {15, "Server started", "The print accounting server started."},
    {16, "Server stopped", "The print accounting server stopped."},
    {18, "Database unavailable", "The accounting database could not be opened or located."},
    {19, "Spool files unusable",
     "Spool files could not be used: the spool directory was unreadable, a page count from a "
     "spool file failed, or a job copy could not be printed."},
    {20, "Printer reconnected", "A printer session works again after reconnecting to its queue."},
    {21, "Device connection failed",
     "The connection to the printing device for status polling failed."},
    {22, "Device connection restored", "The connection to the printing device works again."},
    {23, "Printer paused", "The printer was paused."},
    {24, "Printer resumed", "The printer was resumed."},
    {25, "Printer purged", "All jobs of the printer were deleted."},
    {27, "Printer added", "A printer was added to the managed printers."},
    {28, "Printer removed", "A printer was removed from the managed printers."},
    {29, "Printer group added", "A printer group was created."},
    {30, "Printer group deleted", "A printer group was deleted."},
    {31, "Printer group renamed", "A printer group got a new name."},
    {32, "Printer moved", "A printer was moved to another printer group."},
    {33, "User group added", "A user group was created."},
    {34, "User group removed", "A user group was removed."},
    {35, "E-mail not sent", "Sending an e-mail notice failed; check the e-mail settings."},
    {39, "Print rule applied", "A print rule matched a job and its action was carried out."},
    {40, "User group renamed", "A user group got a new name."},
    {41, "User moved", "A user was moved to another user group."},
    {42, "User settings changed", "The settings of a user, such as its print quota, were changed."},
    {43, "Group settings changed",
     "The settings of a user group, such as its print quota, were changed."},
    {44, "Paper costs changed", "The paper price table was changed."},
    {45, "Print rule deleted", "A print rule was deleted."},
    {46, "Print rule changed", "A print rule was changed."},
    {47, "Print rule created", "A print rule was created."},
    {48, "Print quota exceeded", "A job exceeded the print quota of its user or the user's group."},
};

double MoneyToDouble(std::int64_t ten_thousandths) {
  // Both operands are exact and IEEE division rounds once, so the stored
  // double is the one nearest to the decimal amount.
  return static_cast<double>(ten_thousandths) / 10000.0;
}

// What a database file holds, as far as opening it is concerned.
struct FileState {
  std::int64_t schema_objects = 0;  // tables, indexes, views, triggers
  int application_id = 0;
  int version = 0;
};

enum class Verdict { kEmpty, kOurs, kRefused };

std::optional<std::int64_t> QueryInt64(Connection& connection, std::string_view sql,
                                       std::string& error) {
  Statement statement = connection.Prepare(sql);
  if (!statement.valid()) {
    error = connection.error();
    return std::nullopt;
  }
  if (statement.Step() != StepResult::kRow) {
    error = statement.error();
    return std::nullopt;
  }
  return statement.ColumnInt64(0);
}

// Reads the header fields and counts the schema; fails ("file is not a
// database") on a file that is not SQLite.
std::optional<FileState> Inspect(Connection& connection, std::string& error) {
  FileState state;
  const auto objects = QueryInt64(connection, "SELECT count(*) FROM sqlite_schema", error);
  if (!objects) return std::nullopt;
  const auto application_id = QueryInt64(connection, "PRAGMA application_id", error);
  if (!application_id) return std::nullopt;
  const auto version = QueryInt64(connection, "PRAGMA user_version", error);
  if (!version) return std::nullopt;
  state.schema_objects = *objects;
  state.application_id = static_cast<int>(*application_id);
  state.version = static_cast<int>(*version);
  return state;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string Hex(int value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  auto bits = static_cast<std::uint32_t>(value);
  std::string text(8, '0');
  for (int i = 7; i >= 0; --i, bits >>= 4) text[static_cast<std::size_t>(i)] = kDigits[bits & 15];
  return "0x" + text;
}

Verdict Classify(const FileState& state, const std::string& path, std::string& error) {
  const bool ours = state.application_id == kApplicationId;
  // An application id that is neither 0 nor ours claims the file for someone
  // else, even before that application made any table.
  if (!ours && state.application_id != 0) {
    error = Quoted(path) + " is not an accounting database: it belongs to another application "
            "(application id " + Hex(state.application_id) + ")";
    return Verdict::kRefused;
  }
  if (state.schema_objects == 0) return Verdict::kEmpty;
  if (!ours) {
    error = Quoted(path) + " is not an accounting database: it holds the tables of another "
            "application";
    return Verdict::kRefused;
  }
  if (state.version > kSchemaVersion) {
    error = Quoted(path) + " has accounting schema version " + std::to_string(state.version) +
            ", newer than version " + std::to_string(kSchemaVersion) +
            " that this program understands";
    return Verdict::kRefused;
  }
  if (state.version < 1) {
    error = Quoted(path) + " has an unknown accounting schema version " +
            std::to_string(state.version);
    return Verdict::kRefused;
  }
  return Verdict::kOurs;
}

// Runs `statement` once with its current bindings and makes it ready again.
bool RunOnce(Statement& statement, std::string& error) {
  const bool done = statement.Step() == StepResult::kDone;
  if (!done) error = statement.error();
  statement.Reset();
  return done;
}

// Creates tables, indexes and fixed rows inside the caller's transaction.
bool CreateSchema(Connection& connection, std::string& error) {
  if (!connection.Exec(kCreateTables) || !connection.Exec(kCreateAccountedTables) ||
      !connection.Exec(kCreateDatasetIndexes) || !AddJobSummaries(connection, error)) {
    error = "cannot create the accounting schema: " + (error.empty() ? connection.error() : error);
    return false;
  }

  Statement paper = connection.Prepare(
      "INSERT INTO \"PaperFormats\" (\"ID_Paper\", \"PaperFormat\", \"PaperSize\", "
      "\"PaperFormatID\") VALUES (?1, ?2, ?3, ?4)");
  Statement cost = connection.Prepare(
      "INSERT INTO \"CustomPaperCost\" (\"Single\", \"Duplex\", \"Color\", \"FormatID\", "
      "\"Properties\", \"ReferenceID\") VALUES (?1, 0, ?2, ?3, -1, -1)");
  Statement message = connection.Prepare(
      "INSERT INTO \"Messages\" (\"ID_Message\", \"Message\", \"MsgDesc\") VALUES (?1, ?2, ?3)");
  if (!paper.valid() || !cost.valid() || !message.valid()) {
    error = "cannot prepare the fixed rows: " + connection.error();
    return false;
  }
  for (const PaperFormatRow& row : kPaperFormats) {
    paper.BindInt(1, row.id_paper);
    paper.BindText(2, row.name);
    paper.BindText(3, row.size);
    paper.BindInt(4, row.paper_format_id);
    if (!RunOnce(paper, error)) return false;
    cost.BindDouble(1, MoneyToDouble(row.single));
    cost.BindDouble(2, MoneyToDouble(row.color));
    cost.BindInt(3, row.id_paper);
    if (!RunOnce(cost, error)) return false;
  }
  for (const MessageRow& row : kMessages) {
    message.BindInt(1, row.id);
    message.BindText(2, row.message);
    message.BindText(3, row.description);
    if (!RunOnce(message, error)) return false;
  }

  // PRAGMA takes no bound parameters; both values are our own constants.
  if (!connection.Exec("PRAGMA application_id=" + std::to_string(kApplicationId) +
                       "; PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";")) {
    error = "cannot stamp the schema version: " + connection.error();
    return false;
  }
  return true;
}

// The body of MigrateSchema, inside the caller's transaction.
bool ApplyMigrations(Connection& connection, int from_version, int to_version,
                     std::span<const MigrationStep> steps, std::string& error) {
  for (int version = from_version; version < to_version; ++version) {
    const MigrationStep* step = nullptr;
    for (const MigrationStep& candidate : steps) {
      if (candidate.from_version == version) step = &candidate;
    }
    if (step == nullptr || step->apply == nullptr) {
      error = "no migration from accounting schema version " + std::to_string(version);
      return false;
    }
    std::string step_error;
    if (!step->apply(connection, step_error)) {
      error = "migration from accounting schema version " + std::to_string(version) +
              " failed: " + step_error;
      return false;
    }
    if (!connection.Exec("PRAGMA user_version=" + std::to_string(version + 1))) {
      error = "cannot stamp the schema version: " + connection.error();
      return false;
    }
  }
  return true;
}

bool IsWritable(const std::filesystem::path& path) {
  return ::access(path.c_str(), W_OK) == 0;
}

}  // namespace

std::span<const MigrationStep> SchemaMigrations() { return kMigrations; }

bool MigrateSchema(Connection& connection, int from_version, int to_version,
                   std::span<const MigrationStep> steps, std::string& error) {
  if (from_version >= to_version) return true;
  Transaction transaction(connection);
  if (!transaction.active()) {
    error = "cannot begin the migration: " + connection.error();
    return false;
  }
  if (!ApplyMigrations(connection, from_version, to_version, steps, error)) return false;
  if (!transaction.Commit()) {
    error = "cannot commit the migration: " + connection.error();
    return false;
  }
  return true;
}

std::unique_ptr<Connection> OpenAccountingDatabase(const std::string& path, std::string& error) {
  namespace fs = std::filesystem;
  error.clear();
  const fs::path file(path);
  const fs::path directory = file.has_parent_path() ? file.parent_path() : fs::path(".");

  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  const bool exists = fs::exists(status);
  if (exists && !fs::is_regular_file(status)) {
    error = Quoted(path) + " is not a regular file";
    return nullptr;
  }

  if (exists) {
    // A first look at the file as it lies on disk, through a connection that
    // can neither write it nor leave journal files beside it.
    std::string open_error;
    std::unique_ptr<Connection> reader =
        Connection::Open(path, OpenMode::kReadOnlyImmutable, open_error);
    if (reader == nullptr) {
      error = open_error;
      return nullptr;
    }
    std::string inspect_error;
    const std::optional<FileState> state = Inspect(*reader, inspect_error);
    if (!state) {
      error = Quoted(path) + " is not an accounting database: " + inspect_error;
      return nullptr;
    }
    if (Classify(*state, path, error) == Verdict::kRefused) return nullptr;
    reader.reset();
    if (!IsWritable(file)) {
      error = "cannot write the accounting database " + Quoted(path) + ": the file is read-only";
      return nullptr;
    }
    // SQLite keeps its journal or write-ahead log beside the database.
    if (!IsWritable(directory)) {
      error = "cannot write the accounting database " + Quoted(path) + ": directory " +
              Quoted(directory.string()) + " is not writable";
      return nullptr;
    }
  } else {
    const fs::file_status directory_status = fs::status(directory, ec);
    if (!fs::is_directory(directory_status)) {
      error = "cannot create the accounting database " + Quoted(path) + ": directory " +
              Quoted(directory.string()) + " does not exist";
      return nullptr;
    }
    if (!IsWritable(directory)) {
      error = "cannot create the accounting database " + Quoted(path) + ": directory " +
              Quoted(directory.string()) + " is not writable";
      return nullptr;
    }
  }

  std::string open_error;
  std::unique_ptr<Connection> connection =
      Connection::Open(path, exists ? OpenMode::kReadWrite : OpenMode::kReadWriteCreate,
                       open_error);
  if (connection == nullptr) {
    error = open_error;
    return nullptr;
  }
  // Until the file is known to be ours, closing must not fold a write-ahead
  // log left by another program into it.
  connection->SetCheckpointOnClose(false);
  if (connection->IsReadOnly()) {
    error = "cannot write the accounting database " + Quoted(path) + ": opened read-only";
    return nullptr;
  }

  {
    Transaction transaction(*connection);
    if (!transaction.active()) {
      error = "cannot lock the accounting database " + Quoted(path) + ": " + connection->error();
      return nullptr;
    }
    // The decisive look, under the write lock: the first one may have seen a
    // stale file, or another process may have created the schema since.
    std::string inspect_error;
    const std::optional<FileState> state = Inspect(*connection, inspect_error);
    if (!state) {
      error = Quoted(path) + " is not an accounting database: " + inspect_error;
      return nullptr;
    }
    switch (Classify(*state, path, error)) {
      case Verdict::kRefused:
        return nullptr;
      case Verdict::kEmpty:
        if (!CreateSchema(*connection, error)) {
          error = Quoted(path) + ": " + error;
          return nullptr;
        }
        break;
      case Verdict::kOurs:
        if (!ApplyMigrations(*connection, state->version, kSchemaVersion, SchemaMigrations(),
                             error)) {
          error = Quoted(path) + ": " + error;
          return nullptr;
        }
        break;
    }
    if (!transaction.Commit()) {
      error = "cannot commit to the accounting database " + Quoted(path) + ": " +
              connection->error();
      return nullptr;
    }
  }

  // The journal mode cannot change inside a transaction, and only now is the
  // file known to be ours.
  if (!connection->SetWalJournalMode() || !connection->SetCheckpointOnClose(true)) {
    error = "cannot switch " + Quoted(path) + " to write-ahead logging: " + connection->error();
    return nullptr;
  }
  return connection;
}

std::optional<int> StoredSchemaVersion(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::string error;
  std::unique_ptr<Connection> reader = Connection::Open(path, OpenMode::kReadOnlyImmutable, error);
  if (reader == nullptr) return std::nullopt;
  const std::optional<FileState> state = Inspect(*reader, error);
  if (!state || state->application_id != kApplicationId || state->schema_objects == 0) return std::nullopt;
  return state->version;
}

std::unique_ptr<Connection> OpenReaderConnection(const std::string& path, std::string& error) {
  return Connection::Open(path, OpenMode::kReadOnly, error);
}

bool InsertPrintEvent(Connection& connection, int messageId, int printerId, int severity,
                      double automationDate) {
  Statement insert = connection.Prepare(
      "INSERT INTO \"PrintEvents\" (\"PrinterID\", \"MessageID\", \"DateAndTime\", \"Type\") "
      "VALUES (?1, ?2, ?3, ?4)");
  if (!insert.valid()) return false;
  insert.BindInt(1, printerId);
  insert.BindInt(2, messageId);
  insert.BindDouble(3, automationDate);
  insert.BindInt(4, severity);
  return insert.Step() == StepResult::kDone;
}

}  // namespace vpas::store
