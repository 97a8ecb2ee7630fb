// The console event feed: the newest events with their texts, read by each console from its own position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "shared/records.h"

namespace vpas::store {

// Thread-safe. Positions count every event ever appended, so a reader's
// position stays valid while older entries are dropped.
class EventFeed {
 public:
  // The feed keeps the newest kFeedCapacity entries; a reader that fell
  // further behind resumes at the oldest one kept.
  static constexpr std::size_t kFeedCapacity = 1000;

  void Append(FeedEvent event, int code, int printerId);
  // The oldest entry the feed's own reader has not seen; false when there is none.
  bool NextEvent(FeedEvent& out);
  // The position just past the newest entry: a reader starting there sees only later events.
  std::uint64_t FeedEnd() const;
  // The oldest entry at or after `position`, which then points past it; false
  // when there is none. A position older than the oldest kept entry resumes there.
  bool NextEventAt(std::uint64_t& position, FeedEvent& out) const;
  // The last event appended: its code and printer identifier, and its entry.
  std::optional<std::pair<int, int>> LastEventCodeAndPrinter() const;
  std::optional<FeedEvent> LastEvent() const;

 private:
  bool NextEventLocked(std::uint64_t& position, FeedEvent& out) const;  // with mutex_ held

  mutable std::mutex mutex_;
  std::deque<FeedEvent> entries_;                // guarded by mutex_
  std::uint64_t first_ = 0;                      // guarded by mutex_; the position of entries_.front()
  std::uint64_t cursor_ = 0;                     // guarded by mutex_; NextEvent's position
  std::optional<FeedEvent> last_;                // guarded by mutex_
  std::optional<std::pair<int, int>> lastCode_;  // guarded by mutex_
};

}  // namespace vpas::store
