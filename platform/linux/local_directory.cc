// Account look-ups from the local passwd database and host name.
#include "platform/linux/local_directory.h"

#include "shared/text.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace vpas::platform {

std::string LocalDirectory::ComputerName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  std::string host(name);
  return ToUpperAscii(host.substr(0, host.find('.')));
}

bool LocalDirectory::UserInfo(const std::string& userName, DirectoryUser& out) {
  out = {};
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = getpwnam_r(userName.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0) return false;
  if (found == nullptr || found->pw_gecos == nullptr) return true;
  std::string gecos(found->pw_gecos);
  auto comma = gecos.find(',');
  out.fullName = gecos.substr(0, comma);
  if (comma != std::string::npos) {
    std::string rest = gecos.substr(comma + 1);
    // trailing empty GECOS fields ("Ann Lee,,,") carry nothing worth showing
    while (!rest.empty() && rest.back() == ',') rest.pop_back();
    out.description = rest;
  }
  return true;
}

}  // namespace vpas::platform
