// A service manager that records what the server asked of it.
#pragma once

#include <mutex>
#include <optional>

#include "platform/service_manager.h"

namespace vpas::platform {

class FakeServiceManager final : public ServiceManager {
 public:
  // True from a successful Install until the next Uninstall; installed_ holds the last unit
  // accepted.
  bool IsInstalled() override {
    std::lock_guard lock(mutex_);
    return installed_.has_value();
  }
  // While SetFailInstall(true) is on, any unit installed earlier stays in place and the refusal is
  // reported through error.
  bool Install(const ServiceUnit& unit, std::string& error) override {
    std::lock_guard lock(mutex_);
    if (failInstall_) {
      error = "install refused";
      return false;
    }
    installed_ = unit;
    return true;
  }
  // Succeeds even when nothing is installed, and never sets the error text.
  bool Uninstall(std::string&) override {
    std::lock_guard lock(mutex_);
    installed_.reset();
    return true;
  }
  // startedByManager_ and failInstall_ are not guarded by mutex_, so set them before other threads
  // call in.
  bool StartedByServiceManager() override { return startedByManager_; }
  // Only counts calls, so a test can check how often ready was signalled but not when.
  void NotifyReady() override {
    std::lock_guard lock(mutex_);
    ++readyCalls_;
  }
  void NotifyStopping() override {
    std::lock_guard lock(mutex_);
    ++stoppingCalls_;
  }

  void SetStartedByManager(bool on) { startedByManager_ = on; }
  void SetFailInstall(bool on) { failInstall_ = on; }
  int ReadyCalls() {
    std::lock_guard lock(mutex_);
    return readyCalls_;
  }
  int StoppingCalls() {
    std::lock_guard lock(mutex_);
    return stoppingCalls_;
  }

 private:
  std::mutex mutex_;
  std::optional<ServiceUnit> installed_;  // guarded by mutex_
  int readyCalls_ = 0;                    // guarded by mutex_
  int stoppingCalls_ = 0;                 // guarded by mutex_
  bool startedByManager_ = false;
  bool failInstall_ = false;
};

}  // namespace vpas::platform
