// The vpas process from its command line to its exit code.
#include "server/host/server_main.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <sodium.h>

#include <boost/asio/signal_set.hpp>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/file_settings_tree.h"
#include "platform/linux/curl_mail_sender.h"
#include "platform/linux/inotify_dir_watch.h"
#include "platform/linux/instance_lock.h"
#include "platform/linux/local_directory.h"
#include "platform/linux/posix_process_launcher.h"
#include "platform/linux/system_clock.h"
#include "platform/linux/systemd_service_manager.h"
#include "platform/sim/sim_spooler.h"
#include "server/engine/job_accounting.h"
#include "server/engine/notifications.h"
#include "server/engine/print_rules.h"
#include "server/engine/quota.h"
#include "server/monitor/device_poller.h"
#include "server/monitor/device_status.h"
#include "server/monitor/fill_page_counts.h"
#include "server/monitor/job_copies.h"
#include "server/monitor/printer_sessions.h"
#include "server/monitor/spool_dir_watch.h"
#include "server/monitor/spool_dispatch.h"
#include "server/host/command_line.h"
#include "server/host/host_loop.h"
#include "server/host/main_server.h"
#include "server/host/setting_command.h"
#include "server/store/data_module.h"
#include "server/store/ini_file.h"
#include "server/store/logon_secrets.h"
#include "server/store/schema.h"
#include "server/store/settings_store.h"

namespace vpas::host {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAlreadyRunning = "Vexlor Print Admin Server already running.";
constexpr const char* kServerTitle = "Vexlor Print Admin Server";
constexpr const char* kDatabaseFile = "db.sqlite";
constexpr const char* kSettingsFile = "settings.reg";

std::string SelfPath(const std::string& programPath) {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) self = fs::absolute(programPath, ec);
  return self.string();
}

// A program under /usr is an installed one; anything else runs from a source tree.
bool IsInstalled(const std::string& selfPath) { return selfPath.rfind("/usr/", 0) == 0; }

// Creates the directory when missing and checks it can be written.
bool PrepareDirectory(const std::string& dir, std::string& error) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    error = "cannot create " + dir + ": " + ec.message();
    return false;
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    error = dir + " is not writable: " + std::strerror(errno);
    return false;
  }
  return true;
}

// Reads one line from standard input without echo when it is a terminal.
bool ReadPassword(const std::string& prompt, std::string& out) {
  bool tty = ::isatty(STDIN_FILENO);
  termios saved{};
  if (tty) {
    std::cerr << prompt << std::flush;
    ::tcgetattr(STDIN_FILENO, &saved);
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &silent);
  }
  bool ok = static_cast<bool>(std::getline(std::cin, out));
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::cerr << "\n";
  }
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return ok || !out.empty();
}

int SetPassword(store::SettingsStore& settings, const std::string& which) {
  std::string password;
  if (!ReadPassword("New " + which + " password: ", password)) {
    std::cerr << "vpas: no password on standard input\n";
    return kExitCommandFailed;
  }
  bool cleared = password.empty();
  bool ok = store::SetLogonSecret(settings, which, password);
  sodium_memzero(password.data(), password.size());
  if (!ok) {
    std::cerr << "vpas: the " << which << " password could not be stored\n";
    return kExitCommandFailed;
  }
  std::cout << which << (cleared ? " password cleared.\n" : " password stored.\n");
  return kExitOk;
}

// Says why the accounting database cannot be used and what to do; the exit code.
int DatabaseUnusable(const std::string& path, const std::string& reason) {
  std::cerr << "vpas: the accounting database " << path << " cannot be opened: " << reason << "\n"
            << "vpas: the file was left as it is, and the server does not run without it: jobs would print "
               "unrecorded. Restore a backup over it (db.bak or BCK.sqlite beside it, when there is one), or move "
               "it away to start with a new, empty database.\n";
  return kExitDataDir;
}

ProcessSettings ReadProcessSettings(store::SettingsStore& settings, platform::Directory& directory,
                                    const std::string& dataDir) {
  ProcessSettings process;
  process.snmpGetCommunity = settings.SnmpGetCommunity();
  process.snmpSetCommunity = settings.SnmpSetCommunity();
  process.domainController = directory.DomainController();
  process.autoResPageEngine = settings.ReadSettingInt(store::kProductKey, "AutoResPageEngine");
  process.pauseChk = store::LoadServerOptions(dataDir + "/" + std::string(store::kServerIniFileName)).PauseChk;
  return process;
}

