// The host loop: the server's main thread as a task queue, with synchronous hand-off and nested pumping.
//
// Design note. Printer sessions and console threads hand work to the host loop with
// RunOnHostLoop and block until it has run. A task on the host loop that itself
// waits (for a session thread to stop, a PJL reply, a half-second grace period)
// must keep running the other queued tasks while it waits, or a thread blocked in
// its own hand-off would never be released: WaitPumping does that on the loop
// thread and is a plain wait elsewhere.
//
// Each waiting thread sleeps on a condition of its own, so a finished hand-off
// wakes the one thread it releases instead of every session waiting for its
// turn. Writes that may share a database transaction go through RunGrouped:
// those queued while the loop was busy run in one turn inside one call of the
// group wrapper (one commit for all), and their threads are released only
// when that call has ended, so none goes on before its write is kept.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vpas::host {

class HostLoop {
 public:
  HostLoop();
  HostLoop(const HostLoop&) = delete;
  HostLoop& operator=(const HostLoop&) = delete;

  boost::asio::io_context& Context() { return io_; }

  // Runs tasks on the calling thread, which becomes the host loop, until Stop().
  void Run();
  // Ends Run() after the running task; tasks still queued are dropped and every
  // thread waiting in RunOnHostLoop is released with false. Any thread.
  void Stop();
  bool Stopped() const { return stopped_.load(); }
  bool OnLoopThread() const { return std::this_thread::get_id() == loopThread_.load(); }

  // Queues fn to run on the host loop. Any thread.
  void Post(std::function<void()> fn);
  // Runs fn on the host loop and returns when it has run (true), or when the loop
  // stopped first (false). On the loop thread fn runs at once.
  bool RunOnHostLoop(const std::function<void()>& fn);
  // Runs fn on the host loop together with the other grouped tasks queued
  // meanwhile, all inside one call of the group wrapper, and returns once that
  // call has ended: true when it reported success, false when it did not or the
  // loop stopped first. Without a wrapper it is RunOnHostLoop; on the loop
  // thread fn runs at once, alone.
  bool RunGrouped(const std::function<void()>& fn);
  // The wrapper runs its argument once and says whether its effects are kept
  // (a database transaction that commits). Set before Run.
  void SetGroupWrapper(std::function<bool(const std::function<void()>&)> wrapper) {
    groupWrapper_ = std::move(wrapper);
  }
  // Waits until done() is true (true) or the timeout passed or the loop stopped
  // (false). On the loop thread, queued tasks run meanwhile; done() is then
  // evaluated on the loop thread between tasks.
  bool WaitPumping(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // WaitPumping that never finishes early: a wait that keeps the loop running.
  void SleepPumping(std::chrono::milliseconds duration) {
    WaitPumping([] { return false; }, duration);
  }

 private:
  // A thread waiting for its task; guarded by mutex_.
  struct Waiter {
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
  };
  struct Grouped {
    const std::function<void()>* fn;
    std::shared_ptr<Waiter> waiter;
  };

  // A registered waiter, or null when the loop has stopped.
  std::shared_ptr<Waiter> NewWaiter();
  // Blocks until the waiter is finished or the loop stops; true when finished with ok.
  bool Await(Waiter& waiter);
  void Finish(Waiter& waiter, bool ok);
  void RunGroup();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::atomic<std::thread::id> loopThread_{};
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable stoppedCv_;  // notified with mutex_ when stopped_ turns true
  std::set<Waiter*> waiters_;          // guarded by mutex_
  std::vector<Grouped> grouped_;       // guarded by mutex_
  bool groupPosted_ = false;           // a RunGroup task is queued; guarded by mutex_
  std::function<bool(const std::function<void()>&)> groupWrapper_;
};

}  // namespace vpas::host
