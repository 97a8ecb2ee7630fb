// systemd unit registration and readiness notification.
#include "platform/linux/systemd_service_manager.h"

#include "platform/atomic_file.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// posix_spawnp below passes this so that systemctl inherits the server's environment.
extern char** environ;

namespace vpas::platform {
namespace {

// ExecStart words are split by systemd: quote each one and double "%" so that
// no path can add arguments or expand a unit specifier.
std::string QuoteExecWord(const std::string& word) {
  // Example: a"b%i becomes "a\"b%%i", so systemd sees one word and no specifier.
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string SystemdServiceManager::UnitText(const ServiceUnit& unit) {
  // The three paths are quoted, but the description goes into the unit unchanged. Type=notify
  // makes systemd wait for NotifyReady, and NotifyAccess=main accepts that message only from the
  // main process.
  std::string exec = QuoteExecWord(unit.executable) + " --data-dir " + QuoteExecWord(unit.dataDir) +
                     " --run-dir " + QuoteExecWord(unit.runDir);
  return "# Written by vpas --install; removed by vpas --uninstall.\n"
         "[Unit]\n"
         "Description=" + unit.description + "\n"
         "After=network-online.target cups.service\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "NotifyAccess=main\n"
         "ExecStart=" + exec + "\n"
         "TimeoutStartSec=25\n"
         "KillSignal=SIGTERM\n"
         "Restart=on-failure\n"
         "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

bool SystemdServiceManager::IsInstalled() {
  struct stat st{};
  // stat follows symbolic links, so a link to a regular file also counts as installed.
  return ::stat(UnitPath().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool SystemdServiceManager::Install(const ServiceUnit& unit, std::string& error) {
  // Once the file is written, Install reports success; a failed reload is not reported.
  if (!WriteFileAtomically(UnitPath(), UnitText(unit), 0644, error)) return false;
  ReloadSystemd();
  return true;
}

bool SystemdServiceManager::Uninstall(std::string& error) {
  std::string path = UnitPath();
  // A unit file that is already gone (ENOENT) counts as success, matching the interface's "true
  // when there was none".
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    error = "cannot remove " + path + ": " + std::strerror(errno);
    return false;
  }
  ReloadSystemd();
  return true;
}

void SystemdServiceManager::ReloadSystemd() {
  struct stat st{};
  // Only the system unit directory is reloaded, and only when /run/systemd/system exists, that is,
  // when systemd runs the machine.
  if (unitDir_ != kSystemUnitDir || ::stat("/run/systemd/system", &st) != 0) return;
  // best effort: a registration stands even when systemd learns of it only at its next reload
  char arg0[] = "systemctl";
  char arg1[] = "daemon-reload";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  // The caller waits for systemctl to exit, but neither a spawn failure nor its exit status is
  // reported.
  if (posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv, environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

bool SystemdServiceManager::StartedByServiceManager() {
  // systemd sets at least one of these in processes it starts.
  return std::getenv("NOTIFY_SOCKET") != nullptr || std::getenv("INVOCATION_ID") != nullptr;
}

// With NOTIFY_SOCKET unset, sd_notify does nothing, so these calls are harmless outside systemd.
void SystemdServiceManager::NotifyReady() { sd_notify(0, "READY=1\nSTATUS=Vexlor Print Admin Server running"); }

void SystemdServiceManager::NotifyStopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace vpas::platform
