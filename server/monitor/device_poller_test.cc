// Tests of the device poller: parallel devices, one poll at a time per device, busy slots, results and their order, dropped slots, the stop and failing polls.
#include "server/monitor/device_poller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/monitor/session_test_support.h"

namespace vpas::monitor {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

// A poll function whose every call blocks until the test lets it go, and
// which records what was polled and how many calls overlapped, in all and per
// device. A call adds "+polled" to the status text, sets the state to 3 and
// returns "display <printerName>"; a printer named "throw..." throws.
class GatedPoll {
 public:
  std::string Poll(DevicePollRequest& request) {
    const std::string key = DeviceKey(request.portAddress);
    std::unique_lock lock(mutex_);
    ++entered_;
    peak_ = std::max(peak_, ++running_);
    peakPerDevice_ = std::max(peakPerDevice_, ++perDevice_[key]);
    polled_.push_back(request.printerName);
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_ || tokens_ > 0; });
    if (!open_) --tokens_;
    --running_;
    --perDevice_[key];
    ++exited_;
    exitsAfterStop_ += stopReturned_ ? 1 : 0;
    cv_.notify_all();
    if (request.printerName == "throw std") throw std::runtime_error("exchange failed");
    if (request.printerName == "throw int") throw 7;
    request.deviceState = 3;
    request.statusText += "+polled";
    return "display " + request.printerName;
  }

  // Lets n blocked or future calls go.
  void Let(int n) {
    std::lock_guard lock(mutex_);
    tokens_ += n;
    cv_.notify_all();
  }
  // Lets every call go from now on.
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits (at most 10 s) until n calls have entered.
  bool WaitEntered(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  bool WaitExited(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return exited_ >= n; });
  }
  void MarkStopReturned() {
    std::lock_guard lock(mutex_);
    stopReturned_ = true;
  }

  int Entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  int Running() {
    std::lock_guard lock(mutex_);
    return running_;
  }
  int Peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }
  int PeakPerDevice() {
    std::lock_guard lock(mutex_);
    return peakPerDevice_;
  }
  int ExitsAfterStop() {
    std::lock_guard lock(mutex_);
    return exitsAfterStop_;
  }
  std::vector<std::string> Polled() {
    std::lock_guard lock(mutex_);
    return polled_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;                  // guarded by mutex_
  int tokens_ = 0;                     // guarded by mutex_
  int entered_ = 0;                    // guarded by mutex_
  int exited_ = 0;                     // guarded by mutex_
  int running_ = 0;                    // guarded by mutex_
  int peak_ = 0;                       // guarded by mutex_
  int peakPerDevice_ = 0;              // guarded by mutex_
  bool stopReturned_ = false;          // guarded by mutex_
  int exitsAfterStop_ = 0;             // guarded by mutex_
  std::map<std::string, int> perDevice_;  // guarded by mutex_
  std::vector<std::string> polled_;    // guarded by mutex_
};

// A poller over a gated poll. The gate opens before the poller stops, so a
// failing test never leaves Stop waiting for a blocked poll. Idle workers
// live a minute unless a test says otherwise, so thread counts stay put.
class Bed {
 public:
  explicit Bed(size_t maxThreads = DevicePoller::kDefaultMaxThreads, std::chrono::milliseconds idle = 60s)
      : poller([this](DevicePollRequest& request) { return gate.Poll(request); }, maxThreads, idle) {}
  ~Bed() {
    gate.Open();
    poller.Stop();
  }

  bool Submit(const std::shared_ptr<DevicePoller::Slot>& slot, const std::string& address, const std::string& printer,
              std::string status = "Ready") {
    DevicePollRequest request;
    request.portAddress = address;
    request.printerName = printer;
    request.statusText = std::move(status);
    request.deviceState = 2;
    request.running = true;
    return poller.Submit(slot, std::move(request));
  }
  static bool WaitResult(const std::shared_ptr<DevicePoller::Slot>& slot, uint64_t finished = 1) {
    return WaitFor([&] { return slot->Finished() >= finished; });
  }

  GatedPoll gate;
  DevicePoller poller;
};

std::string Address(int device) { return "127.0.0." + std::to_string(device + 1); }

