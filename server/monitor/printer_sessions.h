// The process-wide ordered list of printer sessions (PrinterSessions): adding, removing, look-ups, the session locks, and the data module's view of it.
//
// Design note. A session's position in the list is its session index, the
// PrnPos of consoles; sessions whose SessionIndex is not -1 are renumbered when
// the list changes, so the index always equals the position of a live session.
// Sessions are shared pointers: a console thread that holds one keeps it alive
// while the list drops it, and the last holder's release waits for the thread.
// `listMutex_` guards the list only; nothing that can block (the data module,
// a session's start, stop or destruction, a hand-off to the host loop) runs
// under it, because the data module calls into the list under its own lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/monitor/analyse_prn.h"
#include "server/monitor/session_environment.h"
#include "server/monitor/session_registry.h"
#include "server/monitor/spool_dispatch.h"
#include "server/store/data_module.h"

namespace vpas::monitor {

class PrinterSessions final : public store::SessionDirectory, public SessionRegistry, public SpoolSlotAccess {
 public:
  // What replacing one session in a reconnection cycle came to.
  struct Replacement {
    bool replaced = false;       // the session was running, reconnecting or meant to be watched
    bool started = false;        // the replacement's look-up started
    bool hadNoIdentity = false;  // PrinterID was -1 before
    std::string printerName;
    int printerId = -1;          // the replacement's PrinterID
  };

  // env is copied; what it refers to must outlive the list.
  explicit PrinterSessions(SessionEnvironment env);
  // Stops every session (no events) and waits for their threads.
  ~PrinterSessions() override;
  PrinterSessions(const PrinterSessions&) = delete;
  PrinterSessions& operator=(const PrinterSessions&) = delete;

  const SessionEnvironment& Environment() const { return env_; }
  SessionShared& Shared() { return shared_; }

  // The steps: the name normalised, a suspended session with the
  // printer's identity, group, print server, spool directory and prices,
  // inserted at insertAt (appended for -1 or a position past the end); when
  // enabled and the printer has a group, StartLookup(true) and `started` tells
  // its result; otherwise StatusText "Stopped". The session index, or -1 on
  // any failure (nothing is then added). Calls the data module: never call it
  // holding a lock the data module's callers hold.
  int AddPrinterSession(const std::string& name, int insertAt, bool enabled, bool& started);
  // Removes the entry (stop it first; a running one is stopped on its release).
  // False for a position outside the list.
  bool RemovePrinterSession(int index);
  // A reconnection cycle's step for one position: a session that is running,
  // reconnecting or meant to be watched is saved, stopped, freed and replaced
  // by a fresh session for the same name with monitoring off, the saved values
  // are put back and its look-up started; a start without change
  // notifications is stopped again. Events and log lines are the caller's.
  Replacement ReplaceSession(int index);
  // Calls StopLookup on every session in order (it is false for those not running).
  void StopAll(bool logEvents);

  int Count() const;
  // nullptr outside the list.
  std::shared_ptr<AnalysePrn> At(int index) const;
  std::vector<std::shared_ptr<AnalysePrn>> All() const;
  // Position of the session whose PrinterName is exactly the name; -1 when none.
  int IndexOfName(const std::string& printerName) const;
  // PrinterName of the session whose PrinterID is printerId; empty when none.
  std::string PrinterNameOf(int printerId) const;
  // Position of the session whose PrinterID is printerId; -1 when none.
  int PositionOfPrinterId(int printerId) const;
  // Position of the first session that uses the watcher; -1 when none.
  int SessionUsingWatcher(int watcherIndex) const;
  // The price table of the session whose PrinterID is printerId (job accounting).
  std::optional<store::PriceTable> PricesOf(int printerId) const;

  // ---- store::SessionDirectory ---------------------------------------------
  void ReloadSessionPrices(const std::function<store::PriceTable(int printerId, int printerGroupId)>& fn) override;
  std::string SessionNameOf(int printerId) override;

  // ---- SessionRegistry (printer registration's view) ------------------------
  bool IsWatched(const std::string& printerName) override;
  bool AddPrinterSession(const std::string& printerName, bool monitoring) override;

  // ---- SpoolSlotAccess (the spool dispatcher's view) -----------------------
  std::string SpoolName(int sessionIndex, int slot) override;
  void SetSpoolName(int sessionIndex, int slot, const std::string& marker) override;
  std::optional<uint32_t> ShadowJobId(int sessionIndex, const std::string& fileName) override;
  void DetachWatcher(int watcherIndex) override;

 private:
  // SessionIndex := position for every session whose index is not -1; with listMutex_ held.
  void Renumber();
  void WatcherReleased(int watcherIndex);

  const SessionEnvironment env_;
  SessionShared shared_;
  mutable std::mutex listMutex_;
  std::vector<std::shared_ptr<AnalysePrn>> sessions_;  // guarded by listMutex_
};

}  // namespace vpas::monitor
