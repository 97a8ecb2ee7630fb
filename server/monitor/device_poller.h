// The device poller: printer sessions' device polls run on worker threads of their own, all devices at once, one poll at a time per device.
//
// Design note. A poll of a device that never answers takes the whole SNMP
// time-out (1.5 s with the defaults). Run on the session thread it leaves the
// session deaf to its queue, and run one at a time a row of silent devices
// adds up. Here a session hands its request to the poller and goes back to
// its queue; the result lands in the session's Slot, read at the session's
// next turn. Each poll runs on a worker of its own, so a round over many
// silent devices takes about one time-out rather than one per device.
//
// Threads. Workers are made on demand, up to maxThreads, and a worker idle
// for idleTimeout ends, so an idle server keeps no pool. When every worker is
// busy, requests wait in order for the next free one. Requests for a device
// (the host of request.portAddress, see DeviceKey) that is being polled wait
// in a line of that device, holding no worker, and run one after the other:
// two sessions printing to one device never poll it at the same time.
//
// Locks. The poller's own mutex guards its queues and thread list and is
// never held while a poll or a notifier runs. A Slot has a short lock of its
// own, taken after the poller's, never before it, and a notify lock held only
// around its notifier, which may therefore call Submit and TakeResult.
//
// Lifetime. The poller holds a queued or running request's slot only by
// weak_ptr: a session may drop its slot at any moment. A request whose slot is
// gone before its turn is not polled; a result whose slot is gone is dropped.
// A slot may outlive the poller (it then just gets no more results).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "server/monitor/session_environment.h"

namespace vpas::monitor {

// The display text of a poll whose function threw.
inline constexpr const char* kPollErrorText = "SNMPError";

// The result of one finished poll.
struct DevicePollResult {
  int deviceState = 0;      // request.deviceState after the poll
  std::string statusText;   // request.statusText after the poll
  std::string displayText;  // what the poll function returned
  uint64_t sequence = 0;    // 1 for a slot's first finished poll, then rising by one
};

// The key that serialises polls: the host DeviceHost finds in the address
// ("IP_10.0.0.5:9100" and "10.0.0.5" are one device), else the address as it
// is.
std::string DeviceKey(std::string_view portAddress);

class DevicePoller {
 public:
  // The poll itself; in the server DeviceStatus::PollDevice. Runs on a worker
  // thread, any number of them at once for different devices. It may change
  // request.deviceState and request.statusText; an exception it throws
  // becomes a result with displayText kPollErrorText and the state and status
  // text as submitted.
  using PollFunction = std::function<std::string(DevicePollRequest& request)>;

  static constexpr size_t kDefaultMaxThreads = 256;
  static constexpr std::chrono::milliseconds kDefaultIdleTimeout{5000};

  // A session's mailbox for its poll results. Thread-safe; every call but
  // Detach takes only the slot's short lock and never waits for a poll.
  class Slot {
   public:
    // The newest result not yet taken; nullopt when no poll finished since
    // the last take. A result not taken is replaced by the next one.
    std::optional<DevicePollResult> TakeResult();
    // A request of this slot is queued or running.
    bool Busy() const;
    // The number of this slot's finished polls (the last result's sequence).
    uint64_t Finished() const;
    // After this returns the notifier is never called again; a call in
    // progress on another thread is waited for. A notifier may call it on
    // itself. Call it before destroying what the notifier reaches.
    void Detach();

   private:
    friend class DevicePoller;
    explicit Slot(std::function<void()> onResult) : onResult_(std::move(onResult)) {}
    // Claims the slot for a new request; false when one is queued or running.
    bool Claim();
    // A request of the slot dropped without a poll.
    void Release();
    void Deliver(DevicePollResult result);

    mutable std::mutex mutex_;
    bool busy_ = false;                       // guarded by mutex_
    uint64_t finished_ = 0;                   // guarded by mutex_
    std::optional<DevicePollResult> result_;  // guarded by mutex_
    // Held while the notifier runs, so that Detach can wait for a call in
    // progress; recursive so that the notifier may detach its own slot.
    std::recursive_mutex notifyMutex_;
    bool detached_ = false;  // guarded by notifyMutex_
    const std::function<void()> onResult_;
  };

  // maxThreads 0 counts as 1. idleTimeout: how long a worker with nothing to
  // do waits before it ends.
  explicit DevicePoller(PollFunction poll, size_t maxThreads = kDefaultMaxThreads,
                        std::chrono::milliseconds idleTimeout = kDefaultIdleTimeout);
  // Stop().
  ~DevicePoller();
  DevicePoller(const DevicePoller&) = delete;
  DevicePoller& operator=(const DevicePoller&) = delete;

  // A new slot. onResult (may be empty) is called on the worker thread after
  // each result was stored and the slot is no longer busy, with no poller lock
  // held; it should only wake its session (it delays the worker's next poll).
  // An exception it throws is dropped.
  std::shared_ptr<Slot> NewSlot(std::function<void()> onResult = {});

  // Queues a poll of request for slot and returns at once, never waiting for
  // a poll. False, with nothing queued, when the slot is null, a request of
  // the slot is still queued or running (the caller tries again later), the
  // poller is stopping, or no worker thread exists and none could be made.
  bool Submit(const std::shared_ptr<Slot>& slot, DevicePollRequest request);

  // Refuses new requests, drops the queued ones (their slots are no longer
  // busy and get no result), waits for the polls in progress to end (each is
  // bounded by the poll function's own time-out) and joins every worker.
  // Idempotent. Not to be called from a poll function or a notifier, nor
  // from a thread that a running poll waits for (a poll whose hooks hand work
  // to the host loop needs the host loop to keep running while it stops).
  void Stop();

  // Worker threads alive now, idle ones included.
  size_t ThreadCount() const;

 private:
  struct Job {
    std::weak_ptr<Slot> slot;
    DevicePollRequest request;
    std::string key;
  };
  using Workers = std::list<std::thread>;

  void Work(Workers::iterator self);
  void Run(Job& job);
  // Makes a worker; false when the thread could not be made. mutex_ held.
  bool Spawn();

  const PollFunction poll_;
  const size_t maxThreads_;
  const std::chrono::milliseconds idleTimeout_;

  mutable std::mutex mutex_;
  std::condition_variable workCv_;   // a job in ready_, or stopping_
  std::condition_variable stateCv_;  // a worker ended
  bool stopping_ = false;            // guarded by mutex_
  // Jobs whose device is free, in the order they may run; guarded by mutex_.
  std::deque<Job> ready_;
  // Devices with a job queued in ready_ or running, each with the jobs waiting
  // behind it; guarded by mutex_.
  std::map<std::string, std::deque<Job>, std::less<>> devices_;
  Workers workers_;      // live workers; guarded by mutex_
  Workers retired_;      // ended workers not yet joined; guarded by mutex_
  size_t idle_ = 0;      // workers waiting for a job; guarded by mutex_
};

}  // namespace vpas::monitor
