// The accounting data module `dLocal`: every operation the server performs on the accounting tables.
//
// Design note. One writer connection serves every operation; `dbMutex_` (a
// recursive mutex) is held for the whole of each public operation, so no two
// operations ever run at once on the connection and a find-or-create can never
// make a second row for a name. The seven named locks keep one order
// (QuotaLock -> OwnerLock -> UserReadLock -> GroupReadLock; JobsLock ->
// OwnerLock; UserWriteLock or GroupWriteLock -> UserReadLock -> GroupReadLock)
// and are always taken BEFORE dbMutex_, never while holding it: an operation
// that needs another operation guarded by a named lock calls its private
// unlocked form. Statements are prepared once and cached per SQL text. The
// look-ups each job makes on users, groups, computers, printers, printer
// groups and rules are remembered until the connection next writes one of
// those tables (lookup_memo.h); the file has no other writer.
// Nothing raises to callers: missing rows give -1 / false / empty, database
// failures 0 / false / empty, as each declaration says. Texts are cut to their
// column's length in characters before they are stored.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/directory.h"
#include "server/store/lookup_memo.h"
#include "shared/money.h"
#include "shared/records.h"
#include "server/store/event_feed.h"
#include "server/store/server_counters.h"

namespace vpas::store {

class Connection;
class Statement;
enum class StepResult;

inline constexpr const char* kUnknownGroup = "Unknown";
inline constexpr const char* kLocalPrinterGroup = "Server Local Printer(s)";
inline constexpr const char* kServerEventPrinterText = "Vexlor Print Admin Server";

// The value types consoles and tools share live in shared/records.h.
using vpas::FeedEvent;
using vpas::GroupRecord;
using vpas::kPaperFormatCount;
using vpas::OwnerRecord;
using vpas::PricePair;
using vpas::PriceTable;
using vpas::RuleRecord;
using vpas::StatusCounters;

// One Jobs row as job accounting writes it.
struct JobRow {
  std::int64_t ID_PrnJob = 0;  // the spooler's job id (unsigned 32-bit there)
  std::string Document;
  int Owner = -1;
  int Machine = 0;
  int Printer = -1;
  std::int64_t PrintPages = 0;
  double PrintDateTime = 0;  // automation date, local time
  std::int64_t JobSize = 0;  // bytes
  Money Cost;
  int Copies = 1;
  bool Color = false;
  int PaperFormat = 0;  // the job's paper size code
  // Not a Jobs column: the moment the spooler took the job (PackedSubmitted),
  // which with Printer and ID_PrnJob names the job for the exactly-once record.
  std::int64_t Submitted = 0;
};

// What InsertJob did with a row.
enum class InsertJobResult {
  kInserted,          // the Jobs row and the job's exactly-once record were written together
  kAlreadyAccounted,  // the job has its row already; nothing was written
  kFailed,            // nothing was written
};

// The print server a printer belongs to, as its PrnServers row says.
struct PrinterSpoolInfo {
  std::string ServerName;  // empty when the printer or its server row is missing
  std::string SpoolDir;
};

// What the data module needs of the printer sessions, which live above it:
// it reads them and hands them prices, and never creates or removes one.
// Implemented by the session list; every method may be called under the data
// module's locks, so implementations must not call back into TdLocal.
class SessionDirectory {
 public:
  virtual ~SessionDirectory() = default;
  // Calls fn(PrinterID, PrinterGroupID) for every session and gives each the
  // price table fn returns.
  virtual void ReloadSessionPrices(const std::function<PriceTable(int printerId, int printerGroupId)>& fn) = 0;
  // Name of the session whose PrinterID is printerId; empty when none.
  virtual std::string SessionNameOf(int printerId) = 0;
};

// A Printers row that is managed (Properties other than -1), as start-up reads it.
struct ManagedPrinter {
  std::string PrinterName;  // the stored (normalised) name
  int IDPrnGroup = 0;
  int Properties = 0;
};

// The spool directory of a print server ("\\NAME", or empty for this machine),
// as the spooler gives it; empty when unknown.
using SpoolDirLookup = std::function<std::string(const std::string& printServer)>;


class TdLocal {
 public:
  // The platform parts stay owned by the caller and must outlive the module.
  TdLocal(platform::Clock& clock, platform::Directory& directory);
  ~TdLocal();
  TdLocal(const TdLocal&) = delete;
  TdLocal& operator=(const TdLocal&) = delete;

