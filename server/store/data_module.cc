// The data module's core: database lifetime, cached statements, identifiers, the event feed and the counters.
#include "server/store/data_module.h"

#include <algorithm>

#include "server/store/event_codes.h"
#include "server/store/schema.h"
#include "server/store/sqlite.h"
#include "shared/automation_date.h"
#include "shared/date_time_text.h"

namespace vpas::store {

// Characters are counted by UTF-8 lead bytes, and the text is cut just before the start of
// character number characters + 1. "Grüße" cut to 3 gives "Grü", which is 4 bytes. Shorter text
// comes back whole, and 0 gives an empty string for any non-empty text.
std::string CutToColumn(const std::string& text, size_t characters) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // a byte that does not continue a UTF-8 sequence starts a character
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == characters) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

TdLocal::TdLocal(platform::Clock& clock, platform::Directory& directory) : clock_(clock), directory_(directory) {}

TdLocal::~TdLocal() { Close(); }

bool TdLocal::Open(const std::string& path, std::string& error) {
  {
    std::lock_guard lock(dbMutex_);
    // Cached statements belong to the old connection, so they go before db_ is reset.
    queries_.clear();
    StopRemembering();
    db_.reset();
    path_ = path;
    db_ = OpenAccountingDatabase(path, error);
    if (!db_) return false;
    // A timeout set while the module was closed applies to the new connection.
    db_->SetBusyTimeout(static_cast<int>(busyTimeout_.count()));
    WatchLookupTables();
    CheckpointOffTheWriter();
  }
  // LoadDefaultPrices is called only after dbMutex_ is released, and only when the open succeeded.
  LoadDefaultPrices();
  return true;
}

void TdLocal::Close() {
  std::lock_guard lock(dbMutex_);
  // statements first: a connection closes only when none is left
  queries_.clear();
  StopRemembering();
  db_.reset();
}

// A failure is only logged; Open still succeeds.
void TdLocal::CheckpointOffTheWriter() {
  // without it SQLite checkpoints after commits, as it always did
  if (!db_->CheckpointInBackground()) Log("The database log is folded back after commits: " + db_->error());
}

void TdLocal::WatchLookupTables() {
  // Clearing first means nothing cached from an earlier database survives a reopen.
  ForgetLookups();
  // without the triggers nothing is remembered: every look-up reads the file
  lookupsWatched_ = db_ && db_->WatchTables({"Owners", "Groups", "Machines", "Printers", "PrnGroups", "Rules"},
                                            [this] { ForgetLookups(); });
  if (!lookupsWatched_ && db_) Log("Look-ups are not remembered: " + db_->error());
}

void TdLocal::ForgetLookups() {
  ownerRows_.Clear();
  owners_.Clear();
  groupsByName_.Clear();
  groupsById_.Clear();
  machines_.Clear();
  printerFlags_.Clear();
  printerGroupMasks_.Clear();
  rules_.Clear();
}

void TdLocal::StopRemembering() {
  lookupsWatched_ = false;
  ForgetLookups();
}

// Nothing is remembered inside an open transaction, so rows it has not committed, and that may
// still roll back, are never cached.
bool TdLocal::MayRemember() const { return lookupsWatched_ && db_ && !db_->InTransaction(); }

bool TdLocal::IsOpen() const {
  std::lock_guard lock(dbMutex_);
  return db_ != nullptr;
}

std::string TdLocal::DatabasePath() const {
  std::lock_guard lock(dbMutex_);
  return path_;
}

// The value is stored even while closed, and Open applies it later.
void TdLocal::SetBusyTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(dbMutex_);
  busyTimeout_ = timeout;
  if (db_) db_->SetBusyTimeout(static_cast<int>(timeout.count()));
}

void TdLocal::SetLogSink(std::function<void(const std::string&)> appendLog) { appendLog_ = std::move(appendLog); }

void TdLocal::SetSessionDirectory(SessionDirectory* sessions) { sessions_ = sessions; }

void TdLocal::SetSpoolDirLookup(SpoolDirLookup lookup) { spoolDirOf_ = std::move(lookup); }

// Returns a static invalid statement when closed. The same text always gives back the same cached
// object, reset and with bindings cleared. A caller must therefore finish with it before the same
// text is asked for again, or the two uses reset each other.
Statement& TdLocal::Query(std::string_view sql) {
  static Statement invalid;
  if (!db_) return invalid;
  // found by the text itself: most statements are literals, which need no string made at every run
  auto found = queries_.find(sql);
  // The string key is made only the first time a text is seen; later lookups compare the
  // string_view directly.
  if (found == queries_.end()) found = queries_.emplace(std::string(sql), nullptr).first;
  auto& slot = found->second;
  if (!slot) slot = std::make_unique<Statement>(db_->Prepare(sql));
  slot->Reset();
  slot->ClearBindings();
  return *slot;
}

int TdLocal::NextId(const char* table, const char* column) {
  return WithDb(0, [&](Connection&) {
    // coalesce makes an empty table give 1. Each table and column pair becomes its own cached
    // statement, and WithDb's 0 stands for no database.
    Statement& query = Query(std::string("select coalesce(max(\"") + column + "\"), 0) + 1 from \"" + table + "\"");
    ResetOnExit reset(query);
    return query.Step() == StepResult::kRow ? query.ColumnInt(0) : 0;
  });
}

void TdLocal::Log(const std::string& subject) {
  // Each log line reads "subject - date time", with the time taken from the injected clock.
  if (appendLog_) appendLog_(subject + " - " + DateTimeText(clock_.Now()));
}

// ---- events ---------------------------------------------------------------

bool TdLocal::WriteEvent(int code, int printerId, int severity) {
  // One clock reading serves both the feed entry and the stored row, so the two times match.
  auto now = clock_.Now();
  FeedEvent entry;
  entry.Code = std::to_string(code);
  entry.DateTime = DateTimeText(now);
  bool written = WithDb(false, [&](Connection& db) {
    bool ok = InsertPrintEvent(db, code, printerId, severity, ToAutomationDate(now));
    Statement& message = Query("select Message, MsgDesc from Messages where ID_Message = ?");
    ResetOnExit messageReset(message);
    message.BindInt(1, code);
    if (message.Step() == StepResult::kRow) {
      entry.Message = message.ColumnText(0);
      entry.Description = message.ColumnText(1);
    }
    if (printerId == kServerPrinterId) {
      entry.PrinterText = kServerEventPrinterText;
    } else {
      // The session name is preferred. The database name is read only when there is no session
      // directory or the name came back empty.
      entry.PrinterText = sessions_ ? sessions_->SessionNameOf(printerId) : std::string();
      // a printer without a session still has its name in the database
      if (entry.PrinterText.empty()) {
        Statement& printer = Query("select PrinterName from Printers where ID_Printer = ?");
        ResetOnExit printerReset(printer);
        printer.BindInt(1, printerId);
        if (printer.Step() == StepResult::kRow) entry.PrinterText = printer.ColumnText(0);
      }
    }
    return ok;
  });
  // The feed gets the entry only after the row is written. Missing message or printer text still
  // leaves a written event, just with empty fields.
  if (!written) return false;
  feed_.Append(std::move(entry), code, printerId);
  return true;
}

bool TdLocal::WriteSessionEvent(int code, int printerId, int severity) {
  // the one writer connection already serialises the sessions' writes
  return WriteEvent(code, printerId, severity);
}

bool TdLocal::ClearEvents() {
  // Removes every stored event; feed_ is left unchanged.
  return WithDb(false, [&](Connection&) { return Query("delete from PrintEvents").Step() == StepResult::kDone; });
}

}  // namespace vpas::store
