// vpactl's options, argument conversion, trust on first connect, logon and the commands.
#include "tools/vpactl/vpactl.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "shared/automation_date.h"
#include "shared/client/vpacs_client.h"
#include "shared/contract/value_codec.h"
#include "shared/money.h"
#include "shared/secret_line.h"
#include "shared/text.h"

namespace vpas::vpactl {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Parses the whole text as an integer of type T with std::from_chars. A leading '+', spaces,
// trailing characters or a value out of T's range all give nullopt. For example, "12x" stops at
// 'x' and is refused, and "3000000000" is out of range for a 32-bit T.
template <typename T>
std::optional<T> ParseInteger(const std::string& text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> ParseNumber(const std::string& text) {
  // Needed because for empty text strtod leaves `end` at the start, which is also the end, and the
  // check below would then accept it.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod takes forms such as "1.5", "-2e3" or "inf" and skips leading whitespace itself, so only
  // the end position is checked.
  const double value = std::strtod(text.c_str(), &end);
  // Counts only if strtod used up every character, so "1.5x" gives nullopt.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// "YYYY-MM-DD[ HH:MM[:SS]]" or "YYYY-MM-DDTHH:MM[:SS]" as an automation date.
std::optional<double> ParseCivilDate(const std::string& text) {
  // The time fields start at zero, so a date without a time converts at midnight.
  int year = 0, hour = 0, minute = 0, second = 0;
  unsigned month = 0, day = 0;
  char sep = 0;
  // sscanf stops at the first field that does not match and returns how many it filled. A date
  // alone fills 3, a date with separator and HH:MM fills 6, and with :SS it fills 7. The widths
  // cap the year at four digits and every other field at two.
  int fields = std::sscanf(text.c_str(), "%4d-%2u-%2u%c%2d:%2d:%2d", &year, &month, &day, &sep, &hour, &minute,
                           &second);
  // A count of 4 or 5 means a separator with an incomplete time, such as a trailing "T" or "T10"
  // without minutes, and is refused.
  if (fields != 3 && fields != 6 && fields != 7) return std::nullopt;
  // The separator is only read, and so only checked, when a time follows it.
  if (fields > 3 && sep != ' ' && sep != 'T') return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // The checked fields become an automation date, a day count with the time of day as its
  // fraction.
  return AutomationDateFromCivil(year, month, day, hour, minute, second);
}

// Formats one argument as its name, a colon and its kind's name, with "&" added for an in/out
// argument and "?" for an optional one. Signature, BuildParams and the method list all use this
// form.
std::string ArgumentText(const contract::Argument& argument) {
  return std::string(argument.name) + ":" + std::string(contract::KindName(argument.kind)) +
         (argument.inOut ? "&" : "") + (argument.optional ? "?" : "");
}

// Joins the arguments as "name(a, b, ...)" and adds " -> " and the result kind only when the
// method declares a result.
std::string Signature(const contract::Method& method) {
  std::string text = std::string(method.name) + "(";
  for (std::size_t i = 0; i < method.arguments.size(); ++i) {
    if (i) text += ", ";
    text += ArgumentText(method.arguments[i]);
  }
  text += ")";
  if (method.result) text += " -> " + std::string(contract::KindName(*method.result));
  return text;
}

// The two whole-value permissions are matched first. Any other value is read as a bit set whose
// bits 0 to 7 name areas joined with "|"; bits 0 and 2 give "printers|statistics" when the value
// equals neither constant. Bits above 7 are not shown, and a value with none of the low eight set
// gives empty text.
std::string PermissionText(std::uint16_t permission) {
  if (permission == contract::kAnyConsole) return "any logon";
  if (permission == contract::kAdministrative) return "administrative";
  static const char* const kNames[] = {"printers", "documents", "users",  "statistics",
                                       "search",   "events",    "options", "paper costs"};
  std::string text;
  for (int bit = 0; bit < 8; ++bit) {
    if ((permission & (1 << bit)) == 0) continue;
    if (!text.empty()) text += "|";
    text += kNames[bit];
  }
  return text;
}

// Uses $XDG_CONFIG_HOME when set and non-empty, else $HOME/.config, else the current directory,
// and appends vpactl/known_servers to it.
std::string DefaultKnownServersPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::string base = config && *config ? config : (home && *home ? std::string(home) + "/.config" : ".");
  return base + "/vpactl/known_servers";
}

// Prefers the system socket when it exists. Any error from the existence check counts as absent,
// and the fallback path is relative to the working directory.
std::string DefaultSocketPath() {
  std::error_code ec;
  if (fs::exists("/run/vpas/vpas.sock", ec)) return "/run/vpas/vpas.sock";
  return "var/run/vpas.sock";
}

// The result of option parsing. ParseOptions fills socketPath and knownServers with their defaults
// when they are not given, so every command sees both set.
struct Options {
  std::string server = "localhost";
  int port = 211;
  // True to connect through the local socket instead of TLS; --socket sets it too.
  bool local = false;
  std::string socketPath;
  bool passwordStdin = false;
  // The normalized form of --fingerprint; empty means the pin comes from the known-servers file.
  std::string fingerprint;
  std::string knownServers;
  // Applied to every call by Session::Open; ParseOptions refuses values below 1.
  int timeoutSeconds = 120;
  std::vector<std::string> command;  // the command word and its arguments
};

// Options are read only until the first word that is not an option. From then on every argument,
// even one starting with "-", belongs to the command, so "vpactl stats --by user" passes "--by" to
// stats. On error it leaves a message in `error` and gives nullopt.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the next argument as this option's value and advances i past it. At the end of the
    // list it sets the error instead.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        error = arg + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    std::string text;
    // This branch comes first so that flags after the command word are never taken as vpactl
    // options.
    if (!options.command.empty()) {
      options.command.push_back(arg);
    } else if (arg == "--server") {
      if (!value(options.server)) return std::nullopt;
    } else if (arg == "--port") {
      if (!value(text)) return std::nullopt;
      auto port = ParseInteger<int>(text);
      // ParseInteger has already refused non-digits; this bounds the value to the TCP port range.
      if (!port || *port < 1 || *port > 65535) {
        error = "--port: \"" + text + "\" is not a port number";
        return std::nullopt;
      }
      options.port = *port;
    } else if (arg == "--local") {
      options.local = true;
    } else if (arg == "--socket") {
      if (!value(options.socketPath)) return std::nullopt;
      options.local = true;
    } else if (arg == "--password-stdin") {
      options.passwordStdin = true;
    } else if (arg == "--fingerprint") {
      if (!value(text)) return std::nullopt;
      // rfind at position 0 is a prefix test. A leading "SHA256", as the server prints it, is
      // dropped and the rest is left to NormalizeFingerprint, whose empty result marks text it
      // refused.
      std::string prefixless = text.rfind("SHA256", 0) == 0 ? text.substr(6) : text;
      options.fingerprint = client::NormalizeFingerprint(prefixless);
      if (options.fingerprint.empty()) {
        error = "--fingerprint: \"" + text + "\" is not a SHA-256 fingerprint";
        return std::nullopt;
      }
    } else if (arg == "--known-servers") {
      if (!value(options.knownServers)) return std::nullopt;
    } else if (arg == "--timeout") {
      if (!value(text)) return std::nullopt;
      auto seconds = ParseInteger<int>(text);
      if (!seconds || *seconds < 1) {
        error = "--timeout: \"" + text + "\" is not a number of seconds";
        return std::nullopt;
      }
      options.timeoutSeconds = *seconds;
    } else if (arg == "--help" || arg == "-h") {
      // Only reached before any command word. Later words join the help command and are ignored,
      // because Run checks only the first word.
      options.command = {"help"};
    } else if (!arg.empty() && arg[0] == '-') {
      error = "unknown option \"" + arg + "\"";
      return std::nullopt;
    } else {
      options.command.push_back(arg);
    }
  }
  // Run relies on this check: command[0] always exists in a returned Options.
  if (options.command.empty()) {
    error = "no command given";
    return std::nullopt;
  }
  // Defaults are filled after the loop, so an explicit option wins wherever it stands. The socket
  // default is filled even for TLS, where it goes unused.
  if (options.socketPath.empty()) options.socketPath = DefaultSocketPath();
  if (options.knownServers.empty()) options.knownServers = DefaultKnownServersPath();
  return options;
}

