// The bounded event feed and its readers' positions.
#include "server/store/event_feed.h"

namespace vpas::store {

// The oldest entry is dropped and first_ advances once the deque exceeds kFeedCapacity, so
// positions keep counting every event ever appended. After 1001 appends, first_ is 1 and FeedEnd()
// is 1001. The event is copied into the deque before it is moved into last_, so both hold it.
void EventFeed::Append(FeedEvent event, int code, int printerId) {
  std::lock_guard lock(mutex_);
  entries_.push_back(event);
  if (entries_.size() > kFeedCapacity) {
    entries_.pop_front();
    ++first_;
  }
  last_ = std::move(event);
  lastCode_ = std::make_pair(code, printerId);
}

bool EventFeed::NextEvent(FeedEvent& out) {
  std::lock_guard lock(mutex_);
  return NextEventLocked(cursor_, out);
}

std::uint64_t EventFeed::FeedEnd() const {
  std::lock_guard lock(mutex_);
  return first_ + entries_.size();
}

bool EventFeed::NextEventAt(std::uint64_t& position, FeedEvent& out) const {
  std::lock_guard lock(mutex_);
  return NextEventLocked(position, out);
}

// A position older than first_ is raised to it, so a reader that fell behind skips the dropped
// entries. For example, position 3 with first_ 10 returns entry 10 and leaves position at 11.
bool EventFeed::NextEventLocked(std::uint64_t& position, FeedEvent& out) const {
  if (position < first_) position = first_;
  if (position >= first_ + entries_.size()) return false;
  out = entries_[position - first_];
  ++position;
  return true;
}

std::optional<std::pair<int, int>> EventFeed::LastEventCodeAndPrinter() const {
  std::lock_guard lock(mutex_);
  return lastCode_;
}

std::optional<FeedEvent> EventFeed::LastEvent() const {
  std::lock_guard lock(mutex_);
  return last_;
}

}  // namespace vpas::store
