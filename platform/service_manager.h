// The service manager: whether the server is registered as a service, and telling it how the server fares.
#pragma once

#include <string>

namespace vpas::platform {

// What a registration runs.
struct ServiceUnit {
  std::string executable;   // absolute path of the server program
  std::string dataDir;      // absolute data directory
  std::string runDir;       // absolute run directory
  std::string description;  // shown by the service manager
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // True when the server's service is registered.
  virtual bool IsInstalled() = 0;
  // Registers the service (replacing an earlier registration); false with `error` set on failure.
  virtual bool Install(const ServiceUnit& unit, std::string& error) = 0;
  // Removes the registration; true when there was none. False with `error` set on failure.
  virtual bool Uninstall(std::string& error) = 0;
  // True when the service manager started this process.
  virtual bool StartedByServiceManager() = 0;
  // Start-up finished / shutdown began; no-ops outside the service manager.
  virtual void NotifyReady() = 0;
  virtual void NotifyStopping() = 0;
};

}  // namespace vpas::platform