// A connected and, unless `logOn` is false, logged-on client; the exit code on failure.
class Session {
 public:
  // Keeps references only, so the Options and streams must outlive the Session; each command keeps
  // its Session on its own stack frame.
  Session(const Options& options, std::istream& in, std::ostream& err) : options_(options), in_(in), err_(err) {}

  // Sets the call timeout before connecting, and a local connection skips trust and fingerprints
  // entirely. Returns kExitOk, or the exit code of the first failure, which has already been
  // reported on err.
  int Open(bool logOn) {
    client_.SetCallTimeout(std::chrono::seconds(options_.timeoutSeconds));
    std::string error;
    if (options_.local) {
      if (!client_.ConnectLocal(options_.socketPath, error)) return Fail(error);
    } else if (int code = ConnectTls(); code != kExitOk) {
      return code;
    }
    // Methods usable before logon pass false here and so never ask for a password.
    return logOn ? LogOn() : kExitOk;
  }
  client::VpacsClient& Client() { return client_; }

 private:
  // Every connection, trust and logon failure is reported on err and maps to the same connection
  // exit code.
  int Fail(const std::string& error) {
    err_ << "vpactl: " << error << "\n";
    return kExitConnection;
  }

  // Trust on first connect is keyed by "server:port", so one host on two ports has two entries. An
  // explicit --fingerprint wins over the file.
  int ConnectTls() {
    const std::string hostPort = options_.server + ":" + std::to_string(options_.port);
    KnownServers known(options_.knownServers);
    const std::string pinned = options_.fingerprint.empty() ? known.Find(hostPort) : options_.fingerprint;
    std::string error;
    // With a pin, the outcome of ConnectTls is the whole answer. With none, the connection is made
    // first so that the peer's fingerprint can be shown.
    if (!client_.ConnectTls(options_.server, options_.port, pinned, error)) return Fail(error);
    // A known or given pin is not written to the file again.
    if (!pinned.empty()) return kExitOk;
    // a server met for the first time: the user compares the fingerprint with what "vpas --fingerprint" shows there
    const std::string seen = client_.PeerFingerprint();
    err_ << "The server " << hostPort << " shows the certificate fingerprint\n    SHA256 " << seen << "\n";
    // A prompt would read from the same stdin the password is to come from, or from a pipe. So the
    // connection is closed and the user is told to pass --fingerprint.
    if (options_.passwordStdin || !::isatty(STDIN_FILENO)) {
      client_.Close();
      return Fail("the server is not trusted yet: compare with \"vpas --fingerprint\" on it and give --fingerprint");
    }
    err_ << "Trust it? [y/N] " << std::flush;
    std::string answer;
    std::getline(in_, answer);
    // Only "y", "Y" or "yes" trust the server; an empty line or end of input refuses.
    if (answer != "y" && answer != "Y" && answer != "yes") {
      client_.Close();
      return Fail("the server was not trusted");
    }
    // A failure to save is only a warning: this session still goes on with the server trusted.
    if (!known.Trust(hostPort, seen)) err_ << "vpactl: the trust could not be kept in " << known.Path() << "\n";
    return kExitOk;
  }

