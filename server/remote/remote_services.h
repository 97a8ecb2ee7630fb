// The server parts the remote methods act on, handed to every connection by the composition root.
#pragma once

#include <functional>

#include "platform/clock.h"
#include "server/engine/printer_management.h"
#include "server/engine/printer_registration.h"
#include "server/engine/quota.h"
#include "server/monitor/device_status.h"
#include "server/monitor/job_copies.h"
#include "server/monitor/printer_sessions.h"
#include "server/monitor/spool_dir_watch.h"
#include "server/remote/logon_throttle.h"
#include "server/remote/own_files.h"
#include "server/remote/produced_files.h"
#include "server/remote/server_control.h"
#include "server/store/data_module.h"
#include "server/store/datasets.h"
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
  // Where a part below is null (tests that need none), its methods answer
  // their failure values.
  // Sessions added, removed, started, stopped, regrouped; groups renamed; spool directories.
  engine::PrinterManagement* printerManagement = nullptr;
  // Picks up the local queues no session watches yet.
  engine::PrinterRegistration* registration = nullptr;
  // The SNMP exchanges of the device queries.
  const monitor::DeviceStatus* devices = nullptr;
  // Copies of queued jobs to queues and files, re-printing of saved ones.
  monitor::JobCopies* jobCopies = nullptr;
  // The first page of the spool file copy at `path` drawn into its picture
  // (path with ".jpg" for its four-character extension), in a child process
  // with a time and memory limit; false when it failed or was cut off.
  std::function<bool(const std::string& path, bool isNotEmf)> renderPicture = {};
  // The files the methods produced for consoles to fetch with TransferFile.
  ProducedFiles* produced = nullptr;
  // The server's own files, which no path from a console may reach.
  const ServerOwnFiles* ownFiles = nullptr;
  // Job copies open a queue handle of their own, so no session's handle is
  // held while a spool file is read.
  platform::Spooler* spooler = nullptr;
  // The quota engine, for a user's quota state as consoles show it.
  engine::QuotaEngine* quotas = nullptr;
  // The spool directory watchers, for their counters on the monitor panel.
  const monitor::SpoolWatchers* watchers = nullptr;
  // The read-only connections the datasets read through, never the writer's;
  // null answers every dataset "not implemented".
  store::DatasetReader* datasets = nullptr;
};

}  // namespace vpas::remote