int RunHost(const HostConfig& config, const std::string& spoolerKind, store::SettingsStore& settings,
            platform::ServiceManager& serviceManager) {
  platform::SystemClock clock;
  platform::LocalDirectory directory;

  // unit start-up: what the process reads once before anything else
  ProcessSettings process = ReadProcessSettings(settings, directory, config.dataDir);

  std::unique_ptr<platform::InstanceLock> instance;
  std::string error;
  switch (platform::InstanceLock::TryAcquire(config.runDir, "VPASRVR", instance, error)) {
    case platform::InstanceLock::Result::kAcquired:
      break;
    case platform::InstanceLock::Result::kHeldElsewhere:
      std::cerr << kAlreadyRunning << "\n";
      return kExitAlreadyRunning;
    case platform::InstanceLock::Result::kFailed:
      std::cerr << "vpas: " << error << "\n";
      return kExitDataDir;
  }
  if (spoolerKind != "sim") {
    std::cerr << "vpas: the CUPS spooler is not available in this version; use --spooler sim\n";
    return kExitUsage;
  }
  // the database is tried before the spooler restores its queues, so a start
  // that cannot account changes nothing in the data directory
  const std::string databasePath = config.dataDir + "/" + kDatabaseFile;
  std::string dbError;
  if (!store::OpenAccountingDatabase(databasePath, dbError)) return DatabaseUnusable(databasePath, dbError);

  bool serviceMode = serviceManager.IsInstalled() || serviceManager.StartedByServiceManager();

  // parts built before the main form log through it once it exists
  // read by threads that start before the form exists (the spooler's pump, the dispatcher)
  std::atomic<TfrmMainServer*> mainForm{nullptr};
  // lines from before the form exists (the spooler's findings at start, say) wait for it
  std::mutex earlyLinesMutex;
  std::vector<std::string> earlyLines;  // guarded by earlyLinesMutex
  auto appendLog = [&mainForm, &earlyLinesMutex, &earlyLines](const std::string& line) {
    if (TfrmMainServer* form = mainForm.load()) {
      form->AppendLog(line);
      return;
    }
    std::lock_guard lock(earlyLinesMutex);
    if (TfrmMainServer* form = mainForm.load()) {
      form->AppendLog(line);
    } else {
      earlyLines.push_back(line);
    }
  };
  auto reinitialising = [&mainForm] {
    TfrmMainServer* form = mainForm.load();
    return form && form->Reinitialising.load();
  };
  auto closing = [&mainForm] {
    TfrmMainServer* form = mainForm.load();
    return form && form->Closing.load();
  };

  HostLoop loop;
  platform::SimSpooler spooler(config.dataDir, clock, appendLog);
  store::TdLocal dLocal(clock, directory, spooler);
  dLocal.ResetCounters();
  dLocal.SetLogSink(appendLog);
  if (!dLocal.Open(databasePath, dbError)) return DatabaseUnusable(databasePath, dbError);

  platform::PosixProcessLauncher launcher;
  platform::CurlMailSender mailSender;
  engine::Notifications notifications(settings, dLocal, launcher, mailSender, clock, appendLog);
  notifications.SetServiceMode(serviceMode);

  std::unique_ptr<monitor::PrinterSessions> sessions;
  engine::JobAccounting accounting(dLocal, clock, [&sessions](int printerId) {
    return sessions ? sessions->PricesOf(printerId) : std::nullopt;
  });
  monitor::SessionEnvironment environment{spooler, clock, dLocal};
  environment.recorder = &accounting;
  environment.runOnHostLoop = [&loop](const std::function<void()>& fn) { return loop.RunOnHostLoop(fn); };
  // the accounting writes of all sessions that wait meanwhile share one commit
  loop.SetGroupWrapper([&dLocal](const std::function<void()>& body) { return dLocal.InOneTransaction(body); });
  environment.runJobWrite = [&loop](const std::function<void()>& fn) { return loop.RunGrouped(fn); };
  environment.waitPumping = [&loop](const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return loop.WaitPumping(done, timeout);
  };
  environment.appendLog = appendLog;
  environment.sendPopup = [&notifications](const std::string& message, const std::string& recipients) {
    return notifications.SendPopup(message, recipients);
  };
  environment.alertComputers = [&mainForm] {
    TfrmMainServer* form = mainForm.load();
    return form ? form->Options().Computers : std::string();
  };
  environment.beepChk = [&mainForm] {
    TfrmMainServer* form = mainForm.load();
    return form && form->Options().BeepChk;
  };
  environment.beep = [&notifications] { notifications.Beep(true); };
  environment.reinitialising = reinitialising;
  environment.pauseChk = process.pauseChk;
  environment.autoPages = process.autoResPageEngine == 1;
  // Device polls run on the session threads; what they write goes through the host loop.
  monitor::DeviceStatusHooks deviceHooks;
  deviceHooks.writeSessionEvent = [&loop, &dLocal](int code, int printerId, int severity) {
    loop.RunOnHostLoop([&] { dLocal.WriteSessionEvent(code, printerId, severity); });
  };
  deviceHooks.appendLog = [&loop, &appendLog](const std::string& line) {
    loop.RunOnHostLoop([&] { appendLog(line); });
  };
  deviceHooks.usedDown = [&dLocal] { dLocal.UsedDown(); };
  deviceHooks.offLineUp = [&dLocal] { dLocal.OffLineUp(); };
  monitor::DeviceStatus deviceStatus(
      monitor::DeviceStatusOptions{process.snmpGetCommunity, process.snmpSetCommunity, settings.SnmpPort()},
      std::move(deviceHooks), clock);
  // Polls run on the poller's threads, all devices at once, never on a session thread.
  monitor::DevicePoller devicePoller(
      [&deviceStatus](monitor::DevicePollRequest& request) { return deviceStatus.PollDevice(request); });
  environment.devicePoller = &devicePoller;
  // Quotas and rules run on the session threads inside the quota check.
  monitor::JobCopies jobCopies(monitor::JobCopyContext{
      spooler, clock,
      [&loop, &dLocal](int code, int printerId, int severity) {
        loop.RunOnHostLoop([&] { dLocal.WriteSessionEvent(code, printerId, severity); });
      },
      closing, config.dataDir});
  engine::PrintRules printRules(dLocal, settings, notifications, clock, appendLog,
                                engine::JobCopyActionsFrom(jobCopies, spooler));
  engine::QuotaEngine quotas(
      dLocal, settings, notifications, clock, reinitialising,
      [&printRules](monitor::AnalysePrn& session, int slot) { printRules.ApplyPrintRules(session, slot); }, appendLog);
  environment.checkJobQuota = [&quotas](monitor::AnalysePrn& session, const monitor::QuotaCheckRequest& request) {
    quotas.CheckNewJob(session, request);
  };
  dLocal.SetQuotaRecount([&quotas](bool usersOnly) { quotas.RecountQuotas(usersOnly); });
  monitor::FailedPageCounts failedPageCounts;
  monitor::PendingCountHolds pendingCountHolds(appendLog);
  environment.fillMissingPageCounts = [&dLocal, &failedPageCounts, &pendingCountHolds](monitor::AnalysePrn& session) {
    monitor::FillMissingPageCounts(session, dLocal, &failedPageCounts, &pendingCountHolds);
  };

  // The spool dispatcher and the watchers are built after the sessions they
  // mark, and go before them; until then and afterwards the seams find none.
  platform::InotifyDirectoryWatcher directoryWatcher;
  std::unique_ptr<monitor::TSpoolDispatch> dispatch;
  std::unique_ptr<monitor::SpoolWatchers> watchers;
  environment.registerWithDispatcher = [&dispatch](int session, int watcher, int slot,
                                                   std::chrono::steady_clock::time_point now) {
    return dispatch && dispatch->RegisterJob(session, watcher, now, slot);
  };
  environment.releaseSpoolFile = [&dispatch](int session, int watcher, int slot, const std::string& name) {
    if (dispatch) dispatch->ReleaseJobFile(session, watcher, slot, name);
  };
  environment.attachWatcher = [&watchers](const std::string& server, const std::string& dir, int current) {
    return watchers ? watchers->AttachWatcher(server, dir, current) : -1;
  };
  environment.stopWatcher = [&watchers](int index) {
    if (watchers) watchers->StopWatcher(index);
  };
  sessions = std::make_unique<monitor::PrinterSessions>(environment);
  dLocal.SetSessionDirectory(sessions.get());
  dispatch = std::make_unique<monitor::TSpoolDispatch>(clock, *sessions,
                                                       closing);
  watchers = std::make_unique<monitor::SpoolWatchers>(*dispatch, directoryWatcher, clock, *sessions);
  dispatch->Start();

  HostParts parts{loop, clock, directory, spooler, serviceManager, settings, dLocal, sessions.get()};
  TfrmMainServer server(parts, config, process);
  {
    std::lock_guard lock(earlyLinesMutex);
    for (const std::string& line : earlyLines) server.AppendLog(line);
    earlyLines.clear();
    mainForm = &server;
  }

  boost::asio::signal_set stopSignals(loop.Context(), SIGINT, SIGTERM, SIGHUP);
  stopSignals.async_wait([&server](boost::system::error_code ec, int) {
    if (!ec) server.Close();
  });
  spooler.Start();
  loop.Post([&] {
    server.Create();
    serviceManager.NotifyReady();
    std::cout << kServerTitle << " running" << (serviceMode ? " in service mode" : "")
              << ": data directory " << config.dataDir << ", respond port " << server.RespondPort()
              << ". Stop it with Ctrl+C, SIGTERM or \"ShutDown\" on the respond port." << std::endl;
  });
  loop.Run();
  // the sessions are stopped by the main form's close; the dispatcher and
  // watchers that mark them go first, their list before the data module
  dispatch->Stop();
  watchers.reset();
  dispatch.reset();
  dLocal.SetSessionDirectory(nullptr);
  sessions.reset();
  // polls still running hand their events to a loop that has ended, which refuses them
  devicePoller.Stop();
  dLocal.SetQuotaRecount({});
  spooler.Stop();
  mainForm = nullptr;
  return kExitOk;
}

}  // namespace

