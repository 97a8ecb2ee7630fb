// Picture children: spawned, limited, waited for with a deadline, killed and reaped.
#include "server/monitor/render_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "server/monitor/job_copies.h"

extern char** environ;

namespace vpas::monitor {

namespace {

using namespace std::chrono_literals;

constexpr int kArgCount = 6;  // program, switch, mode, CPU seconds, memory bytes, path
constexpr int kExitRendered = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadArguments = 2;
// The parent looks at its child this often at most: a picture takes a tenth of a second or more.
constexpr std::chrono::milliseconds kLongestPause{20};

// A decimal number made of digits only, above zero.
template <typename T>
bool ParsePositive(std::string_view text, T& value) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value > 0;
}

// Lowers a resource limit to soft/hard; a hard limit already below stays (it cannot be raised).
bool LowerLimit(int resource, rlim_t soft, rlim_t hard) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0) return false;
  limit.rlim_max = std::min(hard, limit.rlim_max);
  limit.rlim_cur = std::min(soft, limit.rlim_max);
  return ::setrlimit(resource, &limit) == 0;
}

bool RegularFileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Starts argv[0] with its standard streams on /dev/null, no other descriptor,
// every signal at its default and none blocked; -1 when it cannot be started.
pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // descriptors another thread opens without close-on-exec while this one spawns are closed too
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for the child until `limit` has passed, then kills it; it is reaped
// either way. False when its end could not be learned (someone else reaped it).
bool WaitOrKill(pid_t pid, std::chrono::milliseconds limit, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause{1};
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kLongestPause);
  }
  ::kill(pid, SIGKILL);
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, 0);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return false;
  }
}

}  // namespace

std::string OwnProgramPath() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : program.string();
}

bool RenderPictureInChild(const RenderChildOptions& options, const std::string& path, bool isNotEmf) {
  const std::string picture = JobPicturePath(path);
  if (picture.empty() || options.program.empty()) return false;

  const pid_t pid = Spawn({options.program, kRenderPictureSwitch, isNotEmf ? "ps" : "emf",
                           std::to_string(options.cpuSeconds), std::to_string(options.memoryBytes), path});
  if (pid < 0) return false;
  int status = 0;
  const bool ended = WaitOrKill(pid, options.wallLimit, status);
  if (ended && WIFEXITED(status)) return WEXITSTATUS(status) == kExitRendered && RegularFileExists(picture);

  // a child cut short may have left half a picture or the metafile twin
  ::unlink(picture.c_str());
  ::unlink((path.substr(0, path.size() - 4) + ".emf").c_str());
  return false;
}

int RenderPictureMain(int argc, char** argv) {
  if (argc != kArgCount || std::string_view(argv[1]) != kRenderPictureSwitch) return kExitBadArguments;
  const std::string_view mode = argv[2];
  if (mode != "ps" && mode != "emf") return kExitBadArguments;
  int cpuSeconds = 0;
  std::uint64_t memoryBytes = 0;
  if (!ParsePositive(argv[3], cpuSeconds) || !ParsePositive(argv[4], memoryBytes)) return kExitBadArguments;
  const std::string path = argv[5];

  // the limits hold before the file is read; the soft CPU limit sends SIGXCPU, the hard one a second later SIGKILL
  const rlim_t cpu = static_cast<rlim_t>(cpuSeconds);
  if (!LowerLimit(RLIMIT_CORE, 0, 0) || !LowerLimit(RLIMIT_CPU, cpu, cpu + 1)) return kExitBadArguments;
  if (!kRenderChildSanitized && !LowerLimit(RLIMIT_AS, memoryBytes, memoryBytes)) return kExitBadArguments;

  try {
    return RenderJobPicture(path, mode == "ps") ? kExitRendered : kExitFailed;
  } catch (...) {
    // out of memory under the address space limit
    return kExitFailed;
  }
}

}  // namespace vpas::monitor
