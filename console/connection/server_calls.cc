// Typed return values of server calls.
#include "console/connection/server_calls.h"

#include "shared/client/vpacs_client.h"

namespace vpas::console {

namespace {

// This always throws, using the transport error code, so a wrongly typed answer reaches the catch
// handlers the same way a failed call does.
[[noreturn]] void WrongKind(const std::string& method, const char* expected) {
  throw ServerCallError(client::kTransportError, method + " answered something that is not " + expected);
}

}  // namespace

// A missing "return" member comes back from Return as null, which fails the boolean check and
// throws instead of yielding false.
bool ServerCalls::Bool(const std::string& method, const nlohmann::json& params) {
  const nlohmann::json value = Return(method, params);
  if (!value.is_boolean()) WrongKind(method, "a boolean");
  return value.get<bool>();
}

int ServerCalls::Int(const std::string& method, const nlohmann::json& params) {
  const nlohmann::json value = Return(method, params);
  // This check refuses floating-point and string answers, so 3.0 or "3" is treated as a failed
  // call.
  if (!value.is_number_integer()) WrongKind(method, "an integer");
  return value.get<int>();
}

std::string ServerCalls::Text(const std::string& method, const nlohmann::json& params) {
  const nlohmann::json value = Return(method, params);
  if (!value.is_string()) WrongKind(method, "a text");
  return value.get<std::string>();
}

}  // namespace vpas::console
