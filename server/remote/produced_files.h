// The files the remote methods produced for consoles to fetch: saved job copies and their pictures.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

namespace vpas::remote {

// Thread-safe. Paths are kept as given (the callers pass canonical ones); the
// oldest names are forgotten beyond kLimit, so a long-running server keeps a
// bounded list.
class ProducedFiles {
 public:
  static constexpr std::size_t kLimit = 4096;

  void Add(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (!paths_.insert(path).second) return;
    order_.push_back(path);
    if (order_.size() > kLimit) {
      paths_.erase(order_.front());
      order_.pop_front();
    }
  }
  bool Contains(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return paths_.count(path) != 0;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> paths_;
  std::deque<std::string> order_;
};

}  // namespace vpas::remote
