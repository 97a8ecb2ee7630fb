// A scripted stand-in for the server in the console's tests: answers per method, a record of every call, failures on demand.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "console/connection/server_calls.h"

namespace vpas::console::testing {

class ScriptedServer : public ServerCalls {
 public:
  using Handler = std::function<nlohmann::json(const nlohmann::json& params)>;

  // The method answers with {"return": value} from now on.
  void Returns(const std::string& method, nlohmann::json value) {
    handlers_[method] = [value](const nlohmann::json&) { return nlohmann::json{{"return", value}}; };
  }
  // The method answers with whatever the handler makes of the params (a whole result object).
  void Answers(const std::string& method, Handler handler) { handlers_[method] = std::move(handler); }
  void DatasetRows(const std::string& dataset, std::vector<nlohmann::json> rows) { rows_[dataset] = std::move(rows); }
  // Every call from now on fails as a lost connection would.
  void FailAll(bool fail = true) { failAll_ = fail; }
  // That method fails from now on.
  void Fails(const std::string& method) {
    handlers_[method] = [method](const nlohmann::json&) -> nlohmann::json {
      throw ServerCallError(-32000, method + " failed");
    };
  }

  nlohmann::json Call(const std::string& method, const nlohmann::json& params) override {
    calls.push_back(method);
    if (failAll_) throw ServerCallError(-32099, "connection lost");
    auto handler = handlers_.find(method);
    if (handler == handlers_.end()) throw ServerCallError(-32601, "no script for " + method);
    return handler->second(params);
  }
  std::vector<nlohmann::json> Rows(const std::string& dataset, const nlohmann::json&) override {
    calls.push_back(dataset);
    if (failAll_) throw ServerCallError(-32099, "connection lost");
    auto rows = rows_.find(dataset);
    if (rows == rows_.end()) throw ServerCallError(-32601, "no script for " + dataset);
    return rows->second;
  }

  // How often a method was called.
  int Count(const std::string& method) const {
    int n = 0;
    for (const std::string& call : calls) n += call == method ? 1 : 0;
    return n;
  }

  std::vector<std::string> calls;

 private:
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::vector<nlohmann::json>> rows_;
  bool failAll_ = false;
};

}  // namespace vpas::console::testing