  // Reads the password from a terminal prompt or, with --password-stdin, from the first line of
  // stdin, then logs on with TranslatePW. The password is only asked for after the connection and
  // trust steps have succeeded.
  int LogOn() {
    const bool terminal = !options_.passwordStdin && ::isatty(STDIN_FILENO);
    std::string password;
    // Neither source is available, e.g. stdin is redirected from a file without --password-stdin.
    if (!options_.passwordStdin && !terminal) return Fail("no password: give --password-stdin or run on a terminal");
    if (!ReadSecretLine(in_, err_, "Password: ", terminal, password)) return Fail("no password on standard input");
    client::CallResult result = client_.Call("TranslatePW", json::array({password}));
    // The local copy is overwritten as soon as the call has been made.
    std::fill(password.begin(), password.end(), '\0');
    if (result.errorCode != 0) return Fail("logon failed: " + result.errorMessage);
    // The logon level comes back under the return key. A missing value defaults to -1, so it, like
    // any negative or non-integer value, means the password was refused.
    const json level = result.result.value(contract::kReturnKey, json(-1));
    if (!level.is_number_integer() || level.get<int>() < 0) return Fail("wrong password");
    return kExitOk;
  }

  const Options& options_;
  std::istream& in_;
  std::ostream& err_;
  // One connection for the session's whole life; Client() hands it out by reference.
  client::VpacsClient client_;
};

// On error, the code and message go to err; a transport error maps to the connection exit code and
// any server error to the call-failed code. On success, the result object goes to out as JSON
// indented by two spaces.
int PrintResult(const client::CallResult& result, std::ostream& out, std::ostream& err) {
  if (result.errorCode != 0) {
    err << "vpactl: error " << result.errorCode << ": " << result.errorMessage << "\n";
    return result.errorCode == client::kTransportError ? kExitConnection : kExitCallFailed;
  }
  out << result.result.dump(2) << "\n";
  return kExitOk;
}

// For "call METHOD [ARG...]", the method and its argument texts are checked against the contract
// before any connection, so a usage error needs neither a server nor a password.
int CallCommand(const Options& options, std::istream& in, std::ostream& out, std::ostream& err) {
  if (options.command.size() < 2) {
    err << "vpactl: call needs a method name\n";
    return kExitUsage;
  }
  // a method is named by its name or its dispatch id
  const std::string& named = options.command[1];
  // Text that parses fully as an integer, such as "12", is taken as a dispatch id; anything else,
  // such as "12a", is looked up as a name.
  auto dispId = ParseInteger<int>(named);
  const contract::Method* method = dispId ? contract::FindMethod(*dispId) : contract::FindMethod(named);
  if (method == nullptr) {
    err << "vpactl: no method \"" << options.command[1] << "\"; vpactl methods lists them\n";
    return kExitUsage;
  }
  std::string error;
  auto params = BuildParams(*method, {options.command.begin() + 2, options.command.end()}, error);
  if (!params) {
    err << "vpactl: " << error << "\n";
    return kExitUsage;
  }
  Session session(options, in, err);
  // Methods marked beforeLogon skip the password.
  if (int code = session.Open(!method->beforeLogon); code != kExitOk) return code;
  return PrintResult(session.Client().Call(std::string(method->name), *params), out, err);
}

// Polls GetNewEvent once a second and prints each event as one tab-separated line. It only returns
// when a call fails, with that failure's exit code.
int EventsCommand(const Options& options, std::istream& in, std::ostream& out, std::ostream& err) {
  if (options.command.size() != 2 || options.command[1] != "--follow") {
    err << "vpactl: events --follow prints the events recorded from now on; the event history is a dataset\n";
    return kExitUsage;
  }
  Session session(options, in, err);
  if (int code = session.Open(true); code != kExitOk) return code;
  // The integer and four strings fill the call's in/out arguments, whose returned values are read
  // by name below.
  const json empty = json::array({0, "", "", "", ""});
  for (;;) {
    client::CallResult result = session.Client().Call("GetNewEvent", empty);
    if (result.errorCode != 0) return PrintResult(result, out, err);
    // A false or missing return value means there is no new event yet.
    if (!result.result.value(contract::kReturnKey, false)) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    const json& r = result.result;
    // std::endl flushes each line, so a reader at the other end of a pipe sees events as they
    // arrive.
    out << r.value("MsgDateTime", "") << "\t" << r.value("OwnerName", "") << "\t" << r.value("MessageID", 0) << "\t"
        << r.value("MessageText", "") << "\t" << r.value("MessageTextDesc", "") << std::endl;
  }
}

// Renders one table cell. A string has tabs, newlines and carriage returns turned into spaces so
// that a row stays on one line. Null becomes empty, and anything else is printed as JSON, e.g.
// true as "true" and 2.5 as "2.5".
std::string Cell(const json& value) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    for (char& c : text) {
      if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    return text;
  }
  return value.is_null() ? std::string() : value.dump();
}

