// The console's mirror of the server's printers, printer groups, user groups and users, and the state of each printer.
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

#include "console/connection/server_calls.h"

namespace vpas::console {

inline const QString kAllPrinters = QStringLiteral("All Printers");
inline const QString kNoDocuments = QStringLiteral("No document(s) in the queue");

struct ServerMirror {
  QStringList PrinterNames;       // index = the server's PrnPos
  QStringList PrinterGroupNames;  // the server's order (group positions are 1-based there)
  QStringList GroupIndexNames;    // distinct group names met while loading printers; only grows
  std::vector<int> PrinterGroupIndex;  // for printer i, its group's index in GroupIndexNames
  QStringList UserGroupNames;
  QStringList UserNames;
  QStringList UserGroupOfUser;    // the group name of user i

  QString GroupOfPrinter(int prnPos) const;
};

// Replaces the lists from the server (LoadPrinterGroups, LoadPrinters,
// LoadUserGroups, LoadUsers); GroupIndexNames keeps its old names. Throws
// ServerCallError, leaving `mirror` as it was.
void ReloadMirror(ServerCalls& server, ServerMirror& mirror);

enum class PrinterState { kNotWatched, kDeviceDown, kPaused, kIdle, kIdleAttention, kBusy, kBusyAttention };

struct PrinterFacts {
  bool started = false;  // GetStarted
  int deviceStatus = 0;  // GetDeviceStatus: 3 and 4 want attention, 5 is down
  QString statusText;    // GetPrnStatus VStatus
  QString queueText;     // GetPrnStatus VQueue
};

// The navigator icon of a printer. The first build of the tree reads the
// facts slightly differently (an empty queue counts as idle; paused only
// when the status is not "Ready").
PrinterState StateOf(const PrinterFacts& facts, bool initialBuild);

// The facts of printer prnPos from the server. Throws ServerCallError.
PrinterFacts QueryPrinterFacts(ServerCalls& server, int prnPos);

}  // namespace vpas::console
