// Account look-ups: the server's own domain, a domain controller, and the directory data of a user.
#pragma once

#include <string>

namespace vpas::platform {

struct DirectoryUser {
  std::string fullName;
  std::string description;
};

// Thread-safe. Failures give the empty results named below, never an exception.
class Directory {
 public:
  virtual ~Directory() = default;
  // This machine's computer name in upper case, without domain; empty when unknown.
  virtual std::string ComputerName() = 0;
  // Domain of the account the server runs under; empty when unknown.
  virtual std::string AccountDomain() = 0;
  // Name of a domain controller; empty when there is none.
  virtual std::string DomainController() = 0;
  // False when the look-up itself failed; a user that is not found gives true and empty fields.
  virtual bool UserInfo(const std::string& userName, DirectoryUser& out) = 0;
};

}  // namespace vpas::platform
