// A real snmpd on a free loopback port serving a table the test writes, for the tests of the SNMP queries.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/free_port.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

namespace vpas::monitor::testing {

using namespace std::chrono_literals;

inline constexpr const char* kSnmpd = "/usr/sbin/snmpd";

// The pass script: GET and GETNEXT answered from the table file ("OID TYPE
// VALUE" lines, any order), SET recorded and accepted, every call noted.
inline constexpr const char* kPassScript = R"(#!/bin/sh
dir=@DIR@
echo "$1 $2" >> "$dir/calls"
case "$1" in
  -s) echo "$2 $3 $4" >> "$dir/sets"; exit 0 ;;
  -g|-n) ;;
  *) exit 0 ;;
esac
exec awk -v mode="$1" -v want="$2" '
function cmp(a, b,   x, y, n, m, i) {
  n = split(a, x, "."); m = split(b, y, ".")
  for (i = 2; i <= n && i <= m; i++) { if (x[i] + 0 < y[i] + 0) return -1; if (x[i] + 0 > y[i] + 0) return 1 }
  return n < m ? -1 : (n > m ? 1 : 0)
}
NF >= 2 {
  oid = $1; type = $2; value = $0; sub(/^[^ ]+ +[^ ]+ ?/, "", value)
  if (mode == "-g" ? cmp(oid, want) == 0 : cmp(oid, want) > 0 && (best == "" || cmp(oid, best) < 0)) {
    best = oid; btype = type; bvalue = value
  }
}
END { if (best != "") printf "%s\n%s\n%s\n", best, btype, bvalue }' "$dir/table"
)";

// Only the three subtrees the device code reads are visible, all served by
// the script; "private" may write.
inline constexpr const char* kAgentConf = R"(view vpas included .1.3.6.1.2.1.43
view vpas included .1.3.6.1.2.1.25.3
view vpas included .1.3.6.1.4.1.11
rocommunity public 127.0.0.1 -V vpas
rwcommunity private 127.0.0.1 -V vpas
pass -p 1 .1.3.6.1.2.1.43 /bin/sh @DIR@/pass.sh
pass -p 1 .1.3.6.1.2.1.25.3 /bin/sh @DIR@/pass.sh
pass -p 1 .1.3.6.1.4.1.11 /bin/sh @DIR@/pass.sh
)";

// The agent's own host resources modules would answer under .25.3 before the script.
inline constexpr const char* kSkippedModules =
    "-hr_device,hr_disk,hr_network,hr_other,hr_partition,hr_print,hr_proc,hr_system,hr_storage,hr_filesys,"
    "hrh_filesys,hrh_storage";

inline std::string WithDir(std::string text, const std::string& dir) {
  for (size_t at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@", at)) {
    text.replace(at, 5, dir);
  }
  return text;
}

// snmpd in the foreground with its configuration, persistent state and log
// in a temporary directory; stopped by Stop() or the destructor.
class SnmpAgent {
 public:
  ~SnmpAgent() { Stop(); }

  // Starts the agent on a free port (a few ports are tried when the bind
  // fails) and waits until it serves. False with `error` set otherwise.
  bool Start(const std::string& dir, std::string& error) {
    dir_ = dir;
    std::filesystem::create_directories(dir_ + "/persist");
    std::filesystem::create_directories(dir_ + "/mibs");
    vpas::testing::WriteFileText(dir_ + "/pass.sh", WithDir(kPassScript, dir_));
    vpas::testing::WriteFileText(dir_ + "/snmpd.conf", WithDir(kAgentConf, dir_));
    SetTable("");
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = vpas::testing::FreeLoopbackPortOf(SOCK_DGRAM);
      if (port_ == 0) continue;
      if (Spawn(error) && WaitUntilServing(error)) return true;
      Stop();
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 250 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  // The agent keeps its socket but answers nothing until Resume().
  void Pause() { ::kill(pid_, SIGSTOP); }

  // Replaces the served objects ("OID TYPE VALUE" per line) at once.
  void SetTable(const std::string& rows) {
    vpas::testing::WriteFileText(dir_ + "/table.new", rows);
    std::filesystem::rename(dir_ + "/table.new", dir_ + "/table");
  }
  // Every request the script has served, "MODE OID" per line.
  std::string Calls() const { return vpas::testing::ReadFileText(dir_ + "/calls"); }
  void ClearCalls() const { std::filesystem::remove(dir_ + "/calls"); }
  std::string Sets() const { return vpas::testing::ReadFileText(dir_ + "/sets"); }
  uint16_t Port() const { return port_; }

 private:
  bool Spawn(std::string& error) {
    const std::string log = dir_ + "/snmpd.log";
    const std::string conf = dir_ + "/snmpd.conf";
    const std::string pidFile = dir_ + "/snmpd.pid";
    const std::string endpoint = "udp:127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args = {"-f", "-Lo", "-C", "-c", conf, "-p", pidFile, "-I", kSkippedModules, endpoint};
    // persistent state in the temporary directory, no MIB files read
    std::vector<std::string> env = {"SNMP_PERSISTENT_DIR=" + dir_ + "/persist", "MIBDIRS=" + dir_ + "/mibs", "MIBS=",
                                    "PATH=/usr/bin:/bin"};
    pid_ = vpas::testing::SpawnProgram(kSnmpd, std::move(args), std::move(env), -1, log, false, error);
    return pid_ != -1;
  }

  // The agent logs its version once it listens; it exits when the bind fails.
  bool WaitUntilServing(std::string& error) {
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error = "snmpd exited: " + vpas::testing::ReadFileText(dir_ + "/snmpd.log").substr(0, 2000);
        return false;
      }
      if (vpas::testing::ReadFileText(dir_ + "/snmpd.log").find("NET-SNMP version") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    error = "snmpd did not start within 10 s";
    return false;
  }

  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vpas::monitor::testing
