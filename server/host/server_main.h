// The vpas process: command line, data directory, single instance, run mode and the host loop.
#pragma once

#include <string>
#include <vector>

namespace vpas::host {

// Runs the vpas program with its arguments (argv without the program name) and
// returns its exit code (ExitCode in command_line.h). `programPath` is argv[0].
int RunServer(const std::string& programPath, const std::vector<std::string>& args);

}  // namespace vpas::host
