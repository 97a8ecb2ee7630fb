// Tests of pictures rendered by the server program as a child: results, hostile files, limits, arguments, reaping.
#include "server/monitor/render_child.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "server/monitor/job_render_test_support.h"
#include "server/monitor/session_test_support.h"
#include "tests/support/temp_dir.h"

// Passed to posix_spawn in ChildExitCode, so the child gets the test's own environment.
extern char** environ;

namespace vpas::monitor {
namespace {

using namespace std::chrono_literals;
using testing::EmfSpool;
using testing::JpegSize;
using testing::MakeEmf;
using testing::WaitFor;
using vpas::testing::ReadFileText;
using vpas::testing::WriteFileText;
namespace fs = std::filesystem;

// PostScript whose body loops without end; only the wall limit or the CPU limit can end a child
// rendering it.
constexpr const char* kLoopForEver = "%!PS\n{ } loop\n";

// Default limits with the built server program as the child; tests then change single fields.
RenderChildOptions Options() {
  RenderChildOptions options;
  options.program = VPAS_BINARY;
  return options;
}

// Our children running the server program, zombies included (their command name stays).
std::vector<pid_t> ProgramChildren() {
  std::vector<pid_t> children;
  // Scans /proc for processes whose parent is this test and whose command name is "vpas". Zombies
  // still appear, so an empty result shows every child was reaped.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const size_t open = stat.find('(');
    // The command name sits in parentheses and may itself hold ')', so the last ')' closes it; the
    // state and the parent pid follow.
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent == ::getpid() && stat.substr(open + 1, close - open - 1) == "vpas") {
      children.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return children;
}

// What the process's descriptors refer to.
std::vector<std::string> OpenFiles(pid_t pid) {
  std::vector<std::string> files;
  std::error_code error;
  // The error_code overloads make an unreadable or vanished process give a short or empty list
  // instead of throwing.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    files.push_back(fs::read_symlink(entry.path(), error).string());
  }
  return files;
}

// Restores the working directory when the test ends, however it ends.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& path) : previous_(fs::current_path()) { fs::current_path(path); }
  ~WorkingDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// Each input is rendered, and the .jpg beside it must start with the JPEG marker bytes and have
// the expected size, while the input is deleted. For PostScript, 200 x 100 points at 96 dpi gives
// 200*96/72 = 266.7 and 100*96/72 = 133.3, hence 267 x 133. The EMF picture keeps page 1's 200 x
// 100 and ignores the 40 x 40 second page.
TEST(RenderPictureInChild, DrawsTheFirstPageAndDeletesTheInput) {
  vpas::testing::TempDir dir("renderchild");
  // The temp directory becomes the working directory, so the relative path "-sDEVICE=x.SPL" is
  // written and rendered there.
  WorkingDirectory inDir(dir.path());
  const std::string postScript = ReadFileText(VPAS_TESTDATA_DIR "/ps/render-3pages.ps");
  ASSERT_FALSE(postScript.empty());
  const struct {
    const char* name;
    std::string path;
    std::string data;
    bool isNotEmf;
    std::pair<int, int> size;  // page 1 of the PostScript is 200 x 100 points, at 96 dpi
  } cases[] = {
      {"PostScript", dir / "00042.SPL", postScript, true, {267, 133}},
      {"EMF page 1", dir / "00043.SPL", EmfSpool({MakeEmf(200, 100), MakeEmf(40, 40)}), false, {200, 100}},
      {"a relative path that reads like an option", "-sDEVICE=x.SPL", postScript, true, {267, 133}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileText(c.path, c.data);
    EXPECT_TRUE(RenderPictureInChild(Options(), c.path, c.isNotEmf));
    const std::string jpeg = ReadFileText(c.path.substr(0, c.path.size() - 4) + ".jpg");
    ASSERT_GT(jpeg.size(), 3u);
    EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_EQ(JpegSize(jpeg), c.size);
    EXPECT_FALSE(fs::exists(c.path));
  }
  EXPECT_TRUE(ProgramChildren().empty());
}

// Two ways to end a looping child: a 3 s wall limit with ample CPU time, or a 1 s CPU limit under
// a 60 s wall limit.
TEST(RenderPictureInChild, AnEndlessLoopIsStoppedWithoutHoldingUpOtherPictures) {
  const struct {
    const char* name;
    std::chrono::milliseconds wallLimit;
    int cpuSeconds;
  } limits[] = {
      {"killed at the wall limit", 3s, 15},
      {"stopped by its CPU limit", 60s, 1},
  };
  for (const auto& limit : limits) {
    SCOPED_TRACE(limit.name);
    vpas::testing::TempDir dir("renderchild");
    WriteFileText(dir / "loop.SPL", kLoopForEver);
    // Opened without O_CLOEXEC, so a child would inherit it unless the spawn closes descriptors
    // above standard error.
    const int marker = ::open((dir / "marker").c_str(), O_RDWR | O_CREAT, 0600);  // inheritable
    ASSERT_GE(marker, 0);
    RenderChildOptions hostile = Options();
    hostile.wallLimit = limit.wallLimit;
    hostile.cpuSeconds = limit.cpuSeconds;
    const auto start = std::chrono::steady_clock::now();
    // The looping render runs on its own thread, so the test can inspect its child and render
    // other pictures meanwhile.
    auto looping =
        std::async(std::launch::async, [&] { return RenderPictureInChild(hostile, dir / "loop.SPL", true); });

    // while the loop runs, in its own process with its own Ghostscript, other pictures are drawn
    std::vector<pid_t> children;
    // children is assigned inside the predicate, so the loop below checks the same list that ended
    // the wait.
    EXPECT_TRUE(WaitFor([&] { return !(children = ProgramChildren()).empty(); }));
    for (pid_t child : children) {
      // the test's descriptors, close-on-exec or not, stay out of the child
      EXPECT_THAT(OpenFiles(child), ::testing::Not(::testing::Contains(::testing::HasSubstr("marker"))));
    }
    WriteFileText(dir / "page.SPL", ReadFileText(VPAS_TESTDATA_DIR "/ps/render-3pages.ps"));
    // This render finishes while the looping child still runs.
    EXPECT_TRUE(RenderPictureInChild(Options(), dir / "page.SPL", true));

    EXPECT_FALSE(looping.get());
    // a generous bound: the CPU limit, not the 60 s wall limit, ended the second child
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50s);
    // The failed input is left unchanged and no picture is left beside it.
    EXPECT_EQ(ReadFileText(dir / "loop.SPL"), kLoopForEver);
    EXPECT_FALSE(fs::exists(dir / "loop.jpg"));
    EXPECT_TRUE(ProgramChildren().empty());

    // A render after the kill still succeeds, so the killed child left nothing that blocks later
    // children.
    WriteFileText(dir / "after.SPL", ReadFileText(VPAS_TESTDATA_DIR "/ps/render-3pages.ps"));
    EXPECT_TRUE(RenderPictureInChild(Options(), dir / "after.SPL", true));
    ::close(marker);
  }
}

TEST(RenderPictureInChild, FailuresKeepTheInputAndLeaveNoPicture) {
  vpas::testing::TempDir dir("renderchild");
  const std::string postScript = ReadFileText(VPAS_TESTDATA_DIR "/ps/render-3pages.ps");
  // The first 100 bytes of a valid one-page EMF spool.
  const std::string truncatedEmf = EmfSpool({MakeEmf(200, 100)}).substr(0, 100);
  RenderChildOptions tinyMemory = Options();
  // 32u << 20 is 33554432 bytes (32 MiB). That case is skipped in sanitizer builds, where the
  // child sets no address space limit.
  tinyMemory.memoryBytes = 32u << 20;
  RenderChildOptions noProgram = Options();
  // No file at this path, so the spawn fails and no child starts.
  noProgram.program = dir / "no-such-program";
  const struct {
    const char* name;
    RenderChildOptions options;
    std::string path;
    std::string data;  // empty: no file at the path
    bool isNotEmf;
    bool skipWhenSanitized;
  } cases[] = {
      {"truncated EMF spool data", Options(), dir / "00042.SPL", truncatedEmf, false, false},
      {"garbage", Options(), dir / "00042.SPL", std::string(3000, '\x9C'), true, false},
      {"a valid page in too little memory", tinyMemory, dir / "00042.SPL", postScript, true, true},
      {"a program that does not exist", noProgram, dir / "00042.SPL", postScript, true, false},
      {"missing file", Options(), dir / "missing.SPL", "", true, false},
      {"missing file that reads like an option", Options(), "-dNOSAFER.SPL", "", true, false},
      {"nothing before the extension", Options(), dir / ".SPL", postScript, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.skipWhenSanitized && kRenderChildSanitized) continue;
    if (!c.data.empty()) WriteFileText(c.path, c.data);
    // Every case must fail, keep any input unchanged and leave neither 00042.jpg nor 00042.emf.
    EXPECT_FALSE(RenderPictureInChild(c.options, c.path, c.isNotEmf));
    if (!c.data.empty()) {
      EXPECT_EQ(ReadFileText(c.path), c.data);
    }
    EXPECT_FALSE(fs::exists(dir / "00042.jpg"));
    EXPECT_FALSE(fs::exists(dir / "00042.emf"));
    // Clears the shared path so the next case starts with no file there.
    fs::remove(c.path);
  }
  EXPECT_TRUE(ProgramChildren().empty());
}

// The child's exit code for these arguments after the program name.
int ChildExitCode(const std::vector<std::string>& arguments) {
  // Spawns the program directly and waits, retrying on EINTR. Gives -1 when the spawn fails or the
  // child did not exit normally.
  std::vector<std::string> argv = {VPAS_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every malformed set exits 2. The cases are a missing path, an extra argument, an upper-case
// mode, a zero limit, "-1" (its first character is not a digit), "0x40000000" (parsing stops at
// 'x') and "15 " (the space is left over). Valid arguments with a missing file exit 1, and the
// complete valid call exits 0.
TEST(RenderPictureMain, TakesExactlyItsArguments) {
  vpas::testing::TempDir dir("renderchild");
  const std::string picture = dir / "p.SPL";
  WriteFileText(picture, ReadFileText(VPAS_TESTDATA_DIR "/ps/render-3pages.ps"));
  const struct {
    std::vector<std::string> arguments;
    int exitCode;
  } cases[] = {
      {{"--render-picture", "ps", "15", "1073741824"}, 2},
      {{"--render-picture", "ps", "15", "1073741824", picture, "extra"}, 2},
      {{"--render-picture", "PS", "15", "1073741824", picture}, 2},
      {{"--render-picture", "ps", "0", "1073741824", picture}, 2},
      {{"--render-picture", "ps", "-1", "1073741824", picture}, 2},
      {{"--render-picture", "ps", "15", "0x40000000", picture}, 2},
      {{"--render-picture", "ps", "15 ", "1073741824", picture}, 2},
      {{"--render-picture", "emf", "15", "1073741824", dir / "missing.SPL"}, 1},
      {{"--render-picture", "ps", "15", "1073741824", picture}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    EXPECT_EQ(ChildExitCode(c.arguments), c.exitCode);
  }
  EXPECT_FALSE(fs::exists(picture));  // only the last, complete call rendered and deleted it
}

// /proc/self/exe names the running test program, so equivalence shows the resolved path is that
// same file.
TEST(OwnProgramPath, IsThisProgram) {
  const std::string program = OwnProgramPath();
  ASSERT_FALSE(program.empty());
  EXPECT_TRUE(fs::equivalent(program, "/proc/self/exe"));
}

}  // namespace
}  // namespace vpas::monitor