  // ---- lifetime -----------------------------------------------------------

  // Opens (creating when new) the accounting database at path; then
  // LoadDefaultPrices. False with `error` set when it cannot be opened; the
  // file is then left untouched.
  bool Open(const std::string& path, std::string& error);
  void Close();
  bool IsOpen() const;
  std::string DatabasePath() const;
  // How long an operation waits for another process's write lock before it
  // gives its failure result (5 s unless changed).
  void SetBusyTimeout(std::chrono::milliseconds timeout);

  // Where the server log lines of the module go (the host's AppendLog) and the
  // session list; both optional, set before the module is shared.
  void SetLogSink(std::function<void(const std::string&)> appendLog);
  void SetSessionDirectory(SessionDirectory* sessions);
  // Where a new PrnServers row takes its spool directory from; without one it
  // is stored empty. Set before the module is shared.
  void SetSpoolDirLookup(SpoolDirLookup lookup);

  // The seven named locks, for the engine operations that must not interleave
  // (QuotaLock: CheckJobQuota; JobsLock: RecordJob). Take them before calling
  // into the module, in the order of the file comment.
  std::mutex OwnerLock;
  std::mutex UserReadLock;
  std::mutex UserWriteLock;
  std::mutex GroupReadLock;
  std::mutex GroupWriteLock;
  std::mutex QuotaLock;
  std::mutex JobsLock;

  // ---- users and groups ---------------------------------------------------

  // ID_Owner of the lower-cased name and its ID_Group in groupId; -1 (both)
  // when missing or on failure. Holds OwnerLock.
  int FindOwner(const std::string& name, int& groupId);
  // FindOwner; a missing user is created with CreateOwner from the directory's
  // full name and description in the group named AccountDomain, without
  // e-mail. -1 on failure. Holds OwnerLock.
  int FindOrCreateOwner(const std::string& name, int& groupId);
  // New row for the lower-cased name: Properties 100000000000, ID_Group of
  // groupName (created when missing), or "Unknown" (created when missing) when
  // groupName is empty. The new ID_Owner; -1 when the name exists or on failure.
  int CreateOwner(const std::string& name, const std::string& fullName, const std::string& groupName,
                  const std::string& email, const std::string& description);
  bool UpdateOwnerNames(const std::string& name, const std::string& fullName, const std::string& description);
  // ID_Group := the group's identifier, or "Unknown" (created when missing)
  // when groupName does not exist. False when the user is missing or on failure.
  bool SetOwnerGroup(const std::string& name, const std::string& groupName);
  // The row with its group's name. False when missing. Holds UserReadLock.
  bool ReadOwner(const std::string& name, OwnerRecord& out);
  // Writes the fields (Credit as Money). False when missing. Holds
  // UserWriteLock. The quota recount after it belongs to the quota engine.
  bool UpdateOwner(const std::string& name, const std::string& fullName, const std::string& description,
                   double properties, const std::string& email, double advProperties, double resetLimit,
                   int prnListId, Money credit);
  bool SetOwnerProperties(const std::string& name, double properties);
  int OwnerCount();
  int GroupIdByName(const std::string& name);
  std::string GroupNameById(int id);
  // False when the name exists. New row: ID_Group max+1, Properties
  // 100400000000, AdvProperties 0, Credit 0, PrnListID -1.
  bool CreateGroup(const std::string& name);
  // Deletes the row only; its users keep their ID_Group.
  bool DeleteGroup(const std::string& name);
  // False when oldName is missing or newName exists.
  bool RenameGroup(const std::string& newName, const std::string& oldName);
  // Holds GroupReadLock. False when missing.
  bool ReadGroup(const std::string& name, GroupRecord& out);
  bool ReadGroup(int id, GroupRecord& out);
  // Holds GroupWriteLock. False when missing.
  bool UpdateGroup(const std::string& name, const std::string& email, double properties, double advProperties,
                   double resetLimit, int prnListId, Money credit);
  int GroupCount();
  // 1-based position in identifier order; empty when out of range.
  std::string GroupNameAt(int position);
  // Full name and description from the platform directory; false only when the
  // look-up itself failed.
  bool DirectoryUserInfo(const std::string& userName, std::string& fullName, std::string& description);
  // The domain of the account the server runs under, from the platform
  // directory; empty when it cannot be read.
  std::string AccountDomain();

