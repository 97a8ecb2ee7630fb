// Starting helper programs (pop-up senders) with an argument vector, never through a shell.
#pragma once

#include <string>
#include <vector>

namespace vpas::platform {

// Thread-safe.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts argv[0] (looked up in PATH) with argv as its arguments and feeds
  // stdinText to its standard input; does not wait for it to finish. False with
  // `error` set when the program could not be started.
  virtual bool Launch(const std::vector<std::string>& argv, const std::string& stdinText, std::string& error) = 0;
};

}  // namespace vpas::platform
