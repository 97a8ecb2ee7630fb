// The host loop's hand-off and nested pumping, the two things session threads rely on.
#include "server/host/host_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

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
  for (const bool grouped : {false, true}) {
    SCOPED_TRACE(grouped ? "grouped task" : "plain hand-off");
    HostLoop loop;
    loop.SetGroupWrapper([](const std::function<void()>& body) {
      body();
      return true;
    });
    std::atomic<bool> result{true};
    std::thread worker([&] { result = grouped ? loop.RunGrouped([] {}) : loop.RunOnHostLoop([] {}); });
    // the loop never runs: Stop alone must free the worker
    std::this_thread::sleep_for(20ms);
    loop.Stop();
    worker.join();
    EXPECT_FALSE(result.load());
  }
}

// Writes handed over while the loop is busy share one wrapper call (one
// commit), and no writer goes on before that call has ended: a writer that
// went on early could forget a job whose write is then undone.
TEST(HostLoopTest, GroupedTasksShareOneWrapperCallAndWaitForItsEnd) {
  for (const bool commits : {true, false}) {
    SCOPED_TRACE(commits ? "wrapper commits" : "wrapper fails");
    HostLoop loop;
    constexpr int kWriters = 8;
    std::atomic<int> wrapperCalls{0};
    std::atomic<bool> wrapperEnded{false};
    std::atomic<int> ran{0};
    loop.SetGroupWrapper([&](const std::function<void()>& body) {
      ++wrapperCalls;
      body();
      // the writers are still blocked: their write is not kept yet
      std::this_thread::sleep_for(20ms);
      wrapperEnded = true;
      return commits;
    });
    std::atomic<bool> release{false};
    std::atomic<int> queued{0};
    std::vector<std::thread> writers;
    std::vector<int> results(kWriters, -1);
    std::vector<int> sawEnd(kWriters, -1);
    // the loop is busy until every writer has queued its task
    loop.Post([&] {
      while (!release.load()) std::this_thread::sleep_for(1ms);
    });
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        ++queued;
        results[static_cast<size_t>(w)] = loop.RunGrouped([&] { ++ran; }) ? 1 : 0;
        sawEnd[static_cast<size_t>(w)] = wrapperEnded.load() ? 1 : 0;
      });
    }
    std::thread stopper([&] {
      while (queued.load() < kWriters) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(50ms);  // the last writer gets from ++queued into its hand-over
      release = true;
      for (auto& writer : writers) writer.join();
      loop.Post([&] { loop.Stop(); });
    });
    loop.Run();
    stopper.join();
    EXPECT_EQ(ran.load(), kWriters);
    EXPECT_EQ(wrapperCalls.load(), 1);
    for (int w = 0; w < kWriters; ++w) {
      EXPECT_EQ(results[static_cast<size_t>(w)], commits ? 1 : 0) << "writer " << w;
      EXPECT_EQ(sawEnd[static_cast<size_t>(w)], 1) << "writer " << w;
    }
  }
}

TEST(HostLoopTest, WaitPumpingTimesOutOffTheLoopToo) {
  HostLoop loop;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop.WaitPumping([] { return false; }, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

}  // namespace
}  // namespace vpas::host
