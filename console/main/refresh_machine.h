// The console's poll of the server: the tick counter, the update, reconnect and change flags, and the disconnect watch.
//
// Design note. The poll runs once a second on the window thread but asks the
// server only every RefreshRate ticks, or at once when an action wants it
// (TickCounter := RefreshRate). An idle poll costs three calls. A reload
// asked by the update flag sets TickCounter past RefreshRate so the next tick
// lowers the server's flag: another console polling later then finds it
// lowered and does not reload. A server reconnecting its printers holds the
// poll and pushes the next one five ticks further. Any failed call means the
// connection is lost: both timers stop and the window closes, with no further
// call. The machine knows nothing of widgets; the window implements
// RefreshView, and tests script both sides.
#pragma once

#include <QString>

#include "console/connection/server_calls.h"

namespace vpas::console {

inline const QString kSynchronizeSuffix = QStringLiteral(" - Synhronize consoles");
inline const QString kReconnectingSuffix = QStringLiteral(" - Server reconnecting... Please wait.");

class RefreshView {
 public:
  virtual ~RefreshView() = default;
  // The caption becomes WindowTitle + suffix (an empty suffix restores it).
  virtual void SetCaptionSuffix(const QString& suffix) = 0;
  virtual void SetPollTimerEnabled(bool enabled) = 0;
  virtual void SetDisconnectTimerEnabled(bool enabled) = 0;
  virtual bool DisconnectTimerEnabled() const = 0;
  // The full reload after another console's change: remember the selected
  // printer-navigator node, reload, rebuild the statistics printer tree,
  // select the first nodes and then the remembered one. May throw ServerCallError.
  virtual void ReloadAndReselect() = 0;
  // A printer's change flag was set: refresh the queue view and, when shown,
  // the status monitor.
  virtual void RefreshAfterChange() = 0;
  // One 100 ms pause of a reconnect wait.
  virtual void PauseForReconnect() = 0;
  // The connection failed: mark it lost (no further server call) and close the window.
  virtual void ConnectionLost() = 0;
  // The server asked consoles to go: close the window (which disconnects).
  virtual void CloseWindow() = 0;
};

class RefreshMachine {
 public:
  RefreshMachine(ServerCalls& server, RefreshView& view) : server_(server), view_(view) {}

  // The poll timer's tick (every second).
  void Tick();
  // The disconnect watch's tick (every second).
  void WatchDisconnect();
  // An action that wants the next tick to poll.
  void RequestRefresh() { TickCounter = RefreshRate; }

  int TickCounter = 0;
  int RefreshRate = 5;
  static constexpr int kTimerIntervalMs = 1000;

 private:
  void Poll();
  void Lost();

  ServerCalls& server_;
  RefreshView& view_;
};

}  // namespace vpas::console
