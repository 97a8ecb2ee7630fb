// The session list: adding and removing sessions, the reconnection step, look-ups and the data module's view.
#include "server/monitor/printer_sessions.h"

#include <utility>

#include "platform/shd_file.h"

namespace vpas::monitor {

PrinterSessions::PrinterSessions(SessionEnvironment env) : env_(std::move(env)) {}

// StopAll runs first, with no events, so every session's thread is asked to stop before any
// session is released.
PrinterSessions::~PrinterSessions() {
  StopAll(false);
  std::vector<std::shared_ptr<AnalysePrn>> gone;
  {
    // Swapping empties the list under the lock, so the destruction below runs without holding
    // listMutex_.
    std::lock_guard lock(listMutex_);
    gone.swap(sessions_);
  }
  // the sessions' threads are waited for here, outside the list lock
  gone.clear();
}

// The caller holds listMutex_. A session whose index is -1 keeps it: in [A 0, B -1, C 2], removing
// A gives B -1 and C 1.
void PrinterSessions::Renumber() {
  for (size_t position = 0; position < sessions_.size(); ++position) {
    if (sessions_[position]->SessionIndex != -1) sessions_[position]->SessionIndex = static_cast<int>(position);
  }
}

// Every failing step returns before the session is inserted, so a failure, including any
// exception, leaves the list unchanged.
int PrinterSessions::AddPrinterSession(const std::string& rawName, int insertAt, bool enabled, bool& started) {
  started = false;
  try {
    const std::string name = store::TdLocal::NormalisePrinterName(rawName);
    if (name.empty()) return -1;
    auto session = std::make_shared<AnalysePrn>(env_, shared_, name);
    // its identity, group, spool place and prices from the database
    store::TdLocal& db = env_.dLocal;
    const int printerId = db.FindOrCreatePrinter("", name);
    // FindOrCreatePrinter giving 0 or -1 ends the add; a group of 0 ends it too, while -1 is kept
    // as "no group" with an empty name.
    if (printerId == 0 || printerId == -1) return -1;
    session->PrinterID = printerId;
    const int groupId = db.PrinterGroupIdOfPrinter(name);
    if (groupId == 0) return -1;
    session->SetPrinterGroup(groupId, groupId == -1 ? std::string() : db.PrinterGroupNameById(groupId));
    const store::PrinterSpoolInfo spool = db.PrinterSpoolInfoOf(name);
    session->SetSpoolInfo(spool.ServerName, spool.SpoolDir);
    session->MonitoringEnabled = enabled;
    session->SetPaperCosts(db.LoadSessionPrices(printerId, groupId));
    // The callback captures this, which holds because the destructor releases every session before
    // the list goes away.
    session->SetWatcherReleased([this](int watcherIndex) { WatcherReleased(watcherIndex); });
    // into the list at its place; the sessions after it move up one
    int index = 0;
    {
      std::lock_guard lock(listMutex_);
      const int count = static_cast<int>(sessions_.size());
      // With 3 sessions, insertAt 5 or -1 appends at index 3, while insertAt 1 inserts there and
      // Renumber moves the former 1 and 2 to 2 and 3.
      if (insertAt < 0 || insertAt >= count) {
        index = count;
        sessions_.push_back(session);
      } else {
        index = insertAt;
        sessions_.insert(sessions_.begin() + insertAt, session);
      }
      session->SessionIndex = index;
      Renumber();
    }
    // an enabled session starts watching at once
    if (enabled) {
      int id = -1;
      // Up to three look-ups, stopping at the first positive id; when none comes, PrinterID
      // becomes -1, replacing the id found above.
      for (int attempt = 0; attempt < 3 && id <= 0; ++attempt) id = db.PrinterIdByName(name);
      session->PrinterID = id > 0 ? id : -1;
      // A session without a group is not started even when enabled.
      if (session->PrinterGroupID != -1) {
        started = session->StartLookup(true);
      } else {
        session->SetStatusText(kStatusStopped);
      }
    } else {
      session->SetStatusText(kStatusStopped);
    }
    return index;
  } catch (...) {
    started = false;
    return -1;
  }
}

bool PrinterSessions::RemovePrinterSession(int index) {
  std::shared_ptr<AnalysePrn> removed;
  {
    std::lock_guard lock(listMutex_);
    if (index < 0 || index >= static_cast<int>(sessions_.size())) return false;
    // The entry is moved out before erase, so this function holds the last list reference;
    // Renumber then shifts the later sessions down by one.
    removed = std::move(sessions_[static_cast<size_t>(index)]);
    sessions_.erase(sessions_.begin() + index);
    Renumber();
  }
  // released here, outside the list lock: the release may wait for the session thread
  removed.reset();
  return true;
}

PrinterSessions::Replacement PrinterSessions::ReplaceSession(int index) {
  Replacement result;
  std::shared_ptr<AnalysePrn> old = At(index);
  if (!old) return result;
  // A session neither running, reconnecting nor enabled is left in place and the result says
  // replaced = false.
  if (!old->Running && !old->Reconnecting && !old->MonitoringEnabled) return result;
  result.replaced = true;
  result.printerName = old->PrinterName;
  result.hadNoIdentity = old->PrinterID == -1;
  const SessionCarryOver saved = old->SaveCarryOver();
  old->StopLookup(false);
  // This function drops its own reference, so the release inside RemovePrinterSession is not held
  // back by it.
  old.reset();
  RemovePrinterSession(index);

  bool ignored = false;
  // The new session is added at the same position with monitoring off, so the add does not start
  // it; its start happens below, after the carry-over is restored.
  const int position = AddPrinterSession(result.printerName, index, false, ignored);
  std::shared_ptr<AnalysePrn> fresh = At(position);
  // A failed add gives position -1, At(-1) is nullptr, and the result reports replaced without a
  // start.
  if (position == -1 || !fresh) return result;
  fresh->RestoreCarryOver(saved);
  bool notificationsAvailable = false;
  result.started = fresh->StartLookup(false, notificationsAvailable);
  // A start without change notifications is stopped again, but result.started still reports true.
  if (result.started && !notificationsAvailable) fresh->StopLookup(false);
  result.printerId = fresh->PrinterID;
  return result;
}

void PrinterSessions::StopAll(bool logEvents) {
  // All() returns a copy, so StopLookup, which may block, runs without listMutex_.
  for (const std::shared_ptr<AnalysePrn>& session : All()) session->StopLookup(logEvents);
}

int PrinterSessions::Count() const {
  std::lock_guard lock(listMutex_);
  return static_cast<int>(sessions_.size());
}

std::shared_ptr<AnalysePrn> PrinterSessions::At(int index) const {
  std::lock_guard lock(listMutex_);
  if (index < 0 || index >= static_cast<int>(sessions_.size())) return nullptr;
  return sessions_[static_cast<size_t>(index)];
}

std::vector<std::shared_ptr<AnalysePrn>> PrinterSessions::All() const {
  std::lock_guard lock(listMutex_);
  return sessions_;
}

int PrinterSessions::IndexOfName(const std::string& printerName) const {
  std::lock_guard lock(listMutex_);
  for (size_t position = 0; position < sessions_.size(); ++position) {
    if (sessions_[position]->PrinterName == printerName) return static_cast<int>(position);
  }
  return -1;
}

std::string PrinterSessions::PrinterNameOf(int printerId) const {
  std::lock_guard lock(listMutex_);
  for (const auto& session : sessions_) {
    if (session->PrinterID == printerId) return session->PrinterName;
  }
  return {};
}

int PrinterSessions::PositionOfPrinterId(int printerId) const {
  std::lock_guard lock(listMutex_);
  for (size_t position = 0; position < sessions_.size(); ++position) {
    if (sessions_[position]->PrinterID == printerId) return static_cast<int>(position);
  }
  return -1;
}

int PrinterSessions::SessionUsingWatcher(int watcherIndex) const {
  std::lock_guard lock(listMutex_);
  for (size_t position = 0; position < sessions_.size(); ++position) {
    if (sessions_[position]->WatcherIndex == watcherIndex) return static_cast<int>(position);
  }
  return -1;
}

// The session is found under the lock, but its prices are read after the lock is released.
std::optional<store::PriceTable> PrinterSessions::PricesOf(int printerId) const {
  std::shared_ptr<AnalysePrn> session;
  {
    std::lock_guard lock(listMutex_);
    for (const auto& candidate : sessions_) {
      if (candidate->PrinterID == printerId) {
        session = candidate;
        break;
      }
    }
  }
  if (!session) return std::nullopt;
  return session->GetPaperCosts();
}

void PrinterSessions::WatcherReleased(int watcherIndex) {
  if (watcherIndex == -1 || !env_.stopWatcher) return;
  // The watcher is stopped only once no session in the list still uses that index; an index of -1
  // or no stopWatcher does nothing.
  if (SessionUsingWatcher(watcherIndex) == -1) env_.stopWatcher(watcherIndex);
}

void PrinterSessions::ReloadSessionPrices(
    const std::function<store::PriceTable(int printerId, int printerGroupId)>& fn) {
  // fn comes from the data module and runs on a copy of the list, never under listMutex_.
  for (const std::shared_ptr<AnalysePrn>& session : All()) {
    session->SetPaperCosts(fn(session->PrinterID, session->PrinterGroupID));
  }
}

bool PrinterSessions::IsWatched(const std::string& printerName) { return IndexOfName(printerName) != -1; }

std::string PrinterSessions::SessionNameOf(int printerId) { return PrinterNameOf(printerId); }

bool PrinterSessions::AddPrinterSession(const std::string& printerName, bool monitoring) {
  bool started = false;
  return AddPrinterSession(printerName, -1, monitoring, started) != -1;
}

// ---- SpoolSlotAccess -----------------------------------------------------------

// Sessions register their jobs under the job id (AnalysePrn::DispatchKey), so
// the dispatcher's "slot" is that key.
std::string PrinterSessions::SpoolName(int sessionIndex, int key) {
  const std::shared_ptr<AnalysePrn> session = At(sessionIndex);
  return session ? session->DispatchMarker(key) : std::string();
}

void PrinterSessions::SetSpoolName(int sessionIndex, int key, const std::string& marker) {
  if (const std::shared_ptr<AnalysePrn> session = At(sessionIndex)) {
    session->SetDispatchMarker(key, marker);
    // Only a non-empty marker settles the spool name; clearing a marker does not.
    if (!marker.empty()) session->SpoolNameSettled();
  }
}

std::optional<uint32_t> PrinterSessions::ShadowJobId(int sessionIndex, const std::string& fileName) {
  const std::shared_ptr<AnalysePrn> session = At(sessionIndex);
  // A name with '/' is refused, so only files directly in the spool directory are read; for
  // example "/var/spool" plus "00012.SPL" is read through ShadowPathOf("/var/spool/00012.SPL").
  if (!session || fileName.find('/') != std::string::npos) return std::nullopt;
  std::string dir = session->GetSpoolDir();
  if (dir.empty()) return std::nullopt;
  if (dir.back() != '/') dir += '/';
  // the header holds the job id; what follows is not needed here
  const platform::TSHDFileDataProvider shadow(platform::ShadowPathOf(dir + fileName), 4096);
  if (!shadow.ErrorText.empty() || shadow.JobId == 0) return std::nullopt;
  // The top bit is masked off, so 0x80000005 gives 5.
  return shadow.JobId & 0x7FFFFFFFu;
}

void PrinterSessions::DetachWatcher(int watcherIndex) {
  for (const std::shared_ptr<AnalysePrn>& session : All()) {
    int expected = watcherIndex;
    // The compare-exchange clears WatcherIndex only where it still equals watcherIndex, so a
    // session that switched watchers meanwhile keeps its new one.
    session->WatcherIndex.compare_exchange_strong(expected, -1);
  }
}

}  // namespace vpas::monitor