// Sends the dataset's parameters in their declared order, each taken from a NAME=VALUE word, or
// null when no word names it. Then it streams the rows as tab-separated lines under a header of
// field names.
int DatasetCommand(const Options& options, std::istream& in, std::ostream& out, std::ostream& err) {
  if (options.command.size() < 2) {
    err << "vpactl: dataset needs a dataset name\n";
    return kExitUsage;
  }
  const contract::Dataset* dataset = contract::FindDataset(options.command[1]);
  if (dataset == nullptr) {
    err << "vpactl: no dataset \"" << options.command[1] << "\"; vpactl methods lists them\n";
    return kExitUsage;
  }
  json params = json::array();
  for (const contract::DatasetParam& param : dataset->params) {
    json value = nullptr;
    // Every word is scanned for each parameter. Words that name no parameter or lack "=" are
    // ignored, and when a name is given twice the last word wins.
    for (std::size_t i = 2; i < options.command.size(); ++i) {
      const std::string& assignment = options.command[i];
      const auto eq = assignment.find('=');
      // Both tests together require the text before "=" to be exactly the parameter's name, so
      // "Owner=x" never fills "OwnerName".
      if (eq == std::string::npos || assignment.compare(0, eq, param.name) != 0 || eq != param.name.size()) continue;
      std::string error;
      // A value is converted as for call arguments, and a bad one ends the command before any
      // connection.
      auto parsed = ParseArgument(param.kind, assignment.substr(eq + 1), error);
      if (!parsed) {
        err << "vpactl: " << param.name << ": " << error << "\n";
        return kExitUsage;
      }
      value = *parsed;
    }
    params.push_back(value);
  }
  Session session(options, in, err);
  if (int code = session.Open(true); code != kExitOk) return code;
  std::string error;
  int errorCode = 0;
  // On failure, errorCode receives the call's code, which tells a transport failure from a server
  // error.
  auto stream = session.Client().OpenDataset(std::string(dataset->name), params, error, &errorCode);
  if (!stream) {
    err << "vpactl: error " << errorCode << ": " << error << "\n";
    return errorCode == client::kTransportError ? kExitConnection : kExitCallFailed;
  }
  std::string header;
  for (const json& field : stream->Fields()) header += (header.empty() ? "" : "\t") + field.value("name", "");
  out << header << "\n";
  json rows;
  // Next fills `rows` with the next batch and returns false after the last one. Rows are written
  // as they come, so an error after some batches leaves those lines already printed.
  while (stream->Next(rows)) {
    for (const json& row : rows) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "\t" : "") + Cell(row[i]);
      out << line << "\n";
    }
  }
  // The stream's final result is only checked after the rows run out.
  if (stream->Result().errorCode != 0) return PrintResult(stream->Result(), out, err);
  return kExitOk;
}

// The calls of a shortcut command on one logged-on session: the first failure
// is reported once and its exit code kept for the command to return.
class Shortcut {
 public:
  Shortcut(client::VpacsClient& client, std::ostream& err) : client_(client), err_(err) {}

  // On success, returns the whole result object, with the return value and the in/out arguments by
  // name. On failure, prints the error to err and keeps its exit code; the result text goes to a
  // stream that is thrown away.
  std::optional<json> Call(const std::string& method, json params = json::array()) {
    client::CallResult result = client_.Call(method, std::move(params));
    if (result.errorCode == 0) return std::move(result.result);
    std::ostringstream ignored;
    code_ = PrintResult(result, ignored, err_);
    return std::nullopt;
  }
  // Gives just the return value, or null JSON when the result has none; it is nullopt only when
  // the call itself failed.
  std::optional<json> Return(const std::string& method, json params = json::array()) {
    auto result = Call(method, std::move(params));
    if (!result) return std::nullopt;
    return result->value(contract::kReturnKey, json());
  }
  // Reports a failure of the command itself (no such printer or job).
  int Fail(const std::string& message) {
    // Sets the kept code to the call-failed code and returns it, so a command can end with "return
    // shortcut.Fail(...)".
    err_ << "vpactl: " << message << "\n";
    return code_ = kExitCallFailed;
  }
  // kExitOk until a failed call or Fail records a failure.
  int Code() const { return code_; }

  // The position of the printer named `queue` (first match); nullopt (reported) when none has that name.
  std::optional<int> PrinterPosition(const std::string& queue) {
    // Calls GetPrnName once for each position from 0 up to the count.
    auto count = Return("GetPrnCount");
    if (!count) return std::nullopt;
    for (int position = 0; position < count->get<int>(); ++position) {
      auto name = Return("GetPrnName", json::array({position}));
      if (!name) return std::nullopt;
      // queue names are not case-sensitive, as on the server
      if (name->is_string() && EqualsIgnoreCase(name->get<std::string>(), queue)) return position;
    }
    Fail("no printer is named \"" + queue + "\"; vpactl printers lists them");
    return std::nullopt;
  }

 private:
  client::VpacsClient& client_;
  std::ostream& err_;
  int code_ = kExitOk;
};

// Prints one row per printer position, fetching its name, group, started flag and status in turn.
// The table is only printed once every row has been read, so a failure prints no partial table.
int PrintersCommand(const Options& options, std::istream& in, std::ostream& out, std::ostream& err) {
  if (options.command.size() != 1) {
    err << "vpactl: printers takes no arguments\n";
    return kExitUsage;
  }
  Session session(options, in, err);
  if (int code = session.Open(true); code != kExitOk) return code;
  Shortcut shortcut(session.Client(), err);
  auto count = shortcut.Return("GetPrnCount");
  if (!count) return shortcut.Code();
  std::ostringstream table;
  table << "position\tname\tgroup\tstarted\tstatus\tqueue\n";
  for (int position = 0; position < count->get<int>(); ++position) {
    const json at = json::array({position});
    auto name = shortcut.Return("GetPrnName", at);
    // Each later call runs only if the one before it succeeded, so the single check of status
    // below covers all four, and the first failure's code is the one returned.
    auto group = name ? shortcut.Return("GetPrnGroup", at) : std::nullopt;
    auto started = group ? shortcut.Return("GetStarted", at) : std::nullopt;
    // The two empty strings fill in/out arguments whose values are read back from the result as
    // VStatus and VQueue.
    auto status = started ? shortcut.Call("GetPrnStatus", json::array({position, "", ""})) : std::nullopt;
    if (!status) return shortcut.Code();
    table << position << "\t" << Cell(*name) << "\t" << Cell(*group) << "\t"
          << (started->get<bool>() ? "yes" : "no") << "\t" << Cell(status->value("VStatus", json(""))) << "\t"
          << Cell(status->value("VQueue", json(""))) << "\n";
  }
  out << table.str();
  return kExitOk;
}

