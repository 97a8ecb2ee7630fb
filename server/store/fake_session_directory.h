// A session list for tests of the data module: it answers from what a test sets and keeps the prices it was given.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/store/data_module.h"

namespace vpas::store {

class FakeSessionDirectory final : public SessionDirectory {
 public:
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
  std::string SessionNameOf(int printerId) override {
    std::lock_guard lock(mutex_);
    auto it = names_.find(printerId);
    return it == names_.end() ? std::string() : it->second;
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
  std::vector<PriceTable> ReloadedPrices() {
    std::lock_guard lock(mutex_);
    return prices_;
  }

 private:
  std::mutex mutex_;
  std::map<int, std::string> names_;        // guarded by mutex_
  std::vector<std::pair<int, int>> priced_;  // guarded by mutex_
  std::vector<PriceTable> prices_;          // guarded by mutex_
};

}  // namespace vpas::store
