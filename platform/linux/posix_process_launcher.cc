// posix_spawn-based program starts.
#include "platform/linux/posix_process_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/write_all.h"

// The child inherits this process's environment through posix_spawnp.
extern char** environ;

namespace vpas::platform {

bool PosixProcessLauncher::Launch(const std::vector<std::string>& argv, const std::string& stdinText,
                                  std::string& error) {
  // Empty input is rejected before the pipe exists, so this early return has nothing to close.
  if (argv.empty() || argv[0].empty()) {
    error = "no program to start";
    return false;
  }
  int pipeFds[2];
  // O_CLOEXEC keeps both ends out of the child. The dup2 onto stdin makes a copy without the flag,
  // so the child holds only the read end and sees end of input once the writer closes.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    error = std::string("cannot create a pipe: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH for argv[0] and returns an error number instead of setting errno,
  // so rc is what strerror gets.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[0]);
  // The parent's read end is closed whether or not the spawn worked. On failure the write end is
  // closed too, so no descriptor is left behind.
  if (rc != 0) {
    ::close(pipeFds[1]);
    error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return false;
  }
  int writeFd = pipeFds[1];
  // The input is copied into the thread, because the caller's string may be gone once Launch
  // returns.
  std::thread([pid, writeFd, text = stdinText] {
    // a child that closed its input (EPIPE; SIGPIPE is ignored by the server) just gets less
    WriteAll(writeFd, text);
    ::close(writeFd);
    int status = 0;
    // waitpid is retried while a signal interrupts it, so the child is reaped and leaves no
    // zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace vpas::platform
