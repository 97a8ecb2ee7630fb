// A console's changes to the printer list and its groups.
#include "server/engine/printer_management.h"

#include <utility>

#include "server/store/event_codes.h"
#include "shared/date_time_text.h"

namespace vpas::engine {

// Only references to the store, the session list and the clock are kept, and the watcher pointer
// may be null; either hook may be empty, which every call of a hook tests first.
PrinterManagement::PrinterManagement(store::TdLocal& dLocal, monitor::PrinterSessions& sessions,
                                     monitor::SpoolWatchers* watchers, platform::Clock& clock, Hooks hooks)
    : dLocal_(dLocal), sessions_(sessions), watchers_(watchers), clock_(clock), hooks_(std::move(hooks)) {}

std::shared_ptr<monitor::AnalysePrn> PrinterManagement::AtPosition(int position) const {
  // At may give null for an empty or unknown slot, and a session whose own index differs from the
  // slot is refused too, so a position never acts on a different printer's session.
  std::shared_ptr<monitor::AnalysePrn> session = sessions_.At(position);
  if (!session || session->GetSessionIndex() != position) return nullptr;
  return session;
}

void PrinterManagement::Log(const std::string& subject) const {
  // The subject gets " - " and the current time appended, e.g. "Laser - append succesfully -
  // <time>"; with no appendLog hook nothing is written.
  if (hooks_.appendLog) hooks_.appendLog(subject + " - " + DateTimeText(clock_.Now()));
}

bool PrinterManagement::StartLookup(int position) {
  std::shared_ptr<monitor::AnalysePrn> session = AtPosition(position);
  // When the session's start fails, the store's monitoring mark is left as it was.
  if (!session || !session->StartLookup(true)) return false;
  dLocal_.SetPrinterMonitoring(session->GetPrinterName(), true);
  return true;
}

void PrinterManagement::StopLookup(int position) {
  std::shared_ptr<monitor::AnalysePrn> session = AtPosition(position);
  if (!session) return;
  // The name is copied first because the session is released and its slot replaced below.
  const std::string name = session->GetPrinterName();
  session->StopLookup(true);
  // The local reference is dropped so this method does not keep the stopped session alive once its
  // slot is emptied.
  session.reset();
  // a fresh session takes the stopped one's place, so no other position moves
  sessions_.RemovePrinterSession(position);
  bool started = false;
  // Passing the same position and false puts an unstarted session for the same printer back into
  // the slot; started is not read afterwards.
  sessions_.AddPrinterSession(name, position, false, started);
  dLocal_.SetPrinterMonitoring(name, false);
}

int PrinterManagement::AddPrinter(const std::string& printerName, const std::string& groupName) {
  // Consoles are told to reload before any check, so a refused duplicate still triggers a reload.
  if (hooks_.setClientUpdate) hooks_.setClientUpdate();
  // a second session on a queue would account each of its jobs twice
  if (sessions_.IndexOfName(store::TdLocal::NormalisePrinterName(printerName)) != -1) return -1;
  // 0 from FindOrCreatePrinter is the store failing, and it is returned as is, apart from -1 for
  // no session.
  if (dLocal_.FindOrCreatePrinter(groupName, printerName) == 0) return 0;
  bool started = false;
  // -1 appends the session at the end of the list, and true asks for it to be started.
  const int position = sessions_.AddPrinterSession(printerName, -1, true, started);
  if (position == -1) return -1;
  std::shared_ptr<monitor::AnalysePrn> session = sessions_.At(position);
  // When the slot is empty right after the add, the normalised input name is used for the log, the
  // mark and the event.
  const std::string name = session ? session->GetPrinterName() : store::TdLocal::NormalisePrinterName(printerName);
  // Raises the session count by one and leaves the off-line count unchanged.
  dLocal_.Status().ChangeSessionCount(1, 0);
  Log(name + " - append succesfully");
  dLocal_.SetPrinterMonitoring(name, true);
  // The printer row exists from the registration above, so the call here yields its id for the
  // event.
  dLocal_.WriteEvent(store::kEventPrinterAdded, dLocal_.FindOrCreatePrinter("", name), store::kSeverityInformation);
  return position;
}

bool PrinterManagement::RemovePrinter(int position, bool refreshConsoles) {
  // -1 is refused before any lookup, so no session is stopped.
  if (position == -1) return false;
  std::shared_ptr<monitor::AnalysePrn> session = AtPosition(position);
  // With no matching session the name is empty: no event, log line or removal mark follows, yet
  // the list removal is still tried.
  const std::string name = session ? session->GetPrinterName() : std::string();
  session.reset();
  // StopLookup leaves a fresh unstarted session in the slot, and that session is the one
  // RemovePrinterSession takes out.
  StopLookup(position);
  if (!name.empty()) {
    dLocal_.WriteEvent(store::kEventPrinterRemoved, dLocal_.FindOrCreatePrinter("", name),
                       store::kSeverityInformation);
    Log(name + " - removed succesfully");
  }
  // the list renumbers the sessions after it
  if (!sessions_.RemovePrinterSession(position)) return false;
  if (!name.empty()) dLocal_.MarkPrinterRemoved(name);
  // Lowers both the session count and the off-line count by one.
  dLocal_.Status().ChangeSessionCount(-1, -1);
  if (refreshConsoles && hooks_.setClientUpdate) hooks_.setClientUpdate();
  return true;
}

bool PrinterManagement::ChangeGroup(int position, const std::string& groupName) {
  std::shared_ptr<monitor::AnalysePrn> session = AtPosition(position);
  if (!session) return false;
  const std::string name = session->GetPrinterName();
  int printerId = session->GetPrinterID();
  // -1 from the session means it holds no id, so the store is asked by name; any id of 0 or below
  // then fails.
  if (printerId == -1) printerId = dLocal_.PrinterIdByName(name);
  if (printerId <= 0 || !dLocal_.SetPrinterGroup(printerId, groupName)) return false;
  // an unknown name put the printer into "Unknown": the session shows the group it is in
  const int groupId = dLocal_.PrinterGroupIdByName(groupName, true);
  session->SetPrinterGroup(groupId, groupId > 0 ? dLocal_.PrinterGroupNameById(groupId) : groupName);
  // Prices are loaded again because they are chosen by the printer and its new group.
  session->SetPaperCosts(dLocal_.LoadSessionPrices(printerId, groupId));
  dLocal_.WriteEvent(store::kEventPrinterMoved, printerId, store::kSeverityInformation);
  Log(name + " - was moved to another group.");
  return true;
}

bool PrinterManagement::RenameGroup(const std::string& oldName, const std::string& newName) {
  // When the store refuses, no session is changed and nothing is logged.
  if (!dLocal_.RenamePrinterGroup(oldName, newName)) return false;
  for (const std::shared_ptr<monitor::AnalysePrn>& session : sessions_.All()) {
    // Only the name changes on matching sessions; their group id is kept.
    if (session->GetPrinterGroupName() == oldName) session->SetPrinterGroup(session->GetPrinterGroupID(), newName);
  }
  // The rename belongs to no single printer, so the event is filed under the server's printer id.
  dLocal_.WriteEvent(store::kEventPrinterGroupRenamed, store::kServerPrinterId, store::kSeverityInformation);
  Log(oldName + " - printer group renamed to " + newName);
  if (hooks_.setClientUpdate) hooks_.setClientUpdate();
  return true;
}

bool PrinterManagement::SetSpoolDir(int position, const std::string& dir) {
  std::shared_ptr<monitor::AnalysePrn> session = AtPosition(position);
  // Only a running session that has not been asked to stop may change its directory.
  if (!session || !session->IsRunning() || session->IsStopRequested()) return false;
  session->SetSpoolDir(dir);
  dLocal_.SetPrinterSpoolDir(session->GetPrinterName(), dir);
  const int watcher = session->GetWatcherIndex();
  session.reset();
  // -1 means the session has no watcher; stopping and starting by position replaces it in its
  // slot, and the restart's outcome does not change the returned true.
  if (watcher == -1) {
    // a restarted session attaches a watcher for its new directory
    StopLookup(position);
    StartLookup(position);
  } else if (watchers_ != nullptr) {
    // With a null watcher list, only the session and the store take the new directory.
    watchers_->ChangeSpoolDir(watcher, dir);
  }
  return true;
}

}  // namespace vpas::engine
