// Slows down password guessing: each wrong password from a peer doubles the wait before its next attempt.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace vpas::remote {

// Thread-safe; shared by every connection. Peers are told apart by address
// ("unix" for the local socket), so a guesser gains nothing by reconnecting.
class LogonThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // The first wrong password costs `first`; each further one doubles it, up to `limit`.
  explicit LogonThrottle(std::chrono::milliseconds first = std::chrono::milliseconds(500),
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

  // How long the peer must still wait before its password is checked (zero when it may go on).
  std::chrono::milliseconds WaitBefore(const std::string& peer, Clock::time_point now) const;
  // A wrong password: the peer's next attempt waits longer. Returns the count of wrong passwords in a row.
  int Failed(const std::string& peer, Clock::time_point now);
  // A right password forgives the peer.
  void Succeeded(const std::string& peer);

 private:
  struct Record {
    int failures = 0;
    Clock::time_point notBefore;
  };
  const std::chrono::milliseconds first_;
  const std::chrono::milliseconds limit_;
  mutable std::mutex mutex_;
  std::map<std::string, Record> peers_;  // guarded by mutex_
};

}  // namespace vpas::remote