  // ---- computers ----------------------------------------------------------

  // Leading "\\" removed, upper-cased; created (max+1, Properties 0) when
  // missing. 0 on failure.
  int FindOrCreateMachine(const std::string& name);
  std::string MachineNameById(int id);

  // ---- printers, printer groups, print servers ----------------------------

  // The normalisation: " on \\" keeps the part after " on ",
  // otherwise " on " keeps the part before; a UNC name gets its server part
  // upper-cased.
  static std::string NormalisePrinterName(const std::string& name);
  // Found: a removed printer (-1) is managed again and moved into groupName or
  // "Unknown". Missing: a new row (max+1, Properties 1) in groupName or
  // "Unknown" (created when missing) on its print server (created when
  // missing). 0 on failure. An empty groupName means none was given.
  int FindOrCreatePrinter(const std::string& groupName, const std::string& printerName);
  int PrinterIdByName(const std::string& name);
  std::string PrinterNameById(int id);
  int PrinterGroupIdOfPrinter(const std::string& name);
  bool SetPrinterGroup(int printerId, const std::string& groupName);
  bool MarkPrinterRemoved(const std::string& name);
  // -1 becomes 0 first; on sets bit 0, off clears it; rule bits stay.
  void SetPrinterMonitoring(const std::string& name, bool on);
  // Properties, -1 when missing.
  int PrinterFlagsOf(const std::string& name);
  bool SetPrinterFlags(const std::string& name, int value);
  // 0 when missing or 0.
  double PrinterSupplyDate(const std::string& name);
  bool SetPrinterSupplyDate(const std::string& name, double value);
  PrinterSpoolInfo PrinterSpoolInfoOf(const std::string& name);
  void SetPrinterSpoolDir(const std::string& name, const std::string& dir);
  // The server part of a UNC name (upper case), or this computer's name for a
  // local queue, looked up in ServerName; -1 when missing.
  int PrintServerIdOf(const std::string& printerName);
  // New PrnServers row for the printer's server with the spooler's spool
  // directory (kept in its case: Linux paths are case-sensitive).
  bool CreatePrintServer(const std::string& printerName);
  // -1 when missing and !createUnknown; else "Unknown" (created when missing).
  int PrinterGroupIdByName(const std::string& name, bool createUnknown);
  // False when it exists; Properties 0, identifier from the database.
  bool CreatePrinterGroup(const std::string& name);
  // Created with max+1 and Properties 0 when missing; 0 on failure.
  int FindOrCreatePrinterGroup(const std::string& name);
  bool RenamePrinterGroup(const std::string& oldName, const std::string& newName);
  bool DeletePrinterGroup(const std::string& name);
  std::string PrinterGroupNameById(int id);
  std::string PrinterGroupNameAt(int position);
  int PrinterGroupCount();
  // Properties, -1 when missing.
  int PrinterGroupMaskOf(const std::string& name);
  bool SetPrinterGroupMask(const std::string& name, int value);
  // The managed printers by group and identifier; nullopt (with `error`) when
  // they cannot be read.
  std::optional<std::vector<ManagedPrinter>> ManagedPrinters(std::string& error);
  // The same operations on a stored printer name (ManagedPrinters gives them),
  // which must not be normalised a second time.
  bool SetPrinterFlagsOfKey(const std::string& key, int value);
  void SetPrinterMonitoringOfKey(const std::string& key, bool on);

