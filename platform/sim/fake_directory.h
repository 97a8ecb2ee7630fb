// A directory whose answers a test sets.
#pragma once

#include <map>
#include <mutex>

#include "platform/directory.h"

namespace vpas::platform {

// All answers and settings go through mutex_, so a test may change them while other threads are
// asking.
class FakeDirectory final : public Directory {
 public:
  std::string ComputerName() override {
    std::lock_guard lock(mutex_);
    return computer_;
  }
  std::string AccountDomain() override {
    std::lock_guard lock(mutex_);
    return domain_;
  }
  std::string DomainController() override {
    std::lock_guard lock(mutex_);
    return controller_;
  }
  // Fails only while SetFailing(true) is on. An unknown user is not a failure: it returns true
  // with out reset to a default DirectoryUser, so no earlier contents of out survive.
  bool UserInfo(const std::string& userName, DirectoryUser& out) override {
    std::lock_guard lock(mutex_);
    if (fail_) return false;
    auto it = users_.find(userName);
    out = it == users_.end() ? DirectoryUser{} : it->second;
    return true;
  }

  // Passing only a domain also clears any controller set earlier, because the controller defaults
  // to empty.
  void SetDomain(std::string domain, std::string controller = {}) {
    std::lock_guard lock(mutex_);
    domain_ = std::move(domain);
    controller_ = std::move(controller);
  }
  void SetComputerName(std::string name) {
    std::lock_guard lock(mutex_);
    computer_ = std::move(name);
  }
  void AddUser(const std::string& name, DirectoryUser user) {
    std::lock_guard lock(mutex_);
    users_[name] = std::move(user);
  }
  void SetFailing(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }

 private:
  std::mutex mutex_;
  // A fresh fake answers ComputerName with this name, while the domain and controller start empty.
  std::string computer_ = "PRINTSRV";           // guarded by mutex_
  std::string domain_;                          // guarded by mutex_
  std::string controller_;                      // guarded by mutex_
  std::map<std::string, DirectoryUser> users_;  // guarded by mutex_
  bool fail_ = false;                           // guarded by mutex_
};

}  // namespace vpas::platform
