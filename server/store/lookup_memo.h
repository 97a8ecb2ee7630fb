// Remembered answers of one kind of look-up, for the data module's reads that every job makes on tables only an
// administrator changes (users, groups, computers, printers, printer groups, rules).
//
// The data module forgets every memo whenever its connection writes one of those tables, and keeps an answer only
// when it was read outside any transaction, so a memo never holds what a rollback later takes back. Reads and
// writes of the memo take their own lock, not the database's: a hit never waits for a commit in progress.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace vpas::store {

template <typename Key, typename Value>
class LookupMemo {
 public:
  // A bound on what one kind may hold: past it the memo starts again empty.
  static constexpr std::size_t kMaxEntries = 65536;

  std::optional<Value> Find(const Key& key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  void Keep(const Key& key, Value value) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.insert_or_assign(key, std::move(value));
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<Key, Value> entries_;
};

// A remembered row into out; false for a remembered missing row.
template <typename Record>
bool FromMemo(const std::optional<Record>& known, Record& out) {
  if (!known) return false;
  out = *known;
  return true;
}

// What a memo keeps of a read that found `record` (found) or no row.
template <typename Record>
std::optional<Record> AsMemoAnswer(bool found, const Record& record) {
  return found ? std::optional<Record>(record) : std::nullopt;
}

}  // namespace vpas::store
