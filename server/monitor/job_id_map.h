// Small maps and sets keyed by job id that a session keeps for every queued job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vpas::monitor {

// A hash map from job id to a small value, kept in one array (open addressing,
// linear probing, entries shifted back on erase so no tombstones build up). A
// node-based map spends a heap block and a bucket on each entry, several
// times the entry itself, and a session keeps a few such tables for each of
// up to 1,024 queued jobs. Id 0 is stored beside the array, as the array uses
// it for an empty place. A set is a map to Empty.
template <typename Value>
class JobIdMap {
 public:
  size_t size() const { return size_ + (zero_ ? 1 : 0); }
  bool empty() const { return size() == 0; }
  bool contains(uint32_t id) const { return find(id) != nullptr; }

  const Value* find(uint32_t id) const {
    if (id == 0) return zero_ ? &*zero_ : nullptr;
    if (entries_.empty()) return nullptr;
    for (size_t place = Home(id);; place = Next(place)) {
      const Entry& entry = entries_[place];
      if (entry.id == id) return &entry.value;
      if (entry.id == 0) return nullptr;
    }
  }
  Value* find(uint32_t id) { return const_cast<Value*>(std::as_const(*this).find(id)); }

  // Adds the entry unless the id has one; true when added.
  bool insert(uint32_t id, Value value = Value{}) {
    if (id == 0) {
      if (zero_) return false;
      zero_ = std::move(value);
      return true;
    }
    if ((size_ + 1) * 4 > entries_.size() * 3) Grow();
    size_t place = Home(id);
    while (entries_[place].id != 0) {
      if (entries_[place].id == id) return false;
      place = Next(place);
    }
    entries_[place] = Entry{id, std::move(value)};
    ++size_;
    return true;
  }
  // Adds the entry or replaces its value.
  void assign(uint32_t id, Value value) {
    if (Value* known = find(id)) {
      *known = std::move(value);
    } else {
      insert(id, std::move(value));
    }
  }

  // True when the id had an entry.
  bool erase(uint32_t id) {
    if (id == 0) {
      const bool had = zero_.has_value();
      zero_.reset();
      return had;
    }
    if (entries_.empty()) return false;
    size_t hole = Home(id);
    while (entries_[hole].id != id) {
      if (entries_[hole].id == 0) return false;
      hole = Next(hole);
    }
    // Later entries of the same run move into the hole unless that would put
    // them before their home place, where a lookup would no longer find them.
    for (size_t place = Next(hole); entries_[place].id != 0; place = Next(place)) {
      const size_t home = Home(entries_[place].id);
      const bool stays = hole <= place ? (hole < home && home <= place) : (hole < home || home <= place);
      if (stays) continue;
      entries_[hole] = std::move(entries_[place]);
      hole = place;
    }
    entries_[hole] = Entry{};
    --size_;
    return true;
  }

  // Forgets every entry; the array is kept for the entries to come.
  void clear() {
    for (Entry& entry : entries_) entry = Entry{};
    size_ = 0;
    zero_.reset();
  }

  // Calls fn(id, value) for every entry, in no particular order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    if (zero_) fn(uint32_t{0}, *zero_);
    for (const Entry& entry : entries_) {
      if (entry.id != 0) fn(entry.id, entry.value);
    }
  }

 private:
  struct Entry {
    uint32_t id = 0;
    [[no_unique_address]] Value value{};
  };

  // Job ids mostly count up by one; the multiplication spreads runs of them.
  size_t Home(uint32_t id) const { return (static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull >> 32) & (entries_.size() - 1); }
  size_t Next(size_t place) const { return (place + 1) & (entries_.size() - 1); }

  void Grow() {
    std::vector<Entry> old = std::exchange(entries_, std::vector<Entry>(entries_.empty() ? 16 : entries_.size() * 2));
    size_ = 0;
    for (Entry& entry : old) {
      if (entry.id != 0) insert(entry.id, std::move(entry.value));
    }
  }

  std::vector<Entry> entries_;  // empty, or a power of two long and at most three quarters full
  size_t size_ = 0;             // entries in entries_
  std::optional<Value> zero_;   // the entry of id 0
};

struct Empty {};
using JobIdSet = JobIdMap<Empty>;

}  // namespace vpas::monitor
