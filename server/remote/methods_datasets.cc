// The dataset filters a connection keeps for its statistics, search and event datasets.
#include "server/remote/method_handlers.h"

namespace vpas::remote::handlers {
namespace {

// 0 closes the event list's filter; 1 shows every type; 2 to 4 one severity.
std::optional<nlohmann::json> FilterViewEvents(CallContext& call) {
  const std::int32_t value = call.Int(0);
  std::optional<std::int32_t>& filter = call.connection.ViewEventsFilter();
  if (value == 0) {
    filter.reset();
  } else if (value == 1) {
    filter = -1;
  } else if (value >= 2 && value <= 4) {
    filter = value;
  }
  return std::nullopt;
}

// 0 closes the search; 1 searches every printer, 2 the printer group ObjName
// and 3 the printer ObjName, either registered when missing.
std::optional<nlohmann::json> FilterSearchKeyword(CallContext& call) {
  const std::int32_t command = call.Int(0);
  std::optional<TVPACS::SearchFilter>& filter = call.connection.SearchKeywordFilter();
  if (command == 0) {
    filter.reset();
    return std::nullopt;
  }
  if (command < 1 || command > 3) return std::nullopt;
  TVPACS::SearchFilter search;
  search.searchText = call.Text(2);
  if (command == 2) search.prnGroupId = call.services.dLocal.FindOrCreatePrinterGroup(call.Text(1));
  if (command == 3) search.prnId = call.services.dLocal.FindOrCreatePrinter("", call.Text(1));
  filter = std::move(search);
  return std::nullopt;
}

// The console sends its statistics choices; the datasets take theirs as parameters.
std::optional<nlohmann::json> GetStRequest(CallContext&) { return std::nullopt; }

constexpr MethodEntry kMethods[] = {
    {"FilterViewEvents", FilterViewEvents},
    {"FilterSearchKeyword", FilterSearchKeyword},
    {"GetStRequest", GetStRequest},
};

}  // namespace

std::span<const MethodEntry> DatasetFilterMethods() { return kMethods; }

}  // namespace vpas::remote::handlers
