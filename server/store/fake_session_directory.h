// A session list for tests of the data module: it records the sessions added and answers from what a test sets.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/store/data_module.h"

namespace vpas::store {

class FakeSessionDirectory final : public SessionDirectory {
 public:
  struct AddedSession {
    std::string name;
    bool monitoring = false;
    bool operator==(const AddedSession&) const = default;
  };

  void ReloadSessionPrices(const std::function<PriceTable(int printerId, int printerGroupId)>& fn) override {
    std::vector<std::pair<int, int>> sessions;
    {
      std::lock_guard lock(mutex_);
      sessions = priced_;
    }
    // fn reads the database; calling it without our lock keeps the fake free of lock-order questions
    std::vector<PriceTable> tables;
    for (const auto& [printerId, groupId] : sessions) tables.push_back(fn(printerId, groupId));
    std::lock_guard lock(mutex_);
    prices_ = std::move(tables);
  }
  bool IsWatched(const std::string& printerName) override {
    std::lock_guard lock(mutex_);
    if (watched_.count(printerName) != 0) return true;
    for (const auto& session : added_) {
      if (session.name == printerName) return true;
    }
    return false;
  }
  std::string SessionNameOf(int printerId) override {
    std::lock_guard lock(mutex_);
    auto it = names_.find(printerId);
    return it == names_.end() ? std::string() : it->second;
  }
  bool AddPrinterSession(const std::string& printerName, bool monitoring) override {
    std::lock_guard lock(mutex_);
    if (failAdd_) return false;
    added_.push_back({printerName, monitoring});
    return true;
  }

  // A queue that counts as watched although no session was added here.
  void Watch(const std::string& printerName) {
    std::lock_guard lock(mutex_);
    watched_.insert(printerName);
  }
  void SetSessionName(int printerId, std::string name) {
    std::lock_guard lock(mutex_);
    names_[printerId] = std::move(name);
  }
  // The sessions ReloadSessionPrices visits, as (PrinterID, PrinterGroupID).
  void SetPricedSessions(std::vector<std::pair<int, int>> sessions) {
    std::lock_guard lock(mutex_);
    priced_ = std::move(sessions);
  }
  void SetAddFails(bool fail) {
    std::lock_guard lock(mutex_);
    failAdd_ = fail;
  }
  std::vector<AddedSession> Added() {
    std::lock_guard lock(mutex_);
    return added_;
  }
  std::vector<PriceTable> ReloadedPrices() {
    std::lock_guard lock(mutex_);
    return prices_;
  }

 private:
  std::mutex mutex_;
  std::vector<AddedSession> added_;         // guarded by mutex_
  std::set<std::string> watched_;           // guarded by mutex_
  std::map<int, std::string> names_;        // guarded by mutex_
  std::vector<std::pair<int, int>> priced_;  // guarded by mutex_
  std::vector<PriceTable> prices_;          // guarded by mutex_
  bool failAdd_ = false;                    // guarded by mutex_
};

}  // namespace vpas::store
