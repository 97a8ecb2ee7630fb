// Helpers for tests that run the real programs.
#include "tests/process_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "tests/support/free_port.h"

namespace vpas::testing {

uint16_t FreeLoopbackPort() {
  const uint16_t port = FreeLoopbackPortOf(SOCK_STREAM);
  // A port of 0 here means no free port was found; throwing keeps a caller from binding port 0.
  if (port == 0) throw std::runtime_error("no free port");
  return port;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workDir, const std::string& stdinText) {
  // The counter makes the files of each child in this process distinct: child1.out, child2.out and
  // so on.
  static int serial = 0;
  std::string base = workDir + "/child" + std::to_string(++serial);
  outPath_ = base + ".out";
  errPath_ = base + ".err";
  std::string inPath = base + ".in";
  // Standard input is a file written before the fork, so the child reads stdinText and then end of
  // file.
  WriteFileText(inPath, stdinText);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // a test program that crashes skips the destructor that stops its servers: they die with it
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come, so the child
    // exits with 126 instead of running unattended.
    if (::getppid() != parent) ::_exit(126);
    int in = ::open(inPath.c_str(), O_RDONLY);
    int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (::chdir(workDir.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // a test must never reach a real service manager
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("INVOCATION_ID");
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    // Reaping after the kill leaves no zombie; the wait is capped at 5 s.
    Wait(std::chrono::seconds(5));
  }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // Once reaped, the pid cannot be waited on again, so the cached code answers every later call.
  if (exitCode_) return exitCode_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A signal death maps to 128 plus the signal number, for example SIGKILL gives 137; a zero
      // timeout makes one check.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitCode_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::Running() { return !exitCode_ && !Wait(std::chrono::milliseconds(0)); }

void ChildProcess::Signal(int signal) {
  // A reaped child's pid is never signalled.
  if (Running()) ::kill(pid_, signal);
}

std::string ChildProcess::Stdout() const { return ReadFileText(outPath_); }
std::string ChildProcess::Stderr() const { return ReadFileText(errPath_); }

// Returns nullopt when connect or send fails, or else whatever arrived, which may be empty, before
// the deadline, end of file or a quiet spell.
std::optional<std::string> Exchange(uint16_t port, const std::string& text, std::chrono::milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // MSG_NOSIGNAL turns a peer that has closed into an error return instead of a SIGPIPE that would
  // kill the test.
  if (!text.empty() && ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string reply;
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
    // an answer has come: only a short tail of it may still be on its way
    deadline = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  }
  ::close(fd);
  return reply;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so one that already holds succeeds even with a zero
  // timeout; after that it is polled every 20 ms.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vpas::testing
