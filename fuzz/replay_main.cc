// Replays fuzz inputs without libFuzzer: LLVMFuzzerTestOneInput once on every file of the folders (or files) named.
//
// Design note. The ordinary gcc builds link each fuzz target with this driver
// so that the corpus under testdata/fuzz/ runs in every test run. A failing
// input must be easy to find: each input is announced before it runs (the
// last line shows the culprit whatever kills the process), and a sanitizer's
// death or a fatal signal also prints its path. Each input gets a heap buffer
// of exactly its size, so AddressSanitizer sees a read one byte past its end.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// present only when a sanitizer runtime is linked in
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

// The path of the input being run, read by the crash reports below.
const char* volatile currentInput = nullptr;

void WriteCurrentInput() {
  const char* path = currentInput;
  if (path == nullptr) return;
  static const char kText[] = "fuzz replay: the failing input is ";
  // write() only: this runs inside a signal handler or a dying sanitizer
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, kText, sizeof kText - 1);
  ignored = ::write(STDERR_FILENO, path, std::strlen(path));
  ignored = ::write(STDERR_FILENO, "\n", 1);
}

void OnFatalSignal(int signal) {
  WriteCurrentInput();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void InstallCrashReports() {
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(WriteCurrentInput);
  // a sanitizer reports SIGSEGV itself, better than we could; only catch it without one
  std::vector<int> signals = {SIGABRT, SIGFPE, SIGILL};
  if (__sanitizer_set_death_callback == nullptr) signals.insert(signals.end(), {SIGSEGV, SIGBUS});
  // an alternate stack lets the report run after a stack overflow too
  static std::vector<char> altStack(1 << 16);
  stack_t stack{};
  stack.ss_sp = altStack.data();
  stack.ss_size = altStack.size();
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_handler = OnFatalSignal;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : signals) ::sigaction(signal, &action, nullptr);
}

// The inputs named by one argument: the file itself, or the regular files of the folder, sorted.
bool CollectInputs(const std::string& argument, std::vector<std::string>& inputs) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::status(argument, error);
  if (error || !fs::exists(status)) {
    std::fprintf(stderr, "fuzz replay: cannot read %s: %s\n", argument.c_str(),
                 error ? error.message().c_str() : "no such file or directory");
    return false;
  }
  if (!fs::is_directory(status)) {
    inputs.push_back(argument);
    return true;
  }
  std::vector<std::string> found;
  for (fs::directory_iterator it(argument, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error)) found.push_back(it->path().string());
  }
  if (error) {
    std::fprintf(stderr, "fuzz replay: cannot list %s: %s\n", argument.c_str(), error.message().c_str());
    return false;
  }
  std::sort(found.begin(), found.end());
  inputs.insert(inputs.end(), found.begin(), found.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR_OR_FILE...\n", argv[0]);
    return 2;
  }
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!CollectInputs(argv[i], inputs)) return 2;
  }
  InstallCrashReports();

  int failures = 0;
  for (const std::string& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "fuzz replay: cannot read %s\n", path.c_str());
      ++failures;
      continue;
    }
    std::fprintf(stderr, "Running: %s\n", path.c_str());
    const auto data = std::make_unique<uint8_t[]>(std::max<size_t>(bytes.size(), 1));
    std::memcpy(data.get(), bytes.data(), bytes.size());
    currentInput = path.c_str();
    const int result = LLVMFuzzerTestOneInput(data.get(), bytes.size());
    currentInput = nullptr;
    // libFuzzer reserves every result but 0 and -1 (-1: "keep this input out of the corpus")
    if (result != 0 && result != -1) {
      std::fprintf(stderr, "fuzz replay: %s returned %d\n", path.c_str(), result);
      ++failures;
    }
  }
  std::fprintf(stderr, "fuzz replay: %zu inputs, %d failed\n", inputs.size(), failures);
  return failures == 0 ? 0 : 1;
}