int RunServer(const std::string& programPath, const std::vector<std::string>& args) {
  std::setlocale(LC_TIME, "");
  std::signal(SIGPIPE, SIG_IGN);

  std::string error;
  auto parsed = ParseCommandLine(args, error);
  if (!parsed) {
    std::cerr << "vpas: " << error << "\n" << UsageText();
    return kExitUsage;
  }
  const CommandLine& cl = *parsed;
  if (cl.action == CommandLine::Action::kHelp) {
    std::cout << UsageText();
    return kExitOk;
  }
  if (cl.action == CommandLine::Action::kVersion) {
    std::cout << "vpas 4.0\n";
    return kExitOk;
  }

  std::string self = SelfPath(programPath);
  bool installed = IsInstalled(self);
  HostConfig config;
  std::error_code ec;
  config.dataDir = fs::absolute(cl.dataDir.empty() ? (installed ? "/var/lib/vpas" : "var") : cl.dataDir, ec)
                       .lexically_normal()
                       .string();
  while (config.dataDir.size() > 1 && config.dataDir.back() == '/') config.dataDir.pop_back();
  if (!PrepareDirectory(config.dataDir, error)) {
    std::cerr << "vpas: data directory unusable: " << error << "\n";
    return kExitDataDir;
  }
  config.runDir = fs::absolute(cl.runDir.empty() ? (installed ? "/run/vpas" : config.dataDir + "/run") : cl.runDir, ec)
                      .lexically_normal()
                      .string();
  config.respondPort = cl.respondPort;
  config.consolePort = cl.consolePort;

  auto tree = platform::FileSettingsTree::Open(config.dataDir + "/" + kSettingsFile, error);
  if (!tree) {
    std::cerr << "vpas: the settings file is damaged and was left as it is: " << error << "\n";
    return kExitSettings;
  }
  store::SettingsStore settings(*tree, config.dataDir);

  switch (cl.action) {
    case CommandLine::Action::kShowSetting:
      return ShowSetting(settings, *tree, cl.settingName, std::cout, std::cerr);
    case CommandLine::Action::kWriteSetting:
      return WriteSetting(*tree, cl.settingName, cl.settingValue, std::cerr);
    case CommandLine::Action::kSetAdminPassword:
      return SetPassword(settings, "Admin");
    case CommandLine::Action::kSetUserPassword:
      return SetPassword(settings, "User");
    default:
      break;
  }

  platform::SystemdServiceManager serviceManager(ServiceUnitDir(settings));
  if (cl.action == CommandLine::Action::kInstall || cl.action == CommandLine::Action::kUninstall) {
    bool install = cl.action == CommandLine::Action::kInstall;
    bool ok = install ? serviceManager.Install({self, config.dataDir, config.runDir, kServerTitle}, error)
                      : serviceManager.Uninstall(error);
    if (!ok) {
      std::cerr << "vpas: " << error << "\n";
      return kExitCommandFailed;
    }
    std::cout << (install ? "Service vpas.service registered.\n" : "Service vpas.service removed.\n");
    return kExitOk;
  }

  if (!PrepareDirectory(config.runDir, error)) {
    std::cerr << "vpas: run directory unusable: " << error << "\n";
    return kExitDataDir;
  }
  return RunHost(config, cl.spooler, settings, serviceManager);
}

}  // namespace vpas::host