// No method gives users by position, so the names, full names and groups come
// from the users dataset the console's trees read; the credit from each user's
// settings.
int UsersCommand(const Options& options, std::istream& in, std::ostream& out, std::ostream& err) {
  if (options.command.size() != 1) {
    err << "vpactl: users takes no arguments\n";
    return kExitUsage;
  }
  Session session(options, in, err);
  if (int code = session.Open(true); code != kExitOk) return code;
  std::string error;
  int errorCode = 0;
  // The users dataset takes no parameters.
  auto stream = session.Client().OpenDataset("dqryAllUsers", json::array(), error, &errorCode);
  if (!stream) {
    err << "vpactl: error " << errorCode << ": " << error << "\n";
    return errorCode == client::kTransportError ? kExitConnection : kExitCallFailed;
  }
  // Maps each field name to its column. Through `field`, a missing column or a short row gives
  // null rather than an error.
  std::map<std::string, std::size_t> column;
  for (std::size_t i = 0; i < stream->Fields().size(); ++i) column[stream->Fields()[i].value("name", "")] = i;
  auto field = [&column](const json& row, const char* name) {
    auto at = column.find(name);
    return at == column.end() || at->second >= row.size() ? json() : row[at->second];
  };
  // All rows are read to the end first, so a stream error ends the command before any GetUserInfo
  // call.
  std::vector<json> users;
  json rows;
  while (stream->Next(rows)) {
    for (json& row : rows) users.push_back(std::move(row));
  }
  if (stream->Result().errorCode != 0) return PrintResult(stream->Result(), out, err);

  Shortcut shortcut(session.Client(), err);
  std::ostringstream table;
  table << "name\tfull name\tgroup\tcredit\n";
  for (const json& row : users) {
    const json name = field(row, "OwnerName");
    // Rows without a string name are skipped rather than reported.
    if (!name.is_string()) continue;
    // The name, followed by empty strings and zeros for the method's in/out arguments; the credit
    // is read back from the result as UsrCredit.
    auto info = shortcut.Call("GetUserInfo", json::array({name, "", "", 0, "", 0, 0.0, 0, 0}));
    if (!info) return shortcut.Code();
    const json credit = info->value("UsrCredit", json());
    table << Cell(name) << "\t" << Cell(field(row, "FullName")) << "\t" << Cell(field(row, "GroupName")) << "\t"
          << (credit.is_number_integer() ? Money::FromUnits(credit.get<std::int64_t>()).ToString() : "") << "\n";
  }
  out << table.str();
  return kExitOk;
}

// Totals by user, group or printer over the statistics dataset of that
// kind, every other filter off and the most pages first. A --to date without
// a time takes in the whole of that day.
int StatsCommand(const Options& options, std::istream& in, std::ostream& out, std::ostream& err) {
  std::string by, from, to;
  // The words after "stats" are read as flag/value pairs. A flag other than the three, a flag
  // without its value, or a flag given a second time is a usage error, so "--by user --by group"
  // fails at the second flag.
  for (std::size_t i = 1; i < options.command.size(); i += 2) {
    const std::string& flag = options.command[i];
    std::string* value = flag == "--by" ? &by : flag == "--from" ? &from : flag == "--to" ? &to : nullptr;
    if (value == nullptr || i + 1 >= options.command.size() || !value->empty()) {
      err << "vpactl: stats takes --by user|group|printer and --from DATE --to DATE\n";
      return kExitUsage;
    }
    *value = options.command[i + 1];
  }
  struct Kind {
    const char* by;
    const char* dataset;
    const char* nameField;
  };
  // Each grouping's dataset, and the field that names the grouped thing in its rows.
  constexpr Kind kKinds[] = {{"user", "dqryStByUsers", "OwnerName"},
                             {"group", "dqryStByGroups", "GroupName"},
                             {"printer", "dqryStByPrinters", "PrinterName"}};
  const Kind* kind = nullptr;
  for (const Kind& candidate : kKinds) {
    if (by == candidate.by) kind = &candidate;
  }
  // from.empty() != to.empty() is true when exactly one of the two dates is given.
  if (kind == nullptr || from.empty() != to.empty()) {
    err << "vpactl: stats takes --by user|group|printer and --from DATE --to DATE (both or neither)\n";
    return kExitUsage;
  }
  // -1 is "no date filter" to the datasets
  double begin = -1, end = -1;
  if (!from.empty()) {
    auto first = ParseCivilDate(from);
    auto last = ParseCivilDate(to);
    if (!first || !last) {
      err << "vpactl: stats dates are YYYY-MM-DD[ HH:MM[:SS]]\n";
      return kExitUsage;
    }
    begin = *first;
    // A 10-character --to is a date alone, that is, midnight. An automation date counts a day as
    // 1.0, so adding 86399.999/86400, about 0.9999999884, moves it to 23:59:59.999 and takes in
    // the whole day.
    end = to.size() == 10 ? *last + 86399.999 / 86400.0 : *last;
  }
  json params;
  // The three datasets take their parameters in different orders, so begin and end sit at
  // different positions. Every other slot is -1, and each list ends with "Documents".
  if (by == "user") params = json::array({-1, -1, begin, end, -1, "Documents"});
  if (by == "group") params = json::array({-1, begin, end, -1, -1, "Documents"});
  if (by == "printer") params = json::array({-1, begin, end, -1, "Documents"});

  Session session(options, in, err);
  if (int code = session.Open(true); code != kExitOk) return code;
  std::string error;
  int errorCode = 0;
  auto stream = session.Client().OpenDataset(kind->dataset, params, error, &errorCode);
  if (!stream) {
    err << "vpactl: error " << errorCode << ": " << error << "\n";
    return errorCode == client::kTransportError ? kExitConnection : kExitCallFailed;
  }
  // Columns are found by name in the dataset's fields; a name that is not found leaves its index
  // at 0.
  std::size_t nameAt = 0, pagesAt = 0, costAt = 0;
  for (std::size_t i = 0; i < stream->Fields().size(); ++i) {
    const std::string name = stream->Fields()[i].value("name", "");
    if (name == kind->nameField) nameAt = i;
    if (name == "Documents") pagesAt = i;
    if (name == "Cost") costAt = i;
  }
  std::ostringstream table;
  table << kind->by << "\tpages\tcost\n";
  json rows;
  while (stream->Next(rows)) {
    for (const json& row : rows) {
      // A row shorter than the column index gives null, which shows as 0 pages or a zero cost.
      const json pages = row.size() > pagesAt ? row[pagesAt] : json();
      const json cost = row.size() > costAt ? row[costAt] : json();
      // Pages may come as a floating-point number and are rounded to the nearest integer, so 12.0
      // prints 12. Cost is turned into text through Money::FromDouble.
      table << Cell(row.size() > nameAt ? row[nameAt] : json()) << "\t"
            << (pages.is_number() ? std::llround(pages.get<double>()) : 0) << "\t"
            << Money::FromDouble(cost.is_number() ? cost.get<double>() : 0.0).ToString() << "\n";
    }
  }
  // The table is buffered, so a stream error shows only the error and not a partial table.
  if (stream->Result().errorCode != 0) return PrintResult(stream->Result(), out, err);
  out << table.str();
  return kExitOk;
}

