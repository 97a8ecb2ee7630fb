// Parsing of the server's command line.
#include "server/host/command_line.h"

#include "shared/text.h"

#include <charconv>

namespace vpas::host {
namespace {

// "-install", "/INSTALL", "\Install" all name the switch "install".
std::optional<std::string> SwitchName(const std::string& arg) {
  // Returns nullopt when the text is shorter than two characters, does not start with '-', '/' or
  // '\', or starts with "--", so GNU-style options never reach the switch checks; otherwise the
  // first character is dropped and the rest lowercased, e.g. "/UnInstall" gives "uninstall".
  if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/' && arg[0] != '\\') || arg[1] == '-') return std::nullopt;
  return ToLowerAscii(arg.substr(1));
}

bool ParsePort(const std::string& text, uint16_t& out) {
  unsigned value = 0;
  // from_chars into an unsigned reads only decimal digits with no sign or spaces, so "-1" and ""
  // fail; the end check refuses trailing text such as "12x", and 65536 is refused while 0 passes.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  out = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

std::string UsageText() {
  return "Usage: vpas [options]\n"
         "       vpas -install | -uninstall          register or remove the systemd service vpas.service\n"
         "       vpas --setting NAME[=VALUE]         print or write one setting of the server\n"
         "       vpas --set-admin-password           read the administrative password from standard input\n"
         "       vpas --set-user-password            read the user password from standard input\n"
         "       vpas --fingerprint                  print the SHA-256 fingerprint consoles pin for this server\n"
         "Options:\n"
         "  --data-dir DIR       database, settings, INI, log (default ./var, or /var/lib/vpas when installed)\n"
         "  --run-dir DIR        instance lock and local console socket (default DATA/run, or /run/vpas)\n"
         "  --respond-port N     the Ready?/ShutDown port, loopback only (default 989)\n"
         "  --console-port N     the console port (default 211)\n"
         "  --spooler auto|cups|sim  the print spooler to watch: auto takes the CUPS scheduler when\n"
         "                       one answers, else the simulated spooler (default auto)\n"
         "  --cups-server HOST[:PORT]|SOCKET  the CUPS scheduler (default: libcups's, CUPS_SERVER)\n"
         "  --cups-files FILE    its cups-files.conf, where spool files are found\n"
         "                       (default /etc/cups/cups-files.conf)\n"
         "  --help, --version\n";
}

std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args, std::string& error) {
  CommandLine cl;
  bool actionSet = false;
  // Repeating the same action is allowed, as in "-install /INSTALL", but a different second action
  // fails, as in "-install -uninstall"; "--setting A --setting B=1" also fails because it mixes
  // the show and write actions.
  auto setAction = [&](CommandLine::Action action, const std::string& arg) {
    if (actionSet && cl.action != action) {
      error = "\"" + arg + "\" cannot be combined with the other command given";
      return false;
    }
    cl.action = action;
    actionSet = true;
    return true;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::string inlineValue;
    bool hasInline = false;
    // Only "--" arguments split at the first '=', so "--setting=Port=25" becomes the name
    // "--setting" with the value "Port=25"; single-dash switches keep any '=' and fall through to
    // SwitchName.
    if (arg.rfind("--", 0) == 0) {
      auto eq = arg.find('=');
      if (eq != std::string::npos) {
        inlineValue = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        hasInline = true;
      }
    }
    // An inline value wins even when empty, so "--data-dir=" yields ""; otherwise the next
    // argument is taken whatever it looks like, and i advances so the outer loop skips it.
    auto value = [&](std::string& out) {
      if (hasInline) {
        out = inlineValue;
        return true;
      }
      if (i + 1 >= args.size()) {
        error = arg + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    auto port = [&](uint16_t& out) {
      std::string text;
      if (!value(text)) return false;
      if (!ParsePort(text, out)) {
        // The message names both the option and the rejected text, e.g. --console-port: "12x" is
        // not a port number.
        error = arg + ": \"" + text + "\" is not a port number";
        return false;
      }
      return true;
    };

    if (arg == "--data-dir") {
      if (!value(cl.dataDir)) return std::nullopt;
      // Refusing an empty value keeps "--data-dir=" from silently meaning the default; --run-dir
      // has no such check, so "--run-dir=" leaves runDir empty.
      if (cl.dataDir.empty()) {
        error = "--data-dir needs a directory";
        return std::nullopt;
      }
    } else if (arg == "--run-dir") {
      if (!value(cl.runDir)) return std::nullopt;
    } else if (arg == "--respond-port") {
      if (!port(cl.respondPort)) return std::nullopt;
    } else if (arg == "--console-port") {
      if (!port(cl.consolePort)) return std::nullopt;
    } else if (arg == "--spooler") {
      if (!value(cl.spooler)) return std::nullopt;
      if (cl.spooler != "sim" && cl.spooler != "cups" && cl.spooler != "auto") {
        error = "--spooler must be auto, cups or sim";
        return std::nullopt;
      }
    } else if (arg == "--cups-server") {
      if (!value(cl.cupsServer)) return std::nullopt;
    } else if (arg == "--cups-files") {
      if (!value(cl.cupsFiles)) return std::nullopt;
    } else if (arg == "--setting") {
      std::string assignment;
      if (!value(assignment)) return std::nullopt;
      // With no '=', eq is npos, so substr(0, eq) takes the whole text as the name; "Body=a=b"
      // splits at the first '=' into name "Body" and value "a=b".
      auto eq = assignment.find('=');
      bool write = eq != std::string::npos;
      if (!setAction(write ? CommandLine::Action::kWriteSetting : CommandLine::Action::kShowSetting, arg))
        return std::nullopt;
      cl.settingName = assignment.substr(0, eq);
      if (write) cl.settingValue = assignment.substr(eq + 1);
      // This check is what rejects "=1"; a later --setting overwrites the name stored by an
      // earlier one.
      if (cl.settingName.empty()) {
        error = "--setting needs a setting name";
        return std::nullopt;
      }
    } else if (arg == "--set-admin-password") {
      if (!setAction(CommandLine::Action::kSetAdminPassword, arg)) return std::nullopt;
    } else if (arg == "--set-user-password") {
      if (!setAction(CommandLine::Action::kSetUserPassword, arg)) return std::nullopt;
    } else if (arg == "--fingerprint") {
      if (!setAction(CommandLine::Action::kFingerprint, arg)) return std::nullopt;
    } else if (arg == "--help" || arg == "-h") {
      if (!setAction(CommandLine::Action::kHelp, arg)) return std::nullopt;
    } else if (arg == "--version") {
      if (!setAction(CommandLine::Action::kVersion, arg)) return std::nullopt;
    } else if (auto name = SwitchName(args[i])) {
      if (*name == "install") {
        if (!setAction(CommandLine::Action::kInstall, arg)) return std::nullopt;
      } else if (*name == "uninstall") {
        if (!setAction(CommandLine::Action::kUninstall, arg)) return std::nullopt;
      } else if (*name != "silent") {
        error = "unknown switch \"" + args[i] + "\"";
        return std::nullopt;
      }
    } else {
      // Bare words such as "stray" and unknown "--" options, which SwitchName refuses, both end
      // here.
      error = "unknown argument \"" + args[i] + "\"";
      return std::nullopt;
    }
  }
  // Options not given keep the struct's defaults, e.g. respondPort 989 and spooler "auto".
  return cl;
}

}  // namespace vpas::host
