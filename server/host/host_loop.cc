// The host loop on an Asio io_context.
#include "server/host/host_loop.h"

#include <boost/asio/post.hpp>
#include <memory>

namespace vpas::host {

// The work guard keeps io_ from running out of work, so run_one blocks waiting for the next task
// instead of returning at once on an empty queue.
HostLoop::HostLoop() : work_(boost::asio::make_work_guard(io_)) {}

void HostLoop::Run() {
  // OnLoopThread compares against this id, so tasks run here execute hand-offs inline; clearing it
  // afterwards means no thread counts as the loop once Run returns.
  loopThread_ = std::this_thread::get_id();
  while (!stopped_.load()) {
    io_.run_one();
  }
  loopThread_ = std::thread::id{};
}

void HostLoop::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (Waiter* waiter : waiters_) waiter->cv.notify_all();
  }
  stoppedCv_.notify_all();
  // Wakes a run_one blocked on an empty queue so the while condition sees stopped_.
  io_.stop();
}

void HostLoop::Post(std::function<void()> fn) { boost::asio::post(io_, std::move(fn)); }

std::shared_ptr<HostLoop::Waiter> HostLoop::NewWaiter() {
  auto waiter = std::make_shared<Waiter>();
  std::lock_guard lock(mutex_);
  // Checked under mutex_ so Stop either finds this waiter in waiters_ or NewWaiter sees the stop,
  // never neither.
  if (stopped_.load()) return nullptr;
  waiters_.insert(waiter.get());
  return waiter;
}

bool HostLoop::Await(Waiter& waiter) {
  std::unique_lock lock(mutex_);
  waiter.cv.wait(lock, [&] { return waiter.done || stopped_.load(); });
  waiters_.erase(&waiter);
  // A waiter released by Stop before its task ran has done false, so the result is false.
  return waiter.done && waiter.ok;
}

void HostLoop::Finish(Waiter& waiter, bool ok) {
  {
    std::lock_guard lock(mutex_);
    waiter.done = true;
    waiter.ok = ok;
  }
  waiter.cv.notify_one();
  // a thread in WaitPumping off the loop looks at its condition again
  stoppedCv_.notify_all();
}

bool HostLoop::RunOnHostLoop(const std::function<void()>& fn) {
  if (OnLoopThread()) {
    fn();
    return true;
  }
  const std::shared_ptr<Waiter> waiter = NewWaiter();
  if (!waiter) return false;
  // the task owns the waiter too: a thread released by Stop may be gone when it runs
  Post([this, waiter, &fn] {
    fn();
    Finish(*waiter, true);
  });
  return Await(*waiter);
}

bool HostLoop::RunGrouped(const std::function<void()>& fn) {
  if (!groupWrapper_) return RunOnHostLoop(fn);
  if (OnLoopThread()) {
    fn();
    return true;
  }
  const std::shared_ptr<Waiter> waiter = NewWaiter();
  if (!waiter) return false;
  bool post = false;
  {
    std::lock_guard lock(mutex_);
    grouped_.push_back({&fn, waiter});
    // Only the first grouped hand-off since the last RunGroup posts a task; three writers arriving
    // while the loop is busy share one RunGroup and one wrapper call.
    post = !groupPosted_;
    groupPosted_ = true;
  }
  if (post) Post([this] { RunGroup(); });
  return Await(*waiter);
}

void HostLoop::RunGroup() {
  std::vector<Grouped> group;
  {
    std::lock_guard lock(mutex_);
    // Clearing groupPosted_ with the swap lets hand-offs arriving during this group post a fresh
    // RunGroup.
    group.swap(grouped_);
    groupPosted_ = false;
  }
  if (group.empty()) return;
  const bool ok = groupWrapper_([&] {
    for (const Grouped& task : group) (*task.fn)();
  });
  // Finished only after the wrapper returns, so no writer resumes before its group's outcome is
  // known.
  for (const Grouped& task : group) Finish(*task.waiter, ok);
}

bool HostLoop::WaitPumping(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (OnLoopThread()) {
    while (!done()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline || stopped_.load()) return false;
      // short slices so that done() is looked at again even when no task arrives
      io_.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(10)));
    }
    return true;
  }
  std::unique_lock lock(mutex_);
  while (!done()) {
    if (stopped_.load()) return false;
    // Off the loop, Finish and Stop notify stoppedCv_; the 10 ms cap rechecks done() regardless,
    // and at the deadline done() gets one last look.
    if (stoppedCv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline)
      return done();
  }
  return true;
}

}  // namespace vpas::host
