// The data module's core: database lifetime, cached statements, identifiers, the event feed and the counters.
#include "server/store/data_module.h"

#include <algorithm>

#include "server/store/event_codes.h"
#include "server/store/schema.h"
#include "server/store/sqlite.h"
#include "shared/automation_date.h"
#include "shared/date_time_text.h"

namespace vpas::store {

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
    queries_.clear();
    db_.reset();
    path_ = path;
    db_ = OpenAccountingDatabase(path, error);
    if (!db_) return false;
    db_->SetBusyTimeout(static_cast<int>(busyTimeout_.count()));
  }
  LoadDefaultPrices();
  return true;
}

void TdLocal::Close() {
  std::lock_guard lock(dbMutex_);
  // statements first: a connection closes only when none is left
  queries_.clear();
  db_.reset();
}

bool TdLocal::IsOpen() const {
  std::lock_guard lock(dbMutex_);
  return db_ != nullptr;
}

std::string TdLocal::DatabasePath() const {
  std::lock_guard lock(dbMutex_);
  return path_;
}

void TdLocal::SetBusyTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(dbMutex_);
  busyTimeout_ = timeout;
  if (db_) db_->SetBusyTimeout(static_cast<int>(timeout.count()));
}

void TdLocal::SetLogSink(std::function<void(const std::string&)> appendLog) { appendLog_ = std::move(appendLog); }

void TdLocal::SetSessionDirectory(SessionDirectory* sessions) { sessions_ = sessions; }

void TdLocal::SetSpoolDirLookup(SpoolDirLookup lookup) { spoolDirOf_ = std::move(lookup); }

Statement& TdLocal::Query(const std::string& sql) {
  static Statement invalid;
  if (!db_) return invalid;
  auto& slot = queries_[sql];
  if (!slot) slot = std::make_unique<Statement>(db_->Prepare(sql));
  slot->Reset();
  slot->ClearBindings();
  return *slot;
}

int TdLocal::NextId(const char* table, const char* column) {
  return WithDb(0, [&](Connection&) {
    Statement& query = Query(std::string("select coalesce(max(\"") + column + "\"), 0) + 1 from \"" + table + "\"");
    ResetOnExit reset(query);
    return query.Step() == StepResult::kRow ? query.ColumnInt(0) : 0;
  });
}

void TdLocal::Log(const std::string& subject) {
  if (appendLog_) appendLog_(subject + " - " + DateTimeText(clock_.Now()));
}

// ---- events ---------------------------------------------------------------

bool TdLocal::WriteEvent(int code, int printerId, int severity) {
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
  if (!written) return false;
  std::lock_guard lock(feedMutex_);
  feed_.push_back(entry);
  lastEvent_ = std::move(entry);
  lastCode_ = std::make_pair(code, printerId);
  return true;
}

bool TdLocal::WriteSessionEvent(int code, int printerId, int severity) {
  // the one writer connection already serialises the sessions' writes
  return WriteEvent(code, printerId, severity);
}

bool TdLocal::NextEvent(FeedEvent& out) {
  std::lock_guard lock(feedMutex_);
  if (feed_.empty()) return false;
  out = std::move(feed_.front());
  feed_.erase(feed_.begin());
  return true;
}

bool TdLocal::ClearEvents() {
  return WithDb(false, [&](Connection&) { return Query("delete from PrintEvents").Step() == StepResult::kDone; });
}

std::optional<std::pair<int, int>> TdLocal::LastEventCodeAndPrinter() const {
  std::lock_guard lock(feedMutex_);
  return lastCode_;
}

std::optional<FeedEvent> TdLocal::LastEvent() const {
  std::lock_guard lock(feedMutex_);
  return lastEvent_;
}

// ---- counters -------------------------------------------------------------

StatusCounters TdLocal::Counters() const {
  std::lock_guard lock(countersMutex_);
  return counters_;
}

void TdLocal::ResetCounters() {
  std::lock_guard lock(countersMutex_);
  counters_ = StatusCounters{};
}

void TdLocal::SetSessionCount(int count) {
  std::lock_guard lock(countersMutex_);
  counters_.SessionCount = std::max(count, 0);
  RecomputeAvailable();
}

void TdLocal::SetOffLine(int count) {
  std::lock_guard lock(countersMutex_);
  counters_.OffLine = std::max(count, 0);
  RecomputeAvailable();
}

void TdLocal::OffLineUp() {
  std::lock_guard lock(countersMutex_);
  ++counters_.OffLine;
  RecomputeAvailable();
}

void TdLocal::OffLineDown() {
  std::lock_guard lock(countersMutex_);
  counters_.OffLine = std::max(counters_.OffLine - 1, 0);
  RecomputeAvailable();
}

void TdLocal::UsedUp() {
  std::lock_guard lock(countersMutex_);
  ++counters_.Used;
  RecomputeAvailable();
}

void TdLocal::UsedDown() {
  std::lock_guard lock(countersMutex_);
  counters_.Used = std::max(counters_.Used - 1, 0);
  RecomputeAvailable();
}

int TdLocal::ChangeConsoleCount(int delta) {
  std::lock_guard lock(countersMutex_);
  counters_.ConsoleCount = std::max(counters_.ConsoleCount + delta, 0);
  return counters_.ConsoleCount;
}

bool TdLocal::ReconnectTick(int limit) {
  std::lock_guard lock(countersMutex_);
  // ">=" rather than "==": a period shortened below the elapsed count must still end
  if (counters_.ReconnectCounter >= limit) {
    counters_.ReconnectCounter = 1;
    return true;
  }
  ++counters_.ReconnectCounter;
  return false;
}

void TdLocal::SetReconnectCounter(int value) {
  std::lock_guard lock(countersMutex_);
  counters_.ReconnectCounter = value;
}

void TdLocal::SetQuotaCounts(int userCount, int limitedUserCount, int overQuotaCount) {
  std::lock_guard lock(countersMutex_);
  counters_.UserCount = userCount;
  counters_.LimitedUserCount = limitedUserCount;
  counters_.OverQuotaCount = overQuotaCount;
}

void TdLocal::RecomputeAvailable() {
  counters_.Available = std::max(counters_.SessionCount - counters_.OffLine - counters_.Used, 0);
}

}  // namespace vpas::store
