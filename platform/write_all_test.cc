// Tests of the whole-buffer write: every byte in order through interrupted and short writes, and failures with their errno.
#include "platform/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>

namespace vpas::platform {
namespace {

// Bytes that differ from position to position, so a lost, doubled or moved piece shows.
std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return data;
}

// Sets a signal's handling for the life of the object.
class ScopedSignal {
 public:
  ScopedSignal(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked write returns early
    ::sigaction(signal_, &action, &old_);
  }
  ~ScopedSignal() { ::sigaction(signal_, &old_, nullptr); }

 private:
  int signal_;
  struct sigaction old_ {};
};

void Ignore(int) {}

TEST(WriteAll, EveryByteArrivesInOrderThroughSignalsAndAFullPipe) {
  const ScopedSignal interrupt(SIGUSR1, Ignore);
  for (const size_t size : {size_t{0}, size_t{1}, size_t{4} << 20}) {
    SCOPED_TRACE(size);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string data = Pattern(size);
    std::string received;
    std::atomic<bool> writing{true};
    bool written = false;
    std::thread writer([&] {
      written = WriteAll(fds[1], data);
      writing = false;
      ::close(fds[1]);
    });
    // the writer blocks on the full pipe again and again, and signals cut its writes short
    const pthread_t target = writer.native_handle();
    std::thread interrupter([&] {
      for (int i = 0; i < 2000 && writing; ++i) {
        ::pthread_kill(target, SIGUSR1);
        std::this_thread::yield();
      }
    });
    char buffer[1024];
    for (;;) {
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
    interrupter.join();
    writer.join();
    ::close(fds[0]);
    EXPECT_TRUE(written);
    EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size() << " bytes";
  }
}

TEST(WriteAll, AFailedWriteSaysWhy) {
  const ScopedSignal noPipeSignal(SIGPIPE, SIG_IGN);
  const struct {
    const char* name;
    std::function<int()> open;  // the descriptor to write to; the test closes it
    int error;
  } cases[] = {
      {"a full device", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }, ENOSPC},
      {"a pipe without a reader",
       [] {
         int fds[2] = {-1, -1};
         if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
         ::close(fds[0]);
         return fds[1];
       },
       EPIPE},
      {"a descriptor opened for reading", [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }, EBADF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = c.open();
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_FALSE(WriteAll(fd, "some bytes"));
    EXPECT_EQ(errno, c.error);
    ::close(fd);
  }
  // nothing to write touches nothing, so even a closed descriptor is fine
  EXPECT_TRUE(WriteAll(-1, ""));
}

}  // namespace
}  // namespace vpas::platform