TEST(DevicePoller, DevicesPollInParallelUpToTheThreadLimit) {
  struct Case {
    size_t maxThreads;
    int devices;
  };
  for (const Case& c : {Case{256, 12}, Case{3, 8}, Case{1, 4}}) {
    SCOPED_TRACE(::testing::Message() << "maxThreads " << c.maxThreads << ", devices " << c.devices);
    Bed bed(c.maxThreads);
    std::vector<std::shared_ptr<DevicePoller::Slot>> slots;
    for (int i = 0; i < c.devices; ++i) {
      slots.push_back(bed.poller.NewSlot());
      ASSERT_TRUE(bed.Submit(slots.back(), Address(i), "P" + std::to_string(i)));
    }
    const int parallel = std::min(c.devices, static_cast<int>(c.maxThreads));
    // every one of them is blocked at once: they run side by side
    ASSERT_TRUE(bed.gate.WaitEntered(parallel));
    EXPECT_EQ(bed.gate.Running(), parallel);
    EXPECT_EQ(bed.poller.ThreadCount(), static_cast<size_t>(parallel));
    // the rest run as workers come free, one by one
    for (int done = 0; done < c.devices; ++done) {
      bed.gate.Let(1);
      ASSERT_TRUE(bed.gate.WaitExited(done + 1));
    }
    for (const auto& slot : slots) ASSERT_TRUE(Bed::WaitResult(slot));
    EXPECT_EQ(bed.gate.Peak(), parallel);
    EXPECT_LE(bed.poller.ThreadCount(), c.maxThreads);
  }
}

TEST(DevicePoller, OneDeviceIsPolledByOneSessionAtATimeWithoutHoldingAWorker) {
  struct Case {
    const char* first;
    const char* second;
  };
  for (const Case& c : {Case{"127.0.0.9", "127.0.0.9"}, Case{"IP_127.0.0.9", "127.0.0.9:161"},
                        Case{"LPT1:", "LPT1:"}}) {
    SCOPED_TRACE(::testing::Message() << c.first << " and " << c.second);
    Bed bed;
    const auto a = bed.poller.NewSlot();
    const auto b = bed.poller.NewSlot();
    const auto other = bed.poller.NewSlot();
    ASSERT_TRUE(bed.Submit(a, c.first, "A"));
    ASSERT_TRUE(bed.gate.WaitEntered(1));
    ASSERT_TRUE(bed.Submit(b, c.second, "B"));
    // a later request for another device overtakes the one waiting for its device
    ASSERT_TRUE(bed.Submit(other, "127.0.0.200", "Other"));
    ASSERT_TRUE(bed.gate.WaitEntered(2));
    EXPECT_EQ(bed.gate.Polled(), (std::vector<std::string>{"A", "Other"}));
    EXPECT_TRUE(b->Busy());
    EXPECT_FALSE(bed.Submit(b, c.second, "B again")) << "a request waiting for its device keeps the slot busy";
    EXPECT_EQ(bed.poller.ThreadCount(), 2u) << "the waiting request holds no worker";

    bed.gate.Open();
    ASSERT_TRUE(Bed::WaitResult(a));
    ASSERT_TRUE(Bed::WaitResult(b));
    ASSERT_TRUE(Bed::WaitResult(other));
    EXPECT_EQ(bed.gate.PeakPerDevice(), 1);
    EXPECT_EQ(bed.gate.Polled().size(), 3u);
  }
}

