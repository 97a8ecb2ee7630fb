// The poll and the disconnect watch.
#include "console/main/refresh_machine.h"

namespace vpas::console {

using nlohmann::json;

void RefreshMachine::Tick() {
  ++TickCounter;
  if (TickCounter < RefreshRate) return;
  try {
    Poll();
  } catch (const std::exception&) {
    // a failed call, or an answer that is not what the call gives: the connection cannot be trusted
    Lost();
  }
}

void RefreshMachine::Poll() {
  if (server_.Bool("GetUpdateClientFlag")) {
    if (TickCounter <= RefreshRate + 1) {
      TickCounter = RefreshRate + 1;
      view_.SetCaptionSuffix(kSynchronizeSuffix);
      view_.SetPollTimerEnabled(false);
      view_.ReloadAndReselect();
      view_.SetPollTimerEnabled(true);
      view_.SetCaptionSuffix(QString());
    } else {
      server_.Return("DownUpdateClientFlag");
      view_.SetCaptionSuffix(QString());
    }
    return;
  }
  if (server_.Bool("GetReconnectFlag")) {
    view_.SetDisconnectTimerEnabled(false);
    TickCounter = -5;
    view_.SetCaptionSuffix(kReconnectingSuffix);
    // the poll timer stays off meanwhile, so a tick cannot start a second wait
    view_.SetPollTimerEnabled(false);
    while (server_.Bool("GetReconnectFlag")) view_.PauseForReconnect();
    view_.SetPollTimerEnabled(true);
    return;
  }
  view_.SetCaptionSuffix(QString());
  if (!view_.DisconnectTimerEnabled()) view_.SetDisconnectTimerEnabled(true);
  bool changed = false;
  if (server_.Bool("GetGlobalSomethingChanged")) {
    const int printers = server_.Int("GetPrnCount");
    for (int prnPos = 0; prnPos < printers; ++prnPos) {
      if (server_.Bool("GetSomethingChanged", json::array({prnPos}))) {
        server_.Return("ClearSomethingChanged", json::array({prnPos}));
        changed = true;
        break;
      }
    }
    server_.Return("ClearGlobalSomethingChanged");
  }
  if (changed) view_.RefreshAfterChange();
  TickCounter = 0;
}

void RefreshMachine::WatchDisconnect() {
  try {
    if (server_.Bool("GetDisconnectFlag") && !server_.Bool("GetReconnectFlag")) view_.CloseWindow();
  } catch (const std::exception&) {
    Lost();
  }
}

void RefreshMachine::Lost() {
  view_.SetPollTimerEnabled(false);
  view_.SetDisconnectTimerEnabled(false);
  view_.ConnectionLost();
}

}  // namespace vpas::console
