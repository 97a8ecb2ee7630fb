// The server's command line: options, the INSTALL/UNINSTALL switches and the administrative commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vpas::host {

// Documented exit codes of vpas (README lists them).
enum ExitCode : int {
  kExitOk = 0,
  kExitAlreadyRunning = 1,
  kExitUsage = 2,
  kExitDataDir = 3,
  kExitSettings = 4,
  kExitCommandFailed = 5,
};

struct CommandLine {
  enum class Action {
    kRun,                // run the server
    kInstall,            // register the service and end
    kUninstall,          // remove the service registration and end
    kShowSetting,        // print one product-key setting and end
    kWriteSetting,       // write one product-key setting and end
    kSetAdminPassword,   // read a password from standard input, store its hash, end
    kSetUserPassword,
    kFingerprint,        // print the console certificate's fingerprint (made first when missing) and end
    kHelp,
    kVersion,
  };

  Action action = Action::kRun;
  std::string dataDir;  // empty: the default for where the program lives
  std::string runDir;   // empty: dataDir/run, or /run/vpas for an installed program
  uint16_t respondPort = 989;
  uint16_t consolePort = 211;
  std::string spooler = "auto";  // auto, cups or sim
  std::string cupsServer;        // empty: libcups's default scheduler
  std::string cupsFiles;         // empty: /etc/cups/cups-files.conf
  std::string settingName;
  std::string settingValue;
};

// Parses argv. Switches are "INSTALL" and "UNINSTALL" in any case after "-", "/"
// or "\" ("/silent" beside them is accepted and ignored); options are GNU style
// ("--data-dir DIR" or "--data-dir=DIR"). nullopt with `error` set on a usage error.
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args, std::string& error);

// The usage text printed by --help and after a usage error.
std::string UsageText();

}  // namespace vpas::host
