// The device poller: workers made on demand, one line of waiting requests per device, results written into the sessions' slots.
#include "server/monitor/device_poller.h"

#include <system_error>
#include <utility>

#include "server/monitor/device_status.h"

namespace vpas::monitor {

std::string DeviceKey(std::string_view portAddress) {
  std::optional<std::string> host = DeviceHost(portAddress);
  return host ? std::move(*host) : std::string(portAddress);
}

// ---- slot -------------------------------------------------------------------

std::optional<DevicePollResult> DevicePoller::Slot::TakeResult() {
  std::lock_guard lock(mutex_);
  std::optional<DevicePollResult> taken = std::move(result_);
  result_.reset();
  return taken;
}

bool DevicePoller::Slot::Busy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

uint64_t DevicePoller::Slot::Finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void DevicePoller::Slot::Detach() {
  std::lock_guard lock(notifyMutex_);
  detached_ = true;
}

bool DevicePoller::Slot::Claim() {
  std::lock_guard lock(mutex_);
  if (busy_) return false;
  busy_ = true;
  return true;
}

void DevicePoller::Slot::Release() {
  std::lock_guard lock(mutex_);
  busy_ = false;
}

void DevicePoller::Slot::Deliver(DevicePollResult result) {
  {
    std::lock_guard lock(mutex_);
    result.sequence = ++finished_;
    result_ = std::move(result);
    busy_ = false;
  }
  std::lock_guard lock(notifyMutex_);
  if (detached_ || !onResult_) return;
  // a notifier's fault must not end the worker that serves every other device
  try {
    onResult_();
  } catch (...) {
  }
}

// ---- poller -----------------------------------------------------------------

DevicePoller::DevicePoller(PollFunction poll, size_t maxThreads, std::chrono::milliseconds idleTimeout)
    : poll_(std::move(poll)), maxThreads_(maxThreads == 0 ? 1 : maxThreads), idleTimeout_(idleTimeout) {}

DevicePoller::~DevicePoller() { Stop(); }

std::shared_ptr<DevicePoller::Slot> DevicePoller::NewSlot(std::function<void()> onResult) {
  return std::shared_ptr<Slot>(new Slot(std::move(onResult)));
}

bool DevicePoller::Submit(const std::shared_ptr<Slot>& slot, DevicePollRequest request) {
  if (!slot) return false;
  std::string key = DeviceKey(request.portAddress);
  std::lock_guard lock(mutex_);
  if (stopping_ || !slot->Claim()) return false;
  const auto [device, first] = devices_.try_emplace(key);
  Job job{slot, std::move(request), std::move(key)};
  // A device being polled keeps its next request in its own line rather than
  // on a worker, so a slow device ties up one thread however many sessions
  // print to it.
  if (!first) {
    device->second.push_back(std::move(job));
    return true;
  }
  ready_.push_back(std::move(job));
  if (ready_.size() <= idle_) {
    workCv_.notify_one();
    return true;
  }
  if (workers_.size() < maxThreads_ && Spawn()) return true;
  // every worker busy: the first to finish takes it
  if (!workers_.empty()) return true;
  ready_.pop_back();
  devices_.erase(device);
  slot->Release();
  return false;
}

void DevicePoller::Stop() {
  Workers ended;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    const auto release = [](Job& job) {
      if (const std::shared_ptr<Slot> slot = job.slot.lock()) slot->Release();
    };
    for (Job& job : ready_) release(job);
    for (auto& [key, line] : devices_) {
      for (Job& job : line) release(job);
    }
    ready_.clear();
    devices_.clear();
    workCv_.notify_all();
    stateCv_.wait(lock, [this] { return workers_.empty(); });
    ended.swap(retired_);
  }
  for (std::thread& thread : ended) thread.join();
}

size_t DevicePoller::ThreadCount() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

bool DevicePoller::Spawn() {
  workers_.emplace_back();
  const Workers::iterator self = std::prev(workers_.end());
  try {
    // the worker cannot reach its own entry before mutex_, held here, is free
    *self = std::thread([this, self] { Work(self); });
  } catch (const std::system_error&) {
    workers_.erase(self);
    return false;
  }
  return true;
}

void DevicePoller::Work(Workers::iterator self) {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (ready_.empty()) {
      ++idle_;
      const bool woken = workCv_.wait_for(lock, idleTimeout_, [this] { return stopping_ || !ready_.empty(); });
      --idle_;
      if (!woken) break;
      continue;
    }
    Job job = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    Run(job);
    lock.lock();
    // The device's next request goes to the back of the ready line, not
    // straight onto this worker, so a busy device cannot starve the others.
    const auto device = devices_.find(job.key);
    if (device == devices_.end()) continue;
    if (device->second.empty()) {
      devices_.erase(device);
    } else {
      ready_.push_back(std::move(device->second.front()));
      device->second.pop_front();
    }
  }
  // A worker joins the one that retired before it, so at most one ended
  // thread waits unjoined while the server idles; Stop joins the last.
  Workers ended;
  ended.swap(retired_);
  retired_.splice(retired_.end(), workers_, self);
  stateCv_.notify_all();
  lock.unlock();
  for (std::thread& thread : ended) thread.join();
}

void DevicePoller::Run(Job& job) {
  // a session that went away no longer wants its device's events and log lines
  if (job.slot.expired()) return;
  DevicePollRequest& request = job.request;
  const int stateBefore = request.deviceState;
  std::string statusBefore = request.statusText;
  DevicePollResult result;
  try {
    result.displayText = poll_(request);
    result.deviceState = request.deviceState;
    result.statusText = request.statusText;
  } catch (...) {
    result.deviceState = stateBefore;
    result.statusText = std::move(statusBefore);
    result.displayText = kPollErrorText;
  }
  if (const std::shared_ptr<Slot> slot = job.slot.lock()) slot->Deliver(std::move(result));
}

}  // namespace vpas::monitor
