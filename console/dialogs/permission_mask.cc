// Reading the stored permission mask.
#include "console/dialogs/permission_mask.h"

#include <charconv>

#include "console/connection/server_calls.h"

namespace vpas::console {

std::optional<int> ParseMask(std::string_view text) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // a trailing remainder ("12ab") is as wrong as no digits at all
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::string LoadMaskText(ServerCalls& server) {
  return server.Text("LoadRegKeyStrPW", nlohmann::json::array({kProductKey, kPermValue}));
}

}  // namespace vpas::console