// Job slots run from 1 to the job count, unlike printer positions, which start at 0. Each slot
// takes one GetJobID and one GetJobFields call, and the table is printed only after every slot has
// been read.
int JobsCommand(const Options& options, std::istream& in, std::ostream& out, std::ostream& err) {
  if (options.command.size() != 2) {
    err << "vpactl: jobs needs the name of a printer\n";
    return kExitUsage;
  }
  Session session(options, in, err);
  if (int code = session.Open(true); code != kExitOk) return code;
  Shortcut shortcut(session.Client(), err);
  auto position = shortcut.PrinterPosition(options.command[1]);
  if (!position) return shortcut.Code();
  auto count = shortcut.Return("GetJobsCount", json::array({*position}));
  if (!count) return shortcut.Code();
  std::ostringstream table;
  table << "slot\tjob id\tdocument\towner\tcomputer\tstatus\tsubmitted\tpages\tsize\tpaper\tcolor\tcopies\n";
  for (int slot = 1; slot <= count->get<int>(); ++slot) {
    auto jobId = shortcut.Return("GetJobID", json::array({*position, slot}));
    if (!jobId) return shortcut.Code();
    // the in/out fields after PrnPos and JobPos, passed empty
    const json passed = {*position, slot, "", "", "", "", 0, "", 0, 0, "", 0, 0, "", 0};
    auto fields = shortcut.Call("GetJobFields", passed);
    if (!fields) return shortcut.Code();
    // a job that left between the count and its read has no row
    if (!fields->value(contract::kReturnKey, false)) continue;
    const json& f = *fields;
    table << slot << "\t" << Cell(*jobId);
    // Fields are read by name from the result; an absent one gives null and so an empty cell.
    for (const char* field : {"DocName", "Owner", "Computer", "Status", "Submitted", "Pages", "Size", "PaperSize",
                              "Color", "Copies"}) {
      table << "\t" << Cell(f.value(field, json()));
    }
    table << "\n";
  }
  out << table.str();
  return kExitOk;
}

// pause, resume or cancel QUEUE JOBID: the job found by its spooler id, which
// also goes with the call so that a job moved on in the meantime is not touched.
int JobControlCommand(const Options& options, std::istream& in, std::ostream& out, std::ostream& err) {
  const std::string& word = options.command[0];
  // Only "WORD QUEUE JOBID" with a 32-bit job id is accepted; anything else is a usage error
  // before any connection.
  const std::optional<std::int32_t> jobId =
      options.command.size() == 3 ? ParseInteger<std::int32_t>(options.command[2]) : std::nullopt;
  if (!jobId) {
    err << "vpactl: " << word << " needs the name of a printer and a job id (as vpactl jobs shows it)\n";
    return kExitUsage;
  }
  // Run only sends pause, resume and cancel here, so any word other than pause or resume means
  // CancelJob.
  const std::string method = word == "pause" ? "PauseJob" : word == "resume" ? "ResumeJob" : "CancelJob";
  Session session(options, in, err);
  if (int code = session.Open(true); code != kExitOk) return code;
  Shortcut shortcut(session.Client(), err);
  const std::string& queue = options.command[1];
  auto position = shortcut.PrinterPosition(queue);
  if (!position) return shortcut.Code();
  auto count = shortcut.Return("GetJobsCount", json::array({*position}));
  if (!count) return shortcut.Code();
  std::optional<int> slot;
  // Scans the slots from 1 and stops at the first whose id matches; the slot found is where the
  // job stood at that moment.
  for (int at = 1; at <= count->get<int>() && !slot; ++at) {
    auto id = shortcut.Return("GetJobID", json::array({*position, at}));
    if (!id) return shortcut.Code();
    // json compares numbers by value across integer types, so an id the server sends as a number
    // matches the parsed id, and a value of any other type never does.
    if (*id == *jobId) slot = at;
  }
  if (!slot) return shortcut.Fail("no job " + std::to_string(*jobId) + " in the queue of \"" + queue + "\"");
  // Position, slot and the id all go with the call.
  auto done = shortcut.Return(method, json::array({*position, *slot, *jobId}));
  if (!done) return shortcut.Code();
  // A false, missing or non-boolean return is reported as a refused action with the call-failed
  // code.
  if (!done->is_boolean() || !done->get<bool>()) {
    return shortcut.Fail(method + " of job " + std::to_string(*jobId) + " on \"" + queue + "\" failed");
  }
  out << "ok\n";
  return kExitOk;
}

}  // namespace

