// A launcher that records what would have been started.
#pragma once

#include <mutex>

#include "platform/process_launcher.h"

namespace vpas::platform {

class RecordingLauncher final : public ProcessLauncher {
 public:
  struct Launched {
    std::vector<std::string> argv;
    std::string stdinText;
  };

  bool Launch(const std::vector<std::string>& argv, const std::string& stdinText, std::string& error) override {
    std::lock_guard lock(mutex_);
    if (fail_) {
      error = "start refused";
      return false;
    }
    launched_.push_back({argv, stdinText});
    return true;
  }
  std::vector<Launched> Calls() {
    std::lock_guard lock(mutex_);
    return launched_;
  }
  void SetFailing(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }

 private:
  std::mutex mutex_;
  std::vector<Launched> launched_;  // guarded by mutex_
  bool fail_ = false;               // guarded by mutex_
};

}  // namespace vpas::platform
