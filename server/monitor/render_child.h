// First-page pictures rendered in a child process of the server program, under a time, CPU and memory limit.
//
// Design note. Ghostscript runs a spool file's PostScript, which may loop for
// ever, and the rendering libraries read outside data, so a hostile file could
// hold a thread and the process's Ghostscript lock for good or crash the
// server. The server therefore starts its own program again with a hidden
// first argument; that child lowers its CPU, address space and core limits
// before it reads the file, renders with RenderJobPicture and exits. The
// parent waits a bounded wall time, kills and reaps a child that is still
// running, and trusts only a clean exit with the picture in place. The child
// is spawned with its standard streams on /dev/null, every other descriptor
// closed, default signal handling and an empty signal mask, so the server's
// sockets and database are never in a renderer's reach.
//
// The child's arguments are positional and checked strictly:
//   program --render-picture ps|emf CPU_SECONDS MEMORY_BYTES PATH
// PATH comes last, so a path starting with "-" is still a path.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vpas::monitor {

// True in sanitizer builds: the sanitizers reserve terabytes of address space
// for their shadow memory, so the child then sets no address space limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kRenderChildSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr bool kRenderChildSanitized = true;
#else
inline constexpr bool kRenderChildSanitized = false;
#endif
#else
inline constexpr bool kRenderChildSanitized = false;
#endif

// The first argument that makes the server program a picture child.
inline constexpr const char* kRenderPictureSwitch = "--render-picture";

struct RenderChildOptions {
  // The program started as the child: the server program itself (OwnProgramPath()).
  std::string program;
  // How long the parent waits before it kills the child.
  std::chrono::milliseconds wallLimit{20000};
  // The child's RLIMIT_CPU; it gets SIGXCPU at this many seconds of CPU time.
  int cpuSeconds = 15;
  // The child's RLIMIT_AS (not applied in sanitizer builds, whose shadow memory needs far more).
  std::uint64_t memoryBytes = std::uint64_t{1} << 30;
};

// The server program's own path (/proc/self/exe resolved); empty when it cannot be read.
std::string OwnProgramPath();

// RenderJobPicture(path, isNotEmf) in a child process started from
// options.program. True only when the child exited with status 0 and the
// picture (JobPicturePath(path)) exists. A child still running after
// options.wallLimit is killed; a child that ended by a signal leaves no
// picture and no ".emf" twin behind. The child is always reaped before the
// call returns. Blocks the caller for the child's run; any thread, several at
// once.
bool RenderPictureInChild(const RenderChildOptions& options, const std::string& path, bool isNotEmf);

// The child's side, called by main() when argv[1] is kRenderPictureSwitch and
// before anything else: applies the limits in the arguments, renders and
// returns the exit code (0 rendered, 1 failed, 2 bad arguments or limits that
// cannot be applied).
int RenderPictureMain(int argc, char** argv);

}  // namespace vpas::monitor
