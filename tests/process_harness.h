// Running the real programs in tests: free loopback ports, child processes, short TCP exchanges.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vpas::testing {

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
uint16_t FreeLoopbackPort();

// A child process with its output captured to files; killed if still running at the end.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
               const std::string& stdinText = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The exit code once the process ended within the timeout; nullopt otherwise
  // (a signal death gives 128 + signal).
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  void Signal(int signal);
  int Pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  int pid_ = -1;
  std::optional<int> exitCode_;
  std::string outPath_;
  std::string errPath_;
};

// Sends text to 127.0.0.1:port and returns what arrived before the peer closed
// or `wait` passed; nullopt when the connection failed.
std::optional<std::string> Exchange(uint16_t port, const std::string& text, std::chrono::milliseconds wait);

// Polls condition every 20 ms until it holds (true) or timeout passes (false).
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace vpas::testing