  // ---- paper prices -------------------------------------------------------

  // Exactly 41 rows turn into the default set; then the default set fills the
  // default price table and the format name and size text tables.
  void LoadDefaultPrices();
  // The printer's set, else its group's set, else the default set.
  PriceTable LoadSessionPrices(int printerId, int printerGroupId);
  PriceTable DefaultPrices();
  // Format name / size text of format index 1..41; empty out of range.
  std::string PaperFormatName(int formatIndex);
  std::string PaperSizeText(int formatIndex);
  // Index 1..41 of a paper size code through PaperFormats; -1 when unknown.
  int FormatIndexOfPaperCode(int paperCode);
  // The sets of a printer group (groupId), else of a printer (printerId);
  // both -1: every set but the default one, which pricing cannot do without.
  // Every session reloads its prices afterwards.
  void DeletePrices(int groupId, int printerId);
  void SetPrice(int groupId, int printerId, bool allFormats, Money single, Money colour, int formatIndex);

  // ---- rules --------------------------------------------------------------

  void LoadRuleCount();
  bool ReadRule(int position, RuleRecord& out);
  // position -1 appends (RulePos := row count + 1).
  bool WriteRule(int position, const RuleRecord& rule);
  bool DeleteRule(const std::string& name);
  bool MoveRuleUp(int position, const std::string& name);
  bool MoveRuleDown(int position, const std::string& name);

  // ---- quota printer lists ------------------------------------------------

  // 1 added, -2 already listed, -1 failed.
  int AddGroupPrinter(int printerId, const std::string& groupName);
  int AddOwnerPrinter(int printerId, const std::string& userName);
  bool RemoveGroupPrinter(int printerId, const std::string& groupName);
  bool RemoveOwnerPrinter(int printerId, const std::string& userName);
  bool PrinterListed(bool ownSource, int groupId, int printerId, int ownerId);

  // ---- quota usage and recount (data_module_quota.cc) ----------------------

  // qryCountRes: Sum(PrintPages) of the owner's jobs with bDate <= PrintDateTime
  // <= eDate (automation dates), 0 when there are none; nullopt when the query
  // failed. Served by the index on Jobs(Owner, PrintDateTime).
  std::optional<std::int64_t> CountRes(int ownerId, double bDate, double eDate);
  // qryCountResCurr: Sum(Cost) of the same jobs; nullopt when the query failed.
  std::optional<Money> CountResCurr(int ownerId, double bDate, double eDate);
  // PrnListValue of the user's (PrnListIDUsr = ownerId) or the group's
  // (PrnListIDGrp = groupId) PrnRejectList rows in table order; empty for an
  // identifier below 0, nullopt when the query failed.
  std::optional<std::vector<int>> OwnerPrinterList(int ownerId);
  std::optional<std::vector<int>> GroupPrinterList(int groupId);
  // OwnerName of every Owners row in table order; nullopt when the query failed.
  std::optional<std::vector<std::string>> OwnerNames();
  // The quota engine's RecountQuotas, run after a user's or group's settings
  // change and at start; set once before the module is shared. Without one,
  // RecountQuotas does nothing. Call it holding no lock but UserWriteLock or
  // GroupWriteLock (never dbMutex_): the recount reads users and groups.
  void SetQuotaRecount(std::function<void(bool usersOnly)> recount);
  void RecountQuotas(bool usersOnly);

