// Users, user groups, quota settings, restriction lists, monitors and the domain name.
#include "server/remote/method_handlers.h"

namespace vpas::remote::handlers {

std::span<const MethodEntry> UserMethods() { return {}; }

}  // namespace vpas::remote::handlers
