// `TVPACS`: the state of one console connection and the dispatch of its calls through the contract table.
//
// Design note. Every call is checked from its contract row before any method
// runs: a name not in the table is refused, a connection that has not logged
// on may call only the four rows marked for that, the level TranslatePW gave
// the connection must pass the row's permission, and the arguments must match
// the row's kinds. A method without a handler in this version answers "not
// implemented". Methods whose row says so run on the host loop; the others on
// the connection's own thread. A method answers its described default for
// bad positions, missing rows and failed writes; one that throws
// MethodFailure (or anything else) becomes a JSON-RPC error with the message.
// A dataset provider's name passes the same logon and permission checks and
// its rows stream through the call's DatasetWriter from a reader connection.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "server/remote/connection_handler.h"
#include "server/remote/remote_services.h"
#include "shared/contract/contract.h"
#include "shared/money.h"

namespace vpas::remote {

class TVPACS;

// A failure status that a method reports to its caller (the described cases
// where a console sees an error rather than a default).
class MethodFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One call in progress: its arguments (checked against the row), which in/out
// methods change in place, and what the method may use.
class CallContext {
 public:
  CallContext(TVPACS& connection, RemoteServices& services, const contract::Method& method, nlohmann::json args,
              DatasetWriter& dataset)
      : connection(connection), services(services), method(method), dataset(dataset), args_(std::move(args)) {}

  // Argument i (0-based, in table order) as its kind; the kinds were checked before the method ran.
  std::int32_t Int(std::size_t i) const { return args_.at(i).get<std::int32_t>(); }
  std::int64_t Int64(std::size_t i) const { return args_.at(i).get<std::int64_t>(); }
  bool Bool(std::size_t i) const { return args_.at(i).get<bool>(); }
  std::string Text(std::size_t i) const { return args_.at(i).get<std::string>(); }
  double Real(std::size_t i) const { return args_.at(i).get<double>(); }
  Money Cy(std::size_t i) const { return Money::FromUnits(args_.at(i).get<std::int64_t>()); }
  // Sets in/out argument i to what goes back to the caller.
  void Set(std::size_t i, nlohmann::json value) { args_.at(i) = std::move(value); }
  const nlohmann::json& Arguments() const { return args_; }

  TVPACS& connection;
  RemoteServices& services;
  const contract::Method& method;
  DatasetWriter& dataset;

 private:
  nlohmann::json args_;
};

// A method's body: the value under "return" (nullopt for methods without a
// result); in/out values go through CallContext::Set.
using MethodHandler = std::optional<nlohmann::json> (*)(CallContext& call);

struct MethodEntry {
  std::string_view name;
  MethodHandler handler;
};

// The handler of a contract row; nullptr when this version has none.
MethodHandler FindHandler(std::string_view name);

class TVPACS final : public ConnectionHandler {
 public:
  // services outlives the connection.
  TVPACS(RemoteServices& services, PeerInfo peer);

  CallResult Call(const std::string& method, const nlohmann::json& params, DatasetWriter& dataset) override;

  // The level TranslatePW gave this connection; contract::kNoLevel before.
  std::int32_t Level() const { return level_; }
  void SetLevel(std::int32_t level) { level_ = level; }
  const PeerInfo& Peer() const { return peer_; }
  // This connection's position in the server's event feed: it sees the events
  // recorded after it connected, each once, whatever other consoles read.
  std::uint64_t& EventPosition() { return eventPosition_; }

  // What FilterSearchKeyword left for this connection's dqrySearch.
  struct SearchFilter {
    std::int32_t prnId = -1;
    std::int32_t prnGroupId = -1;
    std::string searchText;
  };
  // The filters this connection's event and search datasets use when they
  // are opened without their parameters; nullopt when closed. Explicit
  // parameters always win, and other connections never see these.
  std::optional<std::int32_t>& ViewEventsFilter() { return viewEventsType_; }
  std::optional<SearchFilter>& SearchKeywordFilter() { return searchFilter_; }

 private:
  // A dataset provider opened by name: checked like a method, then streamed
  // through `writer` in bounded chunks.
  CallResult OpenDataset(const contract::Dataset& dataset, const nlohmann::json& params, DatasetWriter& writer);
  // The refusal of a call that needs a logon with `permission` this connection lacks; nullopt when it may run.
  std::optional<CallResult> Refusal(const std::string& name, std::uint16_t permission) const;

  RemoteServices& services_;
  const PeerInfo peer_;
  std::int32_t level_ = contract::kNoLevel;
  std::uint64_t eventPosition_ = 0;
  std::optional<std::int32_t> viewEventsType_;
  std::optional<SearchFilter> searchFilter_;
};

}  // namespace vpas::remote