// Converts one command-line text to the JSON value a contract kind expects, or gives nullopt with
// the reason in `error`. Call arguments and dataset parameters both go through it.
std::optional<json> ParseArgument(contract::Kind kind, const std::string& text, std::string& error) {
  using contract::Kind;
  switch (kind) {
    case Kind::kI4:
    case Kind::kInt:
      // Both 32-bit kinds share one parse, so "2147483648", one past the largest 32-bit value, is
      // refused.
      if (auto value = ParseInteger<std::int32_t>(text)) return json(*value);
      error = "\"" + text + "\" is not a 32-bit integer";
      return std::nullopt;
    case Kind::kI8:
      if (auto value = ParseInteger<std::int64_t>(text)) return json(*value);
      error = "\"" + text + "\" is not an integer";
      return std::nullopt;
    case Kind::kBool:
      // "-1" is accepted as true, the value automation uses for true. The comparison is
      // case-sensitive, so "True" is refused.
      if (text == "true" || text == "yes" || text == "1" || text == "-1") return json(true);
      if (text == "false" || text == "no" || text == "0") return json(false);
      error = "\"" + text + "\" is not true or false";
      return std::nullopt;
    case Kind::kBstr:
      // The text is checked as a string value of the contract, and the error message names invalid
      // UTF-8 as the reason for a refusal.
      if (contract::ValueMatches(Kind::kBstr, json(text), nullptr)) return json(text);
      error = "the text is not valid UTF-8";
      return std::nullopt;
    case Kind::kR8:
      if (auto value = ParseNumber(text)) return json(*value);
      error = "\"" + text + "\" is not a number";
      return std::nullopt;
    case Kind::kDate:
      // A number is tried first, so "1.5" is taken as an automation date as it stands. A civil
      // date fails that test at its first "-" and falls through to ParseCivilDate.
      if (auto value = ParseNumber(text)) return json(*value);
      if (auto value = ParseCivilDate(text)) return json(*value);
      error = "\"" + text + "\" is not a date (YYYY-MM-DD[ HH:MM[:SS]] or an automation date)";
      return std::nullopt;
    case Kind::kCy:
      // Money::Parse decides which amounts are accepted; the message states the four-decimal
      // limit.
      if (auto value = Money::Parse(text)) return contract::ToJson(*value);
      error = "\"" + text + "\" is not an amount with at most four decimals";
      return std::nullopt;
    case Kind::kVariant: {
      // Parsing with exceptions off gives a discarded value on bad JSON instead of throwing. Valid
      // JSON of an accepted variant type is sent as it is, and anything else as a plain string: 42
      // becomes the number 42, hello the string "hello", and "42" in quotes the string 42.
      json value = json::parse(text, nullptr, false);
      if (!value.is_discarded() && contract::ValueMatches(Kind::kVariant, value, nullptr)) return value;
      return json(text);
    }
  }
  // Only reached for a kind value outside the cases handled above.
  error = "unknown kind";
  return std::nullopt;
}

// Only trailing optional arguments may be left out. With four arguments of which the last two are
// optional, two to four texts are accepted, and the omitted ones are simply not sent. The i-th
// text is converted by the i-th argument's kind.
std::optional<json> BuildParams(const contract::Method& method, const std::vector<std::string>& texts,
                                std::string& error) {
  std::size_t required = method.arguments.size();
  while (required > 0 && method.arguments[required - 1].optional) --required;
  if (texts.size() < required || texts.size() > method.arguments.size()) {
    // The message counts all arguments, optional ones included, and adds the signature so that the
    // user sees the kinds.
    error = std::string(method.name) + " takes " + std::to_string(method.arguments.size()) + " argument" +
            (method.arguments.size() == 1 ? "" : "s") + ", " + std::to_string(texts.size()) + " given: " +
            Signature(method);
    return std::nullopt;
  }
  json params = json::array();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string why;
    auto value = ParseArgument(method.arguments[i].kind, texts[i], why);
    if (!value) {
      // Argument numbers in the message count from 1.
      error = std::string(method.name) + " argument " + std::to_string(i + 1) + " (" +
              ArgumentText(method.arguments[i]) + "): " + why;
      return std::nullopt;
    }
    params.push_back(*value);
  }
  return params;
}

// Lists each method as its dispatch id, its signature and a bracketed note of its permission and
// flags, then each dataset with its parameters and permission, one tab-separated line apiece. It
// needs no connection.
std::string MethodList() {
  std::ostringstream out;
  for (const contract::Method& method : contract::Methods()) {
    out << method.dispId << "\t" << Signature(method) << "\t[" << PermissionText(method.permission)
        << (method.beforeLogon ? ", before logon" : "") << (method.onHostLoop ? ", host loop" : "") << "]\n";
  }
  for (const contract::Dataset& dataset : contract::Datasets()) {
    out << "dataset\t" << dataset.name << "(";
    for (std::size_t i = 0; i < dataset.params.size(); ++i) {
      out << (i ? ", " : "") << dataset.params[i].name << ":" << contract::KindName(dataset.params[i].kind);
    }
    out << ")\t[" << PermissionText(dataset.permission) << "]\n";
  }
  return out.str();
}