TEST(DevicePoller, ABusySlotRefusesASecondRequestAndResultsComeInOrder) {
  Bed bed;
  std::atomic<int> notified{0};
  const auto slot = bed.poller.NewSlot([&] { ++notified; });
  EXPECT_FALSE(bed.poller.Submit(nullptr, DevicePollRequest{}));
  EXPECT_FALSE(slot->Busy());
  EXPECT_FALSE(slot->TakeResult().has_value());

  for (uint64_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    ASSERT_TRUE(bed.Submit(slot, "127.0.0.5", "P" + std::to_string(round), "Ready"));
    EXPECT_TRUE(slot->Busy());
    EXPECT_FALSE(bed.Submit(slot, "127.0.0.6", "refused")) << "queued or running: the caller tries later";
    bed.gate.Let(1);
    ASSERT_TRUE(Bed::WaitResult(slot, round));
    EXPECT_FALSE(slot->Busy());
    const std::optional<DevicePollResult> result = slot->TakeResult();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->sequence, round);
    EXPECT_EQ(result->deviceState, 3);
    EXPECT_EQ(result->statusText, "Ready+polled");
    EXPECT_EQ(result->displayText, "display P" + std::to_string(round));
    EXPECT_FALSE(slot->TakeResult().has_value()) << "a result is taken once";
    EXPECT_TRUE(WaitFor([&] { return notified == static_cast<int>(round); }));
  }
  EXPECT_EQ(bed.gate.Polled(), (std::vector<std::string>{"P1", "P2", "P3"}));

  // a result not taken is replaced by the next, whose sequence tells how many finished
  ASSERT_TRUE(bed.Submit(slot, "127.0.0.5", "P4"));
  bed.gate.Let(1);
  ASSERT_TRUE(Bed::WaitResult(slot, 4));
  ASSERT_TRUE(bed.Submit(slot, "127.0.0.5", "P5"));
  bed.gate.Let(1);
  ASSERT_TRUE(Bed::WaitResult(slot, 5));
  const std::optional<DevicePollResult> last = slot->TakeResult();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->sequence, 5u);
  EXPECT_EQ(last->displayText, "display P5");
}

// What a session keeps of a poll: its slot, whose notifier reaches the
// session (a call after the session is gone reads freed memory).
struct FakeSession {
  FakeSession(DevicePoller& poller, std::atomic<int>& wakes)
      : wakes_(&wakes), slot(poller.NewSlot([this] { ++*wakes_; })) {}
  std::atomic<int>* wakes_;
  std::shared_ptr<DevicePoller::Slot> slot;
};

TEST(DevicePoller, ASessionDestroyedDuringItsPollOrWhileQueuedIsNeverReached) {
  Bed bed;
  std::atomic<int> wakes{0};
  // one session drops its slot while its poll runs, one detaches and then goes
  auto running = std::make_unique<FakeSession>(bed.poller, wakes);
  auto detached = std::make_unique<FakeSession>(bed.poller, wakes);
  ASSERT_TRUE(bed.Submit(running->slot, "127.0.0.1", "Running"));
  ASSERT_TRUE(bed.gate.WaitEntered(1));
  ASSERT_TRUE(bed.Submit(detached->slot, "127.0.0.2", "Detached"));
  ASSERT_TRUE(bed.gate.WaitEntered(2));
  const std::weak_ptr<DevicePoller::Slot> runningSlot = running->slot;
  running.reset();
  EXPECT_TRUE(runningSlot.expired()) << "the poller keeps no slot alive";
  const std::shared_ptr<DevicePoller::Slot> kept = detached->slot;
  kept->Detach();
  detached.reset();

  // a request still waiting for its device when its session goes is not polled
  auto waiting = std::make_unique<FakeSession>(bed.poller, wakes);
  const auto blocker = bed.poller.NewSlot();
  ASSERT_TRUE(bed.Submit(blocker, "127.0.0.3", "Blocker"));
  ASSERT_TRUE(bed.gate.WaitEntered(3));
  ASSERT_TRUE(bed.Submit(waiting->slot, "127.0.0.3", "Waiting"));
  waiting.reset();

  bed.gate.Open();
  ASSERT_TRUE(Bed::WaitResult(kept));
  ASSERT_TRUE(Bed::WaitResult(blocker));
  EXPECT_EQ(kept->TakeResult()->displayText, "display Detached") << "a detached slot still gets its result";

  // the poller goes on serving, and the device of the dropped request is free again
  const auto after = bed.poller.NewSlot();
  ASSERT_TRUE(bed.Submit(after, "127.0.0.3", "After"));
  ASSERT_TRUE(Bed::WaitResult(after));
  EXPECT_EQ(bed.gate.Polled(), (std::vector<std::string>{"Running", "Detached", "Blocker", "After"}));
  EXPECT_EQ(wakes, 0) << "no notifier of a gone or detached session ran";
}

