// The host loop on an Asio io_context.
#include "server/host/host_loop.h"

#include <boost/asio/post.hpp>
#include <memory>

namespace vpas::host {

HostLoop::HostLoop() : work_(boost::asio::make_work_guard(io_)) {}

void HostLoop::Run() {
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
  }
  stoppedCv_.notify_all();
  io_.stop();
}

void HostLoop::Post(std::function<void()> fn) { boost::asio::post(io_, std::move(fn)); }

bool HostLoop::RunOnHostLoop(const std::function<void()>& fn) {
  if (OnLoopThread()) {
    fn();
    return true;
  }
  struct Handoff {
    bool done = false;  // guarded by the loop's mutex_
  };
  auto handoff = std::make_shared<Handoff>();
  Post([this, handoff, &fn] {
    fn();
    {
      std::lock_guard lock(mutex_);
      handoff->done = true;
    }
    stoppedCv_.notify_all();
  });
  std::unique_lock lock(mutex_);
  stoppedCv_.wait(lock, [&] { return handoff->done || stopped_.load(); });
  return handoff->done;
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
    if (stoppedCv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline)
      return done();
  }
  return true;
}

}  // namespace vpas::host
