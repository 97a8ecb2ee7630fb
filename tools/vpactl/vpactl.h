// vpactl: calls a running server's remote methods from the command line, lists the method table, follows events.
#pragma once

#include <istream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "shared/contract/contract.h"

namespace vpas::vpactl {

// Exit codes.
enum ExitCode : int {
  kExitOk = 0,
  kExitCallFailed = 1,   // the server answered with an error
  kExitUsage = 2,
  kExitConnection = 3,   // no connection, an untrusted server, or a wrong password
};

// One command-line text as a value of `kind`: integers in decimal, BOOL as
// true/false/yes/no/1/0/-1, CY as a decimal amount ("1.25"), DATE as an
// automation date number or "YYYY-MM-DD[ HH:MM[:SS]]", VARIANT as a JSON
// value when it parses as one, else as text. nullopt with `error` otherwise.
std::optional<nlohmann::json> ParseArgument(contract::Kind kind, const std::string& text, std::string& error);

// The params array of a call of `method` from one text per argument (in and
// in/out alike, in table order); nullopt with `error` naming what is wrong.
std::optional<nlohmann::json> BuildParams(const contract::Method& method, const std::vector<std::string>& texts,
                                          std::string& error);

// One line per method: name, dispatch id, arguments, result, permission, thread.
std::string MethodList();

// The manual page printed by --help.
std::string UsageText();

// Fingerprints the user has trusted, one "host:port FINGERPRINT" per line.
class KnownServers {
 public:
  explicit KnownServers(std::string path) : path_(std::move(path)) {}
  // The trusted fingerprint of host:port; empty when none.
  std::string Find(const std::string& hostPort) const;
  // Adds or replaces the entry; false when the file cannot be written.
  bool Trust(const std::string& hostPort, const std::string& fingerprint) const;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The whole program: parses `args` (argv without the program name), talks to
// the server and prints to `out`; messages go to `err`. Returns the exit code.
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace vpas::vpactl