  // ---- events -------------------------------------------------------------

  // Appends the PrintEvents row at the clock's local moment, then the feed
  // entry. False when anything failed (the row may then be missing).
  bool WriteEvent(int code, int printerId, int severity);
  // The same for printer sessions.
  bool WriteSessionEvent(int code, int printerId, int severity);
  bool ClearEvents();
  // The console feed every written event also goes to.
  EventFeed& Feed() { return feed_; }
  const EventFeed& Feed() const { return feed_; }

  // ---- jobs ---------------------------------------------------------------

  // Appends one Jobs row (ID_Job from the database; Document cut to its
  // column) and the record that the job (Printer, ID_PrnJob, Submitted) is
  // accounted, in one transaction. A job already recorded gets no second row:
  // kAlreadyAccounted, with one log line naming it. kFailed when the database
  // is closed or a write failed; nothing is written then. The caller holds
  // JobsLock.
  InsertJobResult InsertJob(const JobRow& row);
  // Runs body inside one transaction of the writer connection, so the writes
  // of many operations cost one commit; their own transactions become
  // savepoints of it. The connection is locked only to begin and to end it:
  // body takes the locks of its operations as they come. True when the
  // transaction committed, or when it could not begin and body's operations
  // committed each on its own; false when the commit failed and everything
  // body wrote is undone. Host loop only: nothing that cannot run inside a
  // transaction (compacting, closing) may run meanwhile.
  bool InOneTransaction(const std::function<void()>& body);
  // True when the job has its exactly-once record; nullopt when the database
  // cannot tell. Any thread.
  std::optional<bool> IsJobAccounted(int printerId, std::int64_t jobId, std::int64_t submitted);
  // The stored read position of the printer in its spooler's history of
  // finished jobs: 0 when none is stored, nullopt when the database cannot
  // tell. Any thread.
  std::optional<std::uint64_t> HistoryPosition(int printerId);
  // Stores the position; false on failure.
  bool SetHistoryPosition(int printerId, std::uint64_t position);

  // ---- jobs and maintenance -----------------------------------------------

  // Deletes jobs from before 00:00 of the day `months` calendar months ago
  // (day kept, or the last day of a shorter month). False on failure.
  bool DeleteJobsBefore(int months);
  // VACUUM INTO path.bak, then the .bak replaces path, falling back to the
  // file as it was when a step fails; the connection is open again afterwards in every case. True
  // when the file was compacted; a failure never loses the database.
  bool CompactDatabase(const std::string& path);

  // ---- counters -----------------------------------------------------------

  // The server's status counters (sessions, devices, consoles, quota figures).
  ServerCounters& Status() { return counters_; }
  const ServerCounters& Status() const { return counters_; }

 private:
  // Runs fn with the writer connection under dbMutex_; `fallback` when closed.
  template <typename T, typename Fn>
  T WithDb(T fallback, Fn&& fn);
  // The cached statement for sql, reset and with bindings cleared; invalid
  // when the database is closed or the SQL does not compile.
  Statement& Query(std::string_view sql);
  // max(column)+1 of table (1 for an empty table); 0 on failure.
  int NextId(const char* table, const char* column);
  // Unlocked forms of the operations that hold a named lock.
  int FindOwnerUnlocked(const std::string& name, int& groupId);
  void Log(const std::string& subject);
  // Called under dbMutex_ after every open of db_: forgets the remembered
  // look-ups and has every write to their tables forget them again.
  void WatchLookupTables();
  // Called under dbMutex_ after every open of db_: the commits that write
  // jobs leave the copying of the log into the file to a thread of its own.
  void CheckpointOffTheWriter();
  void ForgetLookups();
  // Before db_ is closed or replaced: forgets and keeps nothing until watched again.
  void StopRemembering();
  // Keeps a look-up's answer when it may be remembered: its tables are watched
  // and it was read outside any transaction. Under dbMutex_.
  bool MayRemember() const;
  template <typename Memo, typename Key, typename Value>
  void Remember(Memo& memo, const Key& key, Value&& value) {
    if (MayRemember()) memo.Keep(key, std::forward<Value>(value));
  }

