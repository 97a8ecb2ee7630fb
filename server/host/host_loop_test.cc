// The host loop's hand-off and nested pumping, the two things session threads rely on.
#include "server/host/host_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vpas::host {
namespace {

using namespace std::chrono_literals;

TEST(HostLoopTest, HandOffRunsOnTheLoopThreadAndWaits) {
  HostLoop loop;
  std::thread::id ranOn;
  std::thread worker([&] {
    bool ran = loop.RunOnHostLoop([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_TRUE(ran);
    loop.Post([&] { loop.Stop(); });
  });
  loop.Run();
  worker.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// A loop task that waits for a thread which is itself blocked handing work to
// the loop must not deadlock: the wait keeps running the loop's tasks.
TEST(HostLoopTest, WaitOnTheLoopRunsTheHandOffsItWaitsFor) {
  HostLoop loop;
  std::atomic<bool> threadDone{false};
  std::atomic<int> handedOff{0};
  bool waited = false;
  std::thread session;
  loop.Post([&] {
    session = std::thread([&] {
      for (int i = 0; i < 3; ++i) loop.RunOnHostLoop([&] { ++handedOff; });
      threadDone = true;
    });
    waited = loop.WaitPumping([&] { return threadDone.load(); }, 10s);
    loop.Stop();
  });
  loop.Run();
  session.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ(handedOff.load(), 3);
}

TEST(HostLoopTest, StopReleasesThreadsWaitingForAHandOff) {
  HostLoop loop;
  std::atomic<bool> result{true};
  std::thread worker([&] { result = loop.RunOnHostLoop([] {}); });
  // the loop never runs: Stop alone must free the worker
  std::this_thread::sleep_for(20ms);
  loop.Stop();
  worker.join();
  EXPECT_FALSE(result.load());
}

TEST(HostLoopTest, WaitPumpingTimesOutOffTheLoopToo) {
  HostLoop loop;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop.WaitPumping([] { return false; }, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

}  // namespace
}  // namespace vpas::host
