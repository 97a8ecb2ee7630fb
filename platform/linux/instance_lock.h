// The single-instance lock: an flock held on a named file in the run directory for the process's life.
#pragma once

#include <memory>
#include <string>

namespace vpas::platform {

class InstanceLock {
 public:
  enum class Result { kAcquired, kHeldElsewhere, kFailed };

  // Takes the lock on dir/name, creating the file. kHeldElsewhere when another
  // process holds it; kFailed (with `error`) when the file cannot be opened.
  static Result TryAcquire(const std::string& dir, const std::string& name,
                           std::unique_ptr<InstanceLock>& out, std::string& error);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace vpas::platform
