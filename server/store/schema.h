// The accounting database: its schema, fixed rows, version checks and opening.
//
// A database file is ours when its SQLite application id is kApplicationId;
// its schema version is PRAGMA user_version. A new (missing or empty) file gets
// the whole schema and its fixed rows in one transaction. An existing file of
// ours is opened as it is, apart from the versioned migration steps that bring
// an older schema up to kSchemaVersion. Any other file is refused and left
// exactly as it was: never written, truncated or deleted.

#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "server/store/sqlite.h"

namespace vpas::store {

// Column lengths in characters of the text columns that the server writes;
// texts are cut to them before they are stored (the database does not check).
inline constexpr size_t kOwnerNameLength = 30;
inline constexpr size_t kFullNameLength = 50;
inline constexpr size_t kDescriptionLength = 50;
inline constexpr size_t kEMailLength = 50;
inline constexpr size_t kGroupNameLength = 30;
inline constexpr size_t kMachineNameLength = 30;
inline constexpr size_t kPrinterNameLength = 50;
inline constexpr size_t kPrnGroupNameLength = 50;
inline constexpr size_t kServerNameLength = 32;
inline constexpr size_t kSpoolDirLength = 64;
inline constexpr size_t kDocumentLength = 64;
inline constexpr size_t kRuleNameLength = 50;
inline constexpr size_t kRuleDescrLength = 100;
inline constexpr size_t kKeywordsLength = 50;
inline constexpr size_t kExtentionsLength = 50;
inline constexpr size_t kCommentLength = 100;
inline constexpr size_t kMailLength = 50;
inline constexpr size_t kComputerLength = 60;
inline constexpr size_t kPrinterLength = 60;
inline constexpr size_t kSavePathLength = 100;
inline constexpr size_t kNotifyMsgLength = 100;

// Schema version this program writes and understands.
inline constexpr int kSchemaVersion = 4;
// SQLite application id that marks an accounting database ("VPAS").
inline constexpr int kApplicationId = 0x56504153;

// One migration step: brings a database from `from_version` to
// from_version + 1. It runs inside the migration's transaction and returns
// false with `error` filled to abort the whole migration.
struct MigrationStep {
  int from_version;
  bool (*apply)(Connection& connection, std::string& error);
};

// The steps of this program, one per version below kSchemaVersion.
std::span<const MigrationStep> SchemaMigrations();

// Applies `steps` from `from_version` up to `to_version` in one immediate
// transaction, setting user_version after each step. True when the database
// is at `to_version` afterwards (also when nothing was to do). False, with
// `error` filled and the database unchanged, when a step is missing or fails.
bool MigrateSchema(Connection& connection, int from_version, int to_version,
                   std::span<const MigrationStep> steps, std::string& error);

// Opens the accounting database at `path` for reading and writing, creating the
// file and the schema when the file does not exist or is an empty SQLite
// database. The connection is in WAL mode with the options of Connection::Open.
// Returns nullptr with a readable `error` when the file is not a database, holds
// another application's schema, has a newer schema version, is not a regular
// file, or the file or its directory cannot be written.
// Thread-safe in the sense that separate calls use separate connections.
std::unique_ptr<Connection> OpenAccountingDatabase(const std::string& path, std::string& error);

// The schema version of an existing accounting database file, read without
// changing it; nothing when the file is missing, not a database or not ours.
std::optional<int> StoredSchemaVersion(const std::string& path);

// Opens a read-only connection for reports on an existing accounting database.
// It checks nothing beyond what opening does; nullptr with `error` on failure.
std::unique_ptr<Connection> OpenReaderConnection(const std::string& path, std::string& error);

// Appends one PrintEvents row: `messageId` is the event code, `printerId` the
// ID_Printer concerned (-1 for the server itself), `severity` 2 information,
// 3 warning or 4 critical error, `automationDate` the local moment as days
// since 30 December 1899. False when the insert fails.
bool InsertPrintEvent(Connection& connection, int messageId, int printerId, int severity,
                      double automationDate);

}  // namespace vpas::store
