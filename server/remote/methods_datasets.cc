// The dataset filters a connection keeps for its statistics, search and event datasets.
#include "server/remote/method_handlers.h"

namespace vpas::remote::handlers {

std::span<const MethodEntry> DatasetFilterMethods() { return {}; }

}  // namespace vpas::remote::handlers
