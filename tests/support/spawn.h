// Starting a program for a test: an argument vector and environment, never a shell, stdin from /dev/null.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vpas::testing {

// Starts `path` with `args` (argv[1..]) and exactly `env`; its stdout and
// stderr go to `outputFd` when it is not -1, else to the file `logFile`
// (appended to or truncated). The child's pid, or -1 with `error` set.
inline pid_t SpawnProgram(const std::string& path, std::vector<std::string> args, std::vector<std::string> env,
                          int outputFd, const std::string& logFile, bool append, std::string& error) {
  args.insert(args.begin(), path);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (outputFd != -1) {
    posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(),
                                     O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0600);
  }
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = "posix_spawn " + path + " failed: " + std::to_string(rc);
    return -1;
  }
  return pid;
}

}  // namespace vpas::testing
