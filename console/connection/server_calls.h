// The console's view of the server: calls by name that throw when they fail, so windows stay free of transport details.
//
// Design note. A failed call raises ServerCallError and the handler that
// catches it decides (the poll marks the connection lost, a full reload asks
// to restart, a page shows the message): there is no retry layer. The main
// window, the dialogs and their tests all talk to this interface; TdClient is
// the real one, tests script a double.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace vpas::console {

class ServerCallError : public std::runtime_error {
 public:
  ServerCallError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  // The server's error code, or client::kTransportError when no answer came.
  int code() const { return code_; }

 private:
  int code_;
};

class ServerCalls {
 public:
  virtual ~ServerCalls() = default;

  // The call's result object: the return value under "return" and every
  // in/out argument under its name. Throws ServerCallError.
  virtual nlohmann::json Call(const std::string& method, const nlohmann::json& params) = 0;
  // Every row of a dataset provider ("dqryAllUsers"), each an object keyed by
  // field name. Throws ServerCallError.
  virtual std::vector<nlohmann::json> Rows(const std::string& dataset, const nlohmann::json& params) = 0;

  // The return value alone (null when the method returns nothing).
  nlohmann::json Return(const std::string& method, const nlohmann::json& params = nlohmann::json::array()) {
    nlohmann::json result = Call(method, params);
    return result.is_object() && result.contains("return") ? result["return"] : nlohmann::json();
  }
  // Typed forms of Return: a result of another kind is a failed call.
  bool Bool(const std::string& method, const nlohmann::json& params = nlohmann::json::array());
  int Int(const std::string& method, const nlohmann::json& params = nlohmann::json::array());
  std::string Text(const std::string& method, const nlohmann::json& params = nlohmann::json::array());
};

}  // namespace vpas::console
