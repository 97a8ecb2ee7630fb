// The accounting data module: database lifetime, direct event rows and status counters.
#include "server/store/data_module.h"

#include <algorithm>

#include "server/store/schema.h"
#include "server/store/sqlite.h"
#include "shared/automation_date.h"

namespace vpas::store {

TdLocal::TdLocal(platform::Clock& clock) : clock_(clock) {}

TdLocal::~TdLocal() { Close(); }

bool TdLocal::Open(const std::string& path, std::string& error) {
  std::lock_guard lock(dbMutex_);
  db_.reset();
  path_ = path;
  db_ = OpenAccountingDatabase(path, error);
  return db_ != nullptr;
}

void TdLocal::Close() {
  std::lock_guard lock(dbMutex_);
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

bool TdLocal::WriteEvent(int code, int printerId, int severity) {
  double moment = ToAutomationDate(clock_.Now());
  std::lock_guard lock(dbMutex_);
  return db_ && InsertPrintEvent(*db_, code, printerId, severity, moment);
}

void TdLocal::LoadRuleCount() {
  int count = 0;
  {
    std::lock_guard lock(dbMutex_);
    if (db_) {
      Statement query = db_->Prepare("select count(*) from Rules");
      if (query.Step() == StepResult::kRow) count = query.ColumnInt(0);
    }
  }
  std::lock_guard lock(countersMutex_);
  counters_.RuleCount = count;
}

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

void TdLocal::RecomputeAvailable() {
  counters_.Available = std::max(counters_.SessionCount - counters_.OffLine - counters_.Used, 0);
}

}  // namespace vpas::store
