// A console's changes to the printer list: sessions started, stopped, added and removed, printers moved between groups, groups renamed, spool directories.
//
// Design note. A stopped session keeps its place: stopping replaces it by a
// fresh, unstarted session for the same printer at the same position, so the
// positions consoles hold for the other printers stay valid. Removing a
// session is the one change that moves later positions; the list renumbers
// them at once. Every change that touches a session's thread (start, stop,
// add, remove, a spool directory that needs a new watcher) runs on the host
// loop, which the remote layer arranges; group moves and renames only set
// fields and may run on any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "server/monitor/printer_sessions.h"
#include "server/monitor/spool_dir_watch.h"
#include "server/store/data_module.h"

namespace vpas::engine {

class PrinterManagement {
 public:
  struct Hooks {
    // One line of the server log.
    std::function<void(const std::string& line)> appendLog;
    // Consoles reload their printer trees.
    std::function<void()> setClientUpdate;
  };

  // Everything stays owned by the caller and outlives this object; watchers
  // may be null (spool directories then change in the store and sessions only).
  PrinterManagement(store::TdLocal& dLocal, monitor::PrinterSessions& sessions, monitor::SpoolWatchers* watchers,
                    platform::Clock& clock, Hooks hooks);

  // StartPrnLookup: the session at position starts watching with its log
  // lines and events; on success the printer is marked monitored. False for
  // a position the guard refuses or a start that failed.
  bool StartLookup(int position);
  // StopPrnLookup: the session at position stops (log line, event), its place
  // goes to a fresh unstarted session for the same printer, and the printer is
  // marked not monitored. Nothing for a position the guard refuses.
  void StopLookup(int position);
  // AddPrnExt: the printer registered in group (found, created, or taken back
  // from removed), a started session appended for it with its log line and
  // event 27, the session count raised; the new position, -1 when no session
  // could be made, 0 when the store failed underway.
  int AddPrinter(const std::string& printerName, const std::string& groupName);
  // DelPrnEx: the session at position stopped and removed, the printer marked
  // removed (its history stays), event 28 and its log line, the session and
  // off-line counts lowered; later sessions move up one. False for -1 or a
  // failure underway.
  bool RemovePrinter(int position, bool refreshConsoles);
  // ChangePrnGroup: the printer of the session at position moved to group (an
  // unknown name yields "Unknown"), the session's group and prices follow,
  // event 32 and its log line. False when the guard refuses or the store fails.
  bool ChangeGroup(int position, const std::string& groupName);
  // RenamePrnGroup: false when newName exists or oldName does not; sessions
  // of the group follow, event 31, its log line and the consoles' reload.
  bool RenameGroup(const std::string& oldName, const std::string& newName);
  // SetSpoolDir: a started session's spool directory, and its print server's,
  // becomes dir; a session without a watcher is restarted to get one, else its
  // watcher is pointed at dir and woken. False when the guards refuse.
  bool SetSpoolDir(int position, const std::string& dir);

 private:
  // The session at position when it reports that same position; else null.
  std::shared_ptr<monitor::AnalysePrn> AtPosition(int position) const;
  void Log(const std::string& subject) const;

  store::TdLocal& dLocal_;
  monitor::PrinterSessions& sessions_;
  monitor::SpoolWatchers* watchers_;
  platform::Clock& clock_;
  Hooks hooks_;
};

}  // namespace vpas::engine
