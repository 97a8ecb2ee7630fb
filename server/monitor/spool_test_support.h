// What the spool dispatcher and watcher tests share: session slot markers and watcher detachments kept in memory.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/monitor/spool_dispatch.h"

namespace vpas::monitor::testing {

// Slot markers by (session, slot); a slot never written reads empty, as a slot
// whose session emptied it before registering the job.
class FakeSlots final : public SpoolSlotAccess {
 public:
  std::string SpoolName(int sessionIndex, int slot) override {
    std::lock_guard lock(mutex_);
    auto it = markers_.find({sessionIndex, slot});
    return it == markers_.end() ? std::string() : it->second;
  }
  void SetSpoolName(int sessionIndex, int slot, const std::string& marker) override {
    std::lock_guard lock(mutex_);
    markers_[{sessionIndex, slot}] = marker;
  }
  void DetachWatcher(int watcherIndex) override {
    std::lock_guard lock(mutex_);
    detached_.push_back(watcherIndex);
  }
  std::vector<int> Detached() {
    std::lock_guard lock(mutex_);
    return detached_;
  }
  // The job id the shadow file of `fileName` names, for every session.
  void SetShadow(const std::string& fileName, uint32_t jobId) {
    std::lock_guard lock(mutex_);
    shadows_[fileName] = jobId;
  }
  std::optional<uint32_t> ShadowJobId(int, const std::string& fileName) override {
    std::lock_guard lock(mutex_);
    auto it = shadows_.find(fileName);
    return it == shadows_.end() ? std::nullopt : std::optional<uint32_t>(it->second);
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<int, int>, std::string> markers_;  // guarded by mutex_
  std::vector<int> detached_;                           // guarded by mutex_
  std::map<std::string, uint32_t> shadows_;             // guarded by mutex_
};

}  // namespace vpas::monitor::testing
