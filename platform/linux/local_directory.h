// Account look-ups answered by this machine's own account database (passwd and host name).
#pragma once

#include "platform/directory.h"

namespace vpas::platform {

// A machine outside any directory service: its "domain" is its own host name,
// as for a local account elsewhere, and there is no domain controller.
class LocalDirectory final : public Directory {
 public:
  // Upper-case short host name; empty when it cannot be read.
  std::string ComputerName() override;
  // The computer name, as for a local account.
  std::string AccountDomain() override { return ComputerName(); }
  std::string DomainController() override { return {}; }
  // Full name = the first GECOS field, description = the remaining GECOS fields joined by ",".
  bool UserInfo(const std::string& userName, DirectoryUser& out) override;
};

}  // namespace vpas::platform
