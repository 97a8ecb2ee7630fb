// The server's flags and options: changed on the host loop, read by printer sessions and console connections.
#pragma once

#include <atomic>
#include <mutex>

#include "server/store/ini_file.h"

namespace vpas::host {

class ServerState {
 public:
  std::atomic<bool> Closing{false};
  std::atomic<bool> DisconnectAll{false};
  std::atomic<bool> ClientUpdatePending{false};
  std::atomic<bool> Reinitialising{false};

  // A copy: sessions read the options while a console may change them.
  store::ServerOptions Options() const {
    std::lock_guard lock(mutex_);
    return options_;
  }
  void SetOptions(const store::ServerOptions& options) {
    std::lock_guard lock(mutex_);
    options_ = options;
  }

 private:
  mutable std::mutex mutex_;
  store::ServerOptions options_;  // guarded by mutex_
};

}  // namespace vpas::host