// The manual text, printed to out for help and to err after an option error or an unknown command.
std::string UsageText() {
  return R"(NAME
    vpactl - the administrator's command line for a Vexlor Print Admin server

SYNOPSIS
    vpactl [OPTIONS] call METHOD [ARG...]
    vpactl [OPTIONS] events --follow
    vpactl [OPTIONS] dataset NAME [PARAM=VALUE...]
    vpactl [OPTIONS] printers
    vpactl [OPTIONS] users
    vpactl [OPTIONS] stats --by user|group|printer [--from DATE --to DATE]
    vpactl [OPTIONS] jobs PRINTER
    vpactl [OPTIONS] pause|resume|cancel PRINTER JOBID
    vpactl methods

DESCRIPTION
    call      Calls one method (by name, or by its dispatch id) of the
              server's remote interface and prints its
              result as JSON: the return value under "return", every in/out
              argument under its name. Give one ARG per argument, in and in/out
              alike, in the order "vpactl methods" shows. Integers in decimal,
              BOOL as true/false, CY as an amount ("1.25"), DATE as
              YYYY-MM-DD[ HH:MM[:SS]] or an automation date number.
    events    Prints the events the server records from now on, one per line
              (date-time, printer, code, message, description), until stopped.
    dataset   Prints a dataset as tab-separated text with a header line;
              parameters not given are sent empty.
    printers  Prints one line per printer as tab-separated text with a header
              line: position, name, group, started (yes/no), status, queue.
    users     Prints one line per user as tab-separated text with a header
              line: name, full name, group, credit.
    stats     Prints pages and cost per user, group or printer, most pages
              first, as tab-separated text with a header line; DATE is
              YYYY-MM-DD[ HH:MM[:SS]], a --to day without a time counts whole.
    jobs      Prints the jobs in the queue of PRINTER (its name) as
              tab-separated text with a header line: slot, job id, document,
              owner, computer, status, submitted, pages, size, paper, color,
              copies.
    pause, resume, cancel
              Pauses, resumes or cancels the job JOBID (the job id "vpactl jobs"
              shows) in the queue of PRINTER and prints "ok". The job is found
              by its id, and the id goes with the call, so a job that has moved
              on in the meantime is left alone. No such printer, no such job or
              a refused action is an error (exit status 1).
    methods   Lists every method with its dispatch id, arguments, result and
              the permission that guards it, then the datasets. Needs no server.

OPTIONS
    --server HOST         the server (default localhost), over TLS
    --port N              its console port (default 211)
    --local               the server on this machine, through its local socket
    --socket PATH         that socket (default /run/vpas/vpas.sock, else var/run/vpas.sock)
    --password-stdin      read the password from the first line of standard input
                          (otherwise it is asked for on the terminal)
    --fingerprint SHA256  the certificate fingerprint to trust ("vpas --fingerprint"
                          on the server prints it)
    --known-servers FILE  where trusted fingerprints are kept
                          (default ~/.config/vpactl/known_servers)
    --timeout SECONDS     how long a call may take (default 120)
    --help                this text

TRUST
    The first connection to a server shows its certificate fingerprint and asks
    whether to trust it; the answer is kept in the known-servers file. A server
    whose fingerprint later differs is refused.

EXIT STATUS
    0 success, 1 the server answered with an error (or a shortcut found no
    such printer or job, or its action was refused), 2 usage error,
    3 no connection, an untrusted server or a wrong password.
)";
}

// Each line is "host:port fingerprint", separated by whitespace. The first line whose first field
// equals hostPort wins. A missing or unreadable file, or no match, gives empty text, meaning no
// pin.
std::string KnownServers::Find(const std::string& hostPort) const {
  std::ifstream in(path_);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string host, fingerprint;
    // A line with fewer than two fields fails the extraction and is skipped.
    if (fields >> host >> fingerprint && host == hostPort) return fingerprint;
  }
  return {};
}

// Rewrites the whole file: every earlier line for hostPort is dropped, other lines, blank ones
// included, are kept in order, and the new entry is appended last. Returns false when the new file
// could not be written or moved into place.
bool KnownServers::Trust(const std::string& hostPort, const std::string& fingerprint) const {
  std::vector<std::string> lines;
  {
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string host;
      // Dropping every earlier entry for this server keeps one line per server, so Find never
      // meets an old pin before the new one.
      if (fields >> host && host == hostPort) continue;
      lines.push_back(line);
    }
  }
  lines.push_back(hostPort + " " + fingerprint);
  std::error_code ec;
  // Errors here are ignored; a directory that could not be made shows up as the failed write
  // below.
  fs::create_directories(fs::path(path_).parent_path(), ec);
  // The lines go to a sibling file that is then moved over the old one, so a reader never sees a
  // half-written file; rename replaces the old file in one step.
  const std::string temp = path_ + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    for (const std::string& line : lines) out << line << "\n";
    // Also false when the file could not be opened, since the stream is then already failed.
    if (!out.flush()) return false;
  }
  // ec carries a failed rename into the return value.
  fs::rename(temp, path_, ec);
  return !ec;
}

// Parses the options, then dispatches on the first command word. help and methods are answered
// without a server; every other command opens its own session.
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  std::string error;
  auto options = ParseOptions(args, error);
  if (!options) {
    // A parse error prints the reason followed by the full usage text, both on err.
    err << "vpactl: " << error << "\n\n" << UsageText();
    return kExitUsage;
  }
  // ParseOptions never returns an empty command, so index 0 exists.
  const std::string& command = options->command[0];
  if (command == "help") {
    out << UsageText();
    return kExitOk;
  }
  if (command == "methods") {
    out << MethodList();
    return kExitOk;
  }
  if (command == "call") return CallCommand(*options, in, out, err);
  if (command == "events") return EventsCommand(*options, in, out, err);
  if (command == "dataset") return DatasetCommand(*options, in, out, err);
  if (command == "printers") return PrintersCommand(*options, in, out, err);
  if (command == "users") return UsersCommand(*options, in, out, err);
  if (command == "stats") return StatsCommand(*options, in, out, err);
  if (command == "jobs") return JobsCommand(*options, in, out, err);
  if (command == "pause" || command == "resume" || command == "cancel") {
    return JobControlCommand(*options, in, out, err);
  }
  // An unknown command word is only detected here, after all options have been parsed.
  err << "vpactl: unknown command \"" << command << "\"\n\n" << UsageText();
  return kExitUsage;
}

}  // namespace vpas::vpactl
