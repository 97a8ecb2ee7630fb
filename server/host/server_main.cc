// The vpas process from its command line to its exit code.
#include "server/host/server_main.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/linux/cups_spooler.h"
#include "platform/linux/file_settings_tree.h"
#include "platform/linux/instance_lock.h"
#include "platform/linux/local_directory.h"
#include "platform/linux/systemd_service_manager.h"
#include "platform/shd_file.h"
#include "server/host/command_line.h"
#include "server/host/main_server.h"
#include "server/host/server.h"
#include "server/host/setting_command.h"
#include "server/store/data_module.h"
#include "server/store/ini_file.h"
#include "server/store/logon_secrets.h"
#include "server/store/schema.h"
#include "server/store/settings_store.h"
#include "shared/secret_line.h"

namespace vpas::host {
namespace {

namespace fs = std::filesystem;

// Printed on standard error, alone, when the instance lock is held by another process; the exit
// code is then kExitAlreadyRunning.
constexpr const char* kAlreadyRunning = "Vexlor Print Admin Server already running.";
constexpr const char* kServerTitle = "Vexlor Print Admin Server";
// Both file names are joined to the data directory with "/", so with a data directory of
// /var/lib/vpas the database is /var/lib/vpas/db.sqlite and the settings
// /var/lib/vpas/settings.reg.
constexpr const char* kDatabaseFile = "db.sqlite";
constexpr const char* kSettingsFile = "settings.reg";

// The binary's own path comes from /proc/self/exe, which is already absolute and resolved; only
// when that link cannot be read is argv[0] made absolute against the working directory, and if
// that fails too the result is empty, which IsInstalled counts as not installed.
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
  // create_directories succeeds without change when the directory already exists, so only a real
  // failure (a plain file in the way, no permission) stops the start.
  fs::create_directories(dir, ec);
  if (ec) {
    error = "cannot create " + dir + ": " + ec.message();
    return false;
  }
  // Write and search permission are both needed to create files inside; access checks them for the
  // real user of the process.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    error = dir + " is not writable: " + std::strerror(errno);
    return false;
  }
  return true;
}

// Reads one line from standard input, with the prompt and echo handling left to ReadSecretLine
// according to whether input is a terminal, and stores it as the logon secret named by `which`
// ("Admin" or "User" from the callers below).
int SetPassword(store::SettingsStore& settings, const std::string& which) {
  std::string password;
  if (!ReadSecretLine(std::cin, std::cerr, "New " + which + " password: ", ::isatty(STDIN_FILENO), password)) {
    std::cerr << "vpas: no password on standard input\n";
    return kExitCommandFailed;
  }
  // Taken before the wipe so the message can say whether an empty line was given.
  bool cleared = password.empty();
  bool ok = store::SetLogonSecret(settings, which, password);
  // The plaintext is wiped whether or not storing it worked, before either return.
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
  // Used both for the pre-check in RunHost and for a failed Server::Open, so either failure gives
  // the same advice and kExitDataDir.
  std::cerr << "vpas: the accounting database " << path << " cannot be opened: " << reason << "\n"
            << "vpas: the file was left as it is, and the server does not run without it: jobs would print "
               "unrecorded. Restore a backup over it (db.bak or BCK.sqlite beside it, when there is one), or move "
               "it away to start with a new, empty database.\n";
  return kExitDataDir;
}

// Read once at start-up; later changes to these settings are not seen by the running process.
ProcessSettings ReadProcessSettings(store::SettingsStore& settings, platform::Directory& directory) {
  ProcessSettings process;
  process.snmpGetCommunity = settings.SnmpGetCommunity();
  process.snmpSetCommunity = settings.SnmpSetCommunity();
  process.domainController = directory.DomainController();
  process.autoResPageEngine = settings.ReadSettingInt(store::kProductKey, "AutoResPageEngine");
  return process;
}

