// The service manager on systemd: a unit file vpas.service in a unit directory, sd_notify for state.
#pragma once

#include <string>

#include "platform/service_manager.h"

namespace vpas::platform {

class SystemdServiceManager final : public ServiceManager {
 public:
  static constexpr const char* kUnitName = "vpas.service";
  static constexpr const char* kSystemUnitDir = "/etc/systemd/system";

  // unitDir: where the unit file lives; tests point it at a temporary directory.
  explicit SystemdServiceManager(std::string unitDir) : unitDir_(std::move(unitDir)) {}

  bool IsInstalled() override;
  // Writes the unit atomically; asks systemd to reload only for the system unit directory.
  bool Install(const ServiceUnit& unit, std::string& error) override;
  bool Uninstall(std::string& error) override;
  bool StartedByServiceManager() override;
  void NotifyReady() override;
  void NotifyStopping() override;

  // The unit file text for `unit` (exposed for tests).
  static std::string UnitText(const ServiceUnit& unit);

 private:
  std::string UnitPath() const { return unitDir_ + "/" + kUnitName; }
  void ReloadSystemd();
  std::string unitDir_;
};

}  // namespace vpas::platform