TEST(DevicePoller, StopWaitsForRunningPollsAndDropsQueuedOnes) {
  Bed bed(2);
  std::vector<std::shared_ptr<DevicePoller::Slot>> slots;
  for (int i = 0; i < 4; ++i) slots.push_back(bed.poller.NewSlot());
  ASSERT_TRUE(bed.Submit(slots[0], "127.0.0.1", "Run1"));
  ASSERT_TRUE(bed.Submit(slots[1], "127.0.0.2", "Run2"));
  ASSERT_TRUE(bed.gate.WaitEntered(2));
  ASSERT_TRUE(bed.Submit(slots[2], "127.0.0.3", "NoWorker"));
  ASSERT_TRUE(bed.Submit(slots[3], "127.0.0.1", "DeviceBusy"));

  std::thread stopper([&] {
    bed.poller.Stop();
    bed.gate.MarkStopReturned();
  });
  // the poller refuses new requests once the stop began; the ones that came
  // before it are dropped with the others
  std::shared_ptr<DevicePoller::Slot> late;
  ASSERT_TRUE(WaitFor([&] {
    late = bed.poller.NewSlot();
    return !bed.Submit(late, "127.0.0.4", "Late");
  }));
  EXPECT_FALSE(late->Busy());
  EXPECT_FALSE(slots[2]->Busy()) << "dropped";
  EXPECT_FALSE(slots[3]->Busy()) << "dropped";
  EXPECT_EQ(bed.gate.Running(), 2);

  bed.gate.Let(2);
  stopper.join();
  EXPECT_EQ(bed.gate.ExitsAfterStop(), 0) << "Stop returned before a poll ended";
  EXPECT_EQ(bed.poller.ThreadCount(), 0u);
  std::vector<std::string> polled = bed.gate.Polled();
  std::sort(polled.begin(), polled.end());
  EXPECT_EQ(polled, (std::vector<std::string>{"Run1", "Run2"}));
  EXPECT_EQ(slots[0]->Finished(), 1u);
  EXPECT_EQ(slots[1]->Finished(), 1u);
  EXPECT_EQ(slots[2]->Finished(), 0u);
  EXPECT_EQ(slots[3]->Finished(), 0u);
  EXPECT_FALSE(bed.Submit(slots[2], "127.0.0.3", "AfterStop"));
  bed.poller.Stop();
}

TEST(DevicePoller, APollThatThrowsGivesSnmpErrorAndTheWorkerGoesOn) {
  Bed bed(1);
  bed.gate.Open();
  for (const char* printer : {"throw std", "throw int"}) {
    SCOPED_TRACE(printer);
    const auto slot = bed.poller.NewSlot();
    ASSERT_TRUE(bed.Submit(slot, "127.0.0.7", printer, "Paused"));
    ASSERT_TRUE(Bed::WaitResult(slot));
    const std::optional<DevicePollResult> result = slot->TakeResult();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->displayText, "SNMPError");
    EXPECT_EQ(result->deviceState, 2) << "as submitted";
    EXPECT_EQ(result->statusText, "Paused") << "as submitted";
  }
  const auto slot = bed.poller.NewSlot();
  ASSERT_TRUE(bed.Submit(slot, "127.0.0.7", "Fine"));
  ASSERT_TRUE(Bed::WaitResult(slot));
  EXPECT_EQ(slot->TakeResult()->displayText, "display Fine");
  EXPECT_EQ(bed.poller.ThreadCount(), 1u);
}

TEST(DevicePoller, IdleWorkersEndAndNewOnesComeWhenNeeded) {
  Bed bed(DevicePoller::kDefaultMaxThreads, 20ms);
  std::vector<std::shared_ptr<DevicePoller::Slot>> slots;
  for (int i = 0; i < 4; ++i) {
    slots.push_back(bed.poller.NewSlot());
    ASSERT_TRUE(bed.Submit(slots.back(), Address(i), "P" + std::to_string(i)));
  }
  ASSERT_TRUE(bed.gate.WaitEntered(4));
  EXPECT_EQ(bed.poller.ThreadCount(), 4u);
  bed.gate.Open();
  for (const auto& slot : slots) ASSERT_TRUE(Bed::WaitResult(slot));
  ASSERT_TRUE(WaitFor([&] { return bed.poller.ThreadCount() == 0; }));

  ASSERT_TRUE(bed.Submit(slots[0], Address(0), "Again"));
  ASSERT_TRUE(Bed::WaitResult(slots[0], 2));
  EXPECT_EQ(slots[0]->TakeResult()->displayText, "display Again");
}

}  // namespace
}  // namespace vpas::monitor
