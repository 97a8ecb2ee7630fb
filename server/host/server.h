// The composition root of the vpas process: builds the store, the printer sessions, the engines and the main form, and owns them.
//
// Design note. Members are declared in the order they are built, each from
// parts declared before it. Three pairs need each other: job accounting
// prices from the sessions, sessions register with the spool dispatcher, and
// the dispatcher and watchers mark sessions. The later part is reached
// through a method of this object that finds none until it exists and none
// after it is gone, so no part ever holds a reference to one not yet built.
// Everything runs on the host loop except what the sessions, the dispatcher,
// the watchers and the device poller run on their own threads.
#pragma once

#include <memory>
#include <string>

#include "platform/linux/cups_spooler.h"
#include "platform/linux/curl_mail_sender.h"
#include "platform/linux/inotify_dir_watch.h"
#include "platform/linux/local_directory.h"
#include "platform/linux/posix_process_launcher.h"
#include "platform/linux/system_clock.h"
#include "platform/service_manager.h"
#include "platform/sim/sim_spooler.h"
#include "server/engine/job_accounting.h"
#include "server/engine/notifications.h"
#include "server/engine/print_rules.h"
#include "server/engine/printer_management.h"
#include "server/engine/printer_registration.h"
#include "server/engine/quota.h"
#include "server/host/host_loop.h"
#include "server/host/main_server.h"
#include "server/host/server_log.h"
#include "server/host/server_state.h"
#include "server/monitor/device_poller.h"
#include "server/monitor/device_status.h"
#include "server/monitor/fill_page_counts.h"
#include "server/monitor/job_copies.h"
#include "server/monitor/printer_sessions.h"
#include "server/monitor/spool_dir_watch.h"
#include "server/monitor/spool_dispatch.h"
#include "server/remote/listener.h"
#include "server/remote/logon_throttle.h"
#include "server/remote/own_files.h"
#include "server/remote/produced_files.h"
#include "server/remote/remote_services.h"
#include "server/store/data_module.h"
#include "server/store/datasets.h"
#include "server/store/settings_store.h"

namespace vpas::host {

class Server {
 public:
  // settings and serviceManager stay owned by the caller and outlive the server.
  Server(HostConfig config, ProcessSettings process, store::SettingsStore& settings,
         platform::ServiceManager& serviceManager, bool serviceMode);
  // Stops what still runs, in order.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the accounting database; false with `error` when it cannot be used.
  bool Open(std::string& error);
  // The console certificate's fingerprint, the certificate and key made first
  // when missing; empty with `error` when they cannot be read or made.
  static std::string ConsoleFingerprint(store::SettingsStore& settings, const std::string& dataDir,
                                        std::string& error);
  // Starts the spooler and the main form and runs the host loop until the
  // server stops (Ctrl+C, SIGTERM, SIGHUP, "ShutDown"); then stops the rest.
  void Run();

 private:
  void AppendLog(const std::string& line) { log_.AppendLog(line); }
  monitor::SessionEnvironment MakeSessionEnvironment();
  // The spooler the configuration names.
  std::unique_ptr<platform::Spooler> MakeSpooler();

  // The listener for console connections, TLS on the console port when the
  // certificate can be had, the local socket in any case.
  // `note` is what the log says of it (its certificate, or why the port stays closed).
  std::unique_ptr<remote::RemoteListener> MakeConsoleListener(std::string& note);
  // Stops the dispatcher, watchers, sessions, device polls and the spooler; idempotent.
  void StopParts();

  const HostConfig config_;
  const ProcessSettings process_;
  store::SettingsStore& settings_;
  platform::ServiceManager& serviceManager_;
  const bool serviceMode_;

  platform::SystemClock clock_;
  platform::LocalDirectory directory_;
  HostLoop loop_;
  ServerState state_;
  ServerLog log_;
  // the simulated spooler when it is the one watched: it runs a thread of its own
  platform::SimSpooler* simSpooler_ = nullptr;
  std::string spoolerDescription_;  // for the start line
  std::unique_ptr<platform::Spooler> ownedSpooler_;
  platform::Spooler& spooler_;
  store::TdLocal dLocal_;

  platform::PosixProcessLauncher launcher_;
  platform::CurlMailSender mailSender_;
  engine::Notifications notifications_;
  monitor::DeviceStatus deviceStatus_;
  monitor::DevicePoller devicePoller_;
  monitor::JobCopies jobCopies_;
  engine::PrintRules printRules_;
  engine::QuotaEngine quotas_;
  monitor::FailedPageCounts failedPageCounts_;
  monitor::PendingCountHolds pendingCountHolds_;
  platform::InotifyDirectoryWatcher directoryWatcher_;
  engine::JobAccounting accounting_;

  std::unique_ptr<monitor::PrinterSessions> sessions_;
  std::unique_ptr<monitor::TSpoolDispatch> dispatch_;
  std::unique_ptr<monitor::SpoolWatchers> watchers_;
  std::unique_ptr<engine::PrinterRegistration> registration_;
  std::unique_ptr<engine::PrinterManagement> printerManagement_;
  std::unique_ptr<TfrmMainServer> form_;
  remote::LogonThrottle logonThrottle_;
  remote::ProducedFiles producedFiles_;
  std::unique_ptr<remote::ServerOwnFiles> ownFiles_;
  std::unique_ptr<store::DatasetReader> datasetReader_;
  std::unique_ptr<remote::RemoteServices> remoteServices_;
  std::unique_ptr<remote::RemoteListener> listener_;
  bool stopped_ = false;
};

}  // namespace vpas::host