int RunHost(HostConfig config, store::SettingsStore& settings, platform::ServiceManager& serviceManager) {
  platform::LocalDirectory directory;

  // unit start-up: what the process reads once before anything else
  ProcessSettings process = ReadProcessSettings(settings, directory);

  std::unique_ptr<platform::InstanceLock> instance;
  std::string error;
  // The lock lives in `instance` until RunHost returns, so it covers the whole of server.Run; a
  // lock that cannot be taken for other reasons (an unusable run directory, say) exits with
  // kExitDataDir rather than claiming another instance.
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
  // auto: the CUPS scheduler when one answers now, else the simulated spooler
  if (config.spooler == "auto") {
    platform::CupsSpoolerOptions options;
    options.server = config.cupsServer;
    std::string where;
    // The probe runs once at start: a scheduler that comes up later is not switched to, and
    // `where` names the address tried for the message below.
    config.spooler = platform::CupsSpooler::SchedulerAnswers(options, where) ? "cups" : "sim";
    if (config.spooler == "sim") {
      std::cout << "vpas: no CUPS scheduler answers at " << where << "; watching the simulated spooler" << std::endl;
    }
  }
  // Only "cups" gets CUPS naming; "sim" and any other spooler value get the Windows naming.
  platform::SetSpoolNaming(config.spooler == "cups" ? platform::SpoolNaming::kCups : platform::SpoolNaming::kWindows);
  // the database is tried before the spooler restores its queues, so a start
  // that cannot account changes nothing in the data directory
  const std::string databasePath = config.dataDir + "/" + kDatabaseFile;
  std::string dbError;
  // An upgrade rebuilds indexes and totals over every job, which on a long
  // history takes minutes; say so rather than look hung.
  if (const auto version = store::StoredSchemaVersion(databasePath); version && *version < store::kSchemaVersion) {
    std::cerr << "vpas: updating the accounting database from schema version " << *version << " to "
              << store::kSchemaVersion << "; with a long job history this takes some minutes\n";
  }
  // Opened here first so that a database that cannot be used stops the start before the Server is
  // built and the spooler restores anything.
  if (!store::OpenAccountingDatabase(databasePath, dbError)) return DatabaseUnusable(databasePath, dbError);

  // Either an installed unit or a start by the service manager puts the server in service mode.
  bool serviceMode = serviceManager.IsInstalled() || serviceManager.StartedByServiceManager();
  Server server(config, process, settings, serviceManager, serviceMode);
  if (!server.Open(dbError)) return DatabaseUnusable(databasePath, dbError);
  // Run blocks until the server stops; whatever stopped it, the process then exits with kExitOk.
  server.Run();
  return kExitOk;
}

}  // namespace

int RunServer(const std::string& programPath, const std::vector<std::string>& args) {
  // Only LC_TIME follows the environment, so dates and times are shown in the user's locale while
  // number parsing and other categories stay in the "C" locale.
  std::setlocale(LC_TIME, "");
  // With SIGPIPE ignored, writing to a closed socket or pipe fails with EPIPE instead of killing
  // the process.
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

  // The installed check picks defaults below: installed programs use system folders, others keep
  // their data under the working directory.
  std::string self = SelfPath(programPath);
  bool installed = IsInstalled(self);
  HostConfig config;
  std::error_code ec;
  // The data directory is made absolute and normalised, then stripped of trailing slashes while
  // "/" alone is kept: "data/" given in /srv becomes /srv/data.
  config.dataDir = fs::absolute(cl.dataDir.empty() ? (installed ? "/var/lib/vpas" : "var") : cl.dataDir, ec)
                       .lexically_normal()
                       .string();
  while (config.dataDir.size() > 1 && config.dataDir.back() == '/') config.dataDir.pop_back();
  // Prepared before any command, including the setting commands, because the settings file lives
  // in it.
  if (!PrepareDirectory(config.dataDir, error)) {
    std::cerr << "vpas: data directory unusable: " << error << "\n";
    return kExitDataDir;
  }
  // Defaults to /run/vpas when installed, else <dataDir>/run; it is only created further down, so
  // the setting, password, fingerprint and service commands never need it.
  config.runDir = fs::absolute(cl.runDir.empty() ? (installed ? "/run/vpas" : config.dataDir + "/run") : cl.runDir, ec)
                      .lexically_normal()
                      .string();
  config.respondPort = cl.respondPort;
  config.consolePort = cl.consolePort;

  // A damaged settings file stops every action with kExitSettings and is not rewritten.
  auto tree = platform::FileSettingsTree::Open(config.dataDir + "/" + kSettingsFile, error);
  if (!tree) {
    std::cerr << "vpas: the settings file is damaged and was left as it is: " << error << "\n";
    return kExitSettings;
  }
  store::SettingsStore settings(*tree, config.dataDir);

  // These actions run and exit without the instance lock, so they can be used while a server is
  // running.
  switch (cl.action) {
    case CommandLine::Action::kShowSetting:
      return ShowSetting(settings, *tree, cl.settingName, std::cout, std::cerr);
    case CommandLine::Action::kWriteSetting:
      return WriteSetting(*tree, cl.settingName, cl.settingValue, std::cerr);
    case CommandLine::Action::kSetAdminPassword:
      return SetPassword(settings, "Admin");
    case CommandLine::Action::kSetUserPassword:
      return SetPassword(settings, "User");
    case CommandLine::Action::kFingerprint: {
      std::string fingerprint = Server::ConsoleFingerprint(settings, config.dataDir, error);
      if (fingerprint.empty()) {
        std::cerr << "vpas: " << error << "\n";
        return kExitCommandFailed;
      }
      std::cout << "SHA256 " << fingerprint << "\n";
      return kExitOk;
    }
    default:
      break;
  }

  // The unit folder comes from the settings, defaulting to the system unit folder when unset.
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

  // Created only on the path that runs the server, after the service commands have returned.
  if (!PrepareDirectory(config.runDir, error)) {
    std::cerr << "vpas: run directory unusable: " << error << "\n";
    return kExitDataDir;
  }
  // The spooler options are copied only here since only RunHost uses them.
  config.spooler = cl.spooler;
  config.cupsServer = cl.cupsServer;
  config.cupsFiles = cl.cupsFiles;
  return RunHost(std::move(config), settings, serviceManager);
}

}  // namespace vpas::host
