// The server parts the remote methods act on, handed to every connection by the composition root.
#pragma once

#include <functional>

#include "platform/clock.h"
#include "server/monitor/printer_sessions.h"
#include "server/remote/logon_throttle.h"
#include "server/remote/server_control.h"
#include "server/store/data_module.h"
#include "server/store/settings_store.h"

namespace vpas::remote {

// Everything referred to is owned by the composition root and outlives every
// connection (the listener stops before any of it goes).
struct RemoteServices {
  store::TdLocal& dLocal;
  store::SettingsStore& settings;
  ServerControl& server;
  platform::Clock& clock;
  LogonThrottle& logonThrottle;
  // Runs fn on the host loop and waits for it; false when the loop has stopped
  // and fn did not run.
  std::function<bool(const std::function<void()>&)> runOnHostLoop;
  // The printer sessions; null where a test needs none (their methods then
  // answer as for a position that does not exist).
  monitor::PrinterSessions* sessions = nullptr;
};

}  // namespace vpas::remote
