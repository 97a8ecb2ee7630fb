// A directory watcher that tests script: files and their times, changes pushed by hand, failing opens and waits.
//
// Design note. The fake keeps one record per directory path: its files (name and
// last-write time, nullopt = unreadable), a queue of scripted wait results and
// the history of opens and waits. A Wait with a time-out returns the next
// scripted result at once, or kTimedOut at once when none is queued, so a
// watcher under test runs through its time-outs without real time passing; a
// Wait without time-out blocks until something is pushed or Wake is called.
// `WaitUntilBlocked` tells a test that the watcher has consumed everything and
// sits in a wait without time-out: the quiet point at which to look at state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dir_watch.h"
#include "shared/text.h"

namespace vpas::platform {

class FakeDirectoryWatcher final : public DirectoryWatcher {
 public:
  using Time = std::chrono::system_clock::time_point;

  // ---- scripting ---------------------------------------------------------

  // A file in the listing; lastWrite nullopt makes its time unreadable.
  void AddFile(const std::string& dir, const std::string& name, std::optional<Time> lastWrite) {
    std::lock_guard lock(mutex_);
    dirs_[dir].files[name] = lastWrite;
  }
  void RemoveFile(const std::string& dir, const std::string& name) {
    std::lock_guard lock(mutex_);
    dirs_[dir].files.erase(name);
  }
  // The next `count` opens of any directory fail.
  void FailOpens(int count) {
    std::lock_guard lock(mutex_);
    failOpens_ = count;
  }
  // Listing the directory fails from now on (or works again).
  void FailListing(const std::string& dir, bool fail) {
    std::lock_guard lock(mutex_);
    dirs_[dir].listingFails = fail;
  }
  // One read that gives these changes.
  void PushChanges(const std::string& dir, std::vector<DirChange> changes) {
    Push(dir, {DirectoryWatch::WaitResult::kChanges, std::move(changes)});
  }
  // The next wait on the directory reports a broken watch.
  void PushFailure(const std::string& dir) { Push(dir, {DirectoryWatch::WaitResult::kFailed, {}}); }

  // ---- observing ---------------------------------------------------------

  int OpenCount(const std::string& dir) {
    std::lock_guard lock(mutex_);
    return dirs_[dir].opens;
  }
  // The time-out of every wait so far, in order; nullopt = without time-out.
  std::vector<std::optional<std::chrono::milliseconds>> WaitTimeouts(const std::string& dir) {
    std::lock_guard lock(mutex_);
    return dirs_[dir].waitTimeouts;
  }
  // Waits (bounded by `limit`) until a watch of the directory blocks without
  // time-out with nothing queued and no wake pending.
  bool WaitUntilBlocked(const std::string& dir, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return IsBlocked(dirs_[dir]); });
  }
  bool Blocked(const std::string& dir) {
    std::lock_guard lock(mutex_);
    return IsBlocked(dirs_[dir]);
  }

  // ---- DirectoryWatcher ----------------------------------------------------

  std::unique_ptr<DirectoryWatch> Open(const std::string& dir, std::string& error) override {
    std::lock_guard lock(mutex_);
    ++dirs_[dir].opens;
    if (failOpens_ > 0) {
      --failOpens_;
      error = "cannot watch " + dir + ": scripted failure";
      return nullptr;
    }
    return std::make_unique<Watch>(*this, dir);
  }
  bool ListSpoolFiles(const std::string& dir, std::vector<std::string>& names) override {
    std::lock_guard lock(mutex_);
    names.clear();
    const Dir& d = dirs_[dir];
    if (d.listingFails) return false;
    for (const auto& [name, time] : d.files) {
      if (EndsWithIgnoreCase(name, ".spl")) names.push_back(name);
    }
    return true;
  }
  std::optional<Time> LastWriteTime(const std::string& dir, const std::string& name) override {
    std::lock_guard lock(mutex_);
    const Dir& d = dirs_[dir];
    auto it = d.files.find(name);
    return it == d.files.end() ? std::nullopt : it->second;
  }

 private:
  struct Item {
    DirectoryWatch::WaitResult result;
    std::vector<DirChange> changes;
  };
  struct Dir {
    std::map<std::string, std::optional<Time>> files;
    std::deque<Item> queue;
    std::vector<std::optional<std::chrono::milliseconds>> waitTimeouts;
    int opens = 0;
    int blockedWaits = 0;  // waits without time-out in progress
    int pendingWakes = 0;  // open watches with a wake not yet taken
    bool listingFails = false;
  };

  class Watch final : public DirectoryWatch {
   public:
    Watch(FakeDirectoryWatcher& owner, std::string dir) : owner_(owner), dir_(std::move(dir)) {}
    ~Watch() override {
      std::lock_guard lock(owner_.mutex_);
      if (woken_) --owner_.dirs_[dir_].pendingWakes;
    }

    WaitResult Wait(std::optional<std::chrono::milliseconds> timeout, std::vector<DirChange>& out) override {
      out.clear();
      std::unique_lock lock(owner_.mutex_);
      Dir& d = owner_.dirs_[dir_];
      d.waitTimeouts.push_back(timeout);
      if (!timeout) {
        ++d.blockedWaits;
        owner_.changed_.notify_all();
        owner_.changed_.wait(lock, [&] { return woken_ || !d.queue.empty(); });
        --d.blockedWaits;
      }
      if (woken_) {
        woken_ = false;
        --d.pendingWakes;
        return WaitResult::kWoken;
      }
      if (d.queue.empty()) return WaitResult::kTimedOut;
      Item item = std::move(d.queue.front());
      d.queue.pop_front();
      out = std::move(item.changes);
      return item.result;
    }

    void Wake() override {
      std::lock_guard lock(owner_.mutex_);
      if (!woken_) ++owner_.dirs_[dir_].pendingWakes;
      woken_ = true;
      owner_.changed_.notify_all();
    }

   private:
    FakeDirectoryWatcher& owner_;
    const std::string dir_;
    bool woken_ = false;  // guarded by owner_.mutex_
  };

  void Push(const std::string& dir, Item item) {
    std::lock_guard lock(mutex_);
    dirs_[dir].queue.push_back(std::move(item));
    changed_.notify_all();
  }
  static bool IsBlocked(const Dir& d) { return d.blockedWaits > 0 && d.queue.empty() && d.pendingWakes == 0; }

  std::mutex mutex_;
  std::condition_variable changed_;  // any change of the records below
  std::map<std::string, Dir> dirs_;  // guarded by mutex_
  int failOpens_ = 0;                // guarded by mutex_
};

}  // namespace vpas::platform