  // private helpers of the users, groups, machines and printer lists area
  // Row look-ups by the stored name form (already lower-cased and cut):
  // the identifier, -1 when missing, nullopt when the database failed.
  std::optional<int> OwnerRowOf(const std::string& storedName, int& groupId);
  std::optional<int> GroupRowOf(const std::string& storedName);
  // ID_Group of the group (cut to its column), created when missing; an empty
  // name means "Unknown". nullopt on failure.
  std::optional<int> EnsureGroup(const std::string& name);
  // CreateOwner that also gives the new row's ID_Group.
  int CreateOwnerRow(const std::string& name, const std::string& fullName, const std::string& groupName,
                     const std::string& email, const std::string& description, int& groupId);
  // kRow with out filled, kDone when missing, kError on failure.
  StepResult ReadGroupWhere(const std::string& sql, const std::function<void(Statement&)>& bind, GroupRecord& out);
  // (end users area)
  // private helpers of the prices, rules and maintenance area
  // Rows of the set (Properties = printerId, ReferenceID = groupId) into
  // table at their FormatID; the number of rows read, -1 on failure.
  int ReadPriceSet(int printerId, int groupId, PriceTable& table);
  // Gives every session the prices LoadSessionPrices finds for it.
  void ReloadAllSessionPrices();
  // Rows of Rules, -1 on failure; RuleCount := count when count >= 0.
  int CountRules();
  void StoreRuleCount(int count);
  // (end prices area)

  platform::Clock& clock_;
  platform::Directory& directory_;
  SpoolDirLookup spoolDirOf_;

  mutable std::recursive_mutex dbMutex_;
  std::unique_ptr<Connection> db_;                            // guarded by dbMutex_
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> queries_;  // guarded by dbMutex_
  std::string path_;                                          // guarded by dbMutex_
  std::chrono::milliseconds busyTimeout_{5000};  // guarded by dbMutex_
  PriceTable defaultPrices_{};                                // guarded by dbMutex_
  std::array<std::string, kPaperFormatCount> formatNames_;    // guarded by dbMutex_
  std::array<std::string, kPaperFormatCount> paperSizes_;     // guarded by dbMutex_

  std::function<void(const std::string&)> appendLog_;
  SessionDirectory* sessions_ = nullptr;

  mutable std::mutex quotaRecountMutex_;
  std::function<void(bool)> quotaRecount_;  // guarded by quotaRecountMutex_

  EventFeed feed_;
  ServerCounters counters_;

  // The remembered look-ups each job makes; an optional without a value
  // remembers a missing row.
  struct OwnerRow {
    int id = -1;
    int groupId = -1;
  };
  bool lookupsWatched_ = false;  // guarded by dbMutex_
  LookupMemo<std::string, OwnerRow> ownerRows_;
  LookupMemo<std::string, std::optional<OwnerRecord>> owners_;
  LookupMemo<std::string, std::optional<GroupRecord>> groupsByName_;
  LookupMemo<int, std::optional<GroupRecord>> groupsById_;
  LookupMemo<std::string, int> machines_;
  LookupMemo<std::string, int> printerFlags_;
  LookupMemo<std::string, int> printerGroupMasks_;
  LookupMemo<int, std::optional<RuleRecord>> rules_;
};

// The text cut to at most `characters` UTF-8 characters (never inside one).
std::string CutToColumn(const std::string& text, size_t characters);

template <typename T, typename Fn>
T TdLocal::WithDb(T fallback, Fn&& fn) {
  std::lock_guard lock(dbMutex_);
  if (!db_) return fallback;
  return fn(*db_);
}

}  // namespace vpas::store
