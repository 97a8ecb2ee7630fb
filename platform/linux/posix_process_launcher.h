// Starting programs with posix_spawn: argument vector, standard input from a pipe, reaped in the background.
#pragma once

#include "platform/process_launcher.h"

namespace vpas::platform {

class PosixProcessLauncher final : public ProcessLauncher {
 public:
  // A detached thread writes the input and collects the child's exit, so no
  // zombie is left and a child that never reads cannot block the caller.
  bool Launch(const std::vector<std::string>& argv, const std::string& stdinText, std::string& error) override;
};

}  // namespace vpas::platform
