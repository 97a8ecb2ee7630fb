// The growing wait between wrong passwords of one peer.
#include "server/remote/logon_throttle.h"

#include <algorithm>

namespace vpas::remote {

namespace {
// Peers remembered at most; the oldest record goes first, so a flood of
// addresses cannot grow the table without bound.
constexpr std::size_t kMaxPeers = 4096;
}  // namespace

LogonThrottle::LogonThrottle(std::chrono::milliseconds first, std::chrono::milliseconds limit)
    : first_(first), limit_(limit) {}

std::chrono::milliseconds LogonThrottle::WaitBefore(const std::string& peer, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  if (it == peers_.end() || it->second.notBefore <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(it->second.notBefore - now);
}

int LogonThrottle::Failed(const std::string& peer, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (peers_.size() >= kMaxPeers && peers_.count(peer) == 0) {
    auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
      return a.second.notBefore < b.second.notBefore;
    });
    peers_.erase(oldest);
  }
  Record& record = peers_[peer];
  ++record.failures;
  std::chrono::milliseconds wait = first_;
  for (int i = 1; i < record.failures && wait < limit_; ++i) wait *= 2;
  record.notBefore = now + std::min(wait, limit_);
  return record.failures;
}

void LogonThrottle::Succeeded(const std::string& peer) {
  std::lock_guard lock(mutex_);
  peers_.erase(peer);
}

}  // namespace vpas::remote
