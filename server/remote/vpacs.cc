// The checks every call passes before its method runs, and the run itself.
#include "server/remote/vpacs.h"

#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "server/remote/method_handlers.h"
#include "shared/contract/value_codec.h"

namespace vpas::remote {
namespace {

using HandlerMap = std::unordered_map<std::string_view, MethodHandler>;

// Merges every handler group into one map keyed by method name. emplace keeps the first entry when
// two groups use the same name, so a later duplicate is ignored. The keys are string_views of the
// entries' names, so those names must stay alive as long as the map does. The map itself is a
// function-local static in FindHandler.
HandlerMap BuildHandlers() {
  HandlerMap map;
  for (auto group : {handlers::PrinterMethods(), handlers::PrinterAdministrationMethods(), handlers::DeviceMethods(),
                     handlers::JobFileMethods(), handlers::UserMethods(), handlers::DatasetFilterMethods(),
                     handlers::ConnectionMethods(), handlers::SettingsMethods(),
                     handlers::RuleAndPaperMethods(), handlers::EventAndMaintenanceMethods()}) {
    for (const MethodEntry& entry : group) map.emplace(entry.name, entry.handler);
  }
  return map;
}

// Builds a failed CallResult whose result stays default-constructed, so a caller reads only
// errorCode and errorMessage.
CallResult Error(int code, std::string message) {
  CallResult result;
  result.errorCode = code;
  result.errorMessage = std::move(message);
  return result;
}

// Turns each row of a provider into JSON and hands them to the writer
// kRowsPerChunk at a time, so no answer is ever built whole.
class JsonRowSink final : public store::DatasetSink {
 public:
  // The most rows held before they go to the writer. For example, 1,200 rows leave as two chunks
  // of 500 from Row and a last chunk of 200 from Flush.
  static constexpr std::size_t kRowsPerChunk = 500;

  explicit JsonRowSink(DatasetWriter& writer) : writer_(writer) {}

  // Records each column's kind in order, so Row can choose a conversion by column index. An empty
  // label falls back to the field name. Header must come before Row: without it kinds_ is empty
  // and every row turns into an empty array. The return value is the writer's own verdict.
  bool Header(std::span<const store::DatasetField> fields) override {
    nlohmann::json header = nlohmann::json::array();
    for (const store::DatasetField& field : fields) {
      kinds_.push_back(field.kind);
      header.push_back({{"name", field.name},
                        {"kind", store::DatasetFieldKindName(field.kind)},
                        {"size", field.size},
                        {"label", field.label.empty() ? field.name : field.label}});
    }
    return writer_.Header(std::move(header));
  }
  // Null columns become JSON null whatever their kind, and booleans are sent as integers. A false
  // return tells the provider to stop producing rows.
  bool Row(const store::Statement& row) override {
    nlohmann::json values = nlohmann::json::array();
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
      // The Statement accessors take an int column index, and the header's field order gives that
      // index.
      const int column = static_cast<int>(i);
      if (row.ColumnIsNull(column)) {
        values.push_back(nullptr);
        continue;
      }
      switch (kinds_[i]) {
        case store::DatasetFieldKind::kInteger:
        case store::DatasetFieldKind::kBoolean:
          values.push_back(row.ColumnInt64(column));
          break;
        case store::DatasetFieldKind::kFloat:
          values.push_back(contract::R8ToJson(row.ColumnDouble(column)));
          break;
        case store::DatasetFieldKind::kDateTime:
          values.push_back(contract::DateToJson(row.ColumnDouble(column)));
          break;
        case store::DatasetFieldKind::kString:
          values.push_back(contract::BstrToJson(row.ColumnText(column)));
          break;
      }
    }
    chunk_.push_back(std::move(values));
    // Short-circuit: below the limit this returns true without sending. On the 500th pending row
    // Flush runs, and its result (the writer's acceptance) becomes the row's result.
    return chunk_.size() < kRowsPerChunk || Flush();
  }
  // Sends what is left; false when the writer refused it.
  bool Flush() {
    // With nothing pending there is nothing for the writer to refuse.
    if (chunk_.empty()) return true;
    // std::exchange hands the filled array to the writer and leaves an empty one behind, so the
    // next rows start a fresh chunk even if the writer refused this one.
    return writer_.Rows(std::exchange(chunk_, nlohmann::json::array()));
  }

 private:
  // Borrowed from the caller; it must outlive the sink.
  DatasetWriter& writer_;
  // One kind per header field, in column order; Row loops over exactly this many columns.
  std::vector<store::DatasetFieldKind> kinds_;
  // Rows converted but not yet given to the writer; never more than kRowsPerChunk.
  nlohmann::json chunk_ = nlohmann::json::array();
};

// A parameter as the provider takes it; nullopt (with why) when it is not its kind.
std::optional<store::DatasetValue> DatasetValueOf(contract::Kind kind, const nlohmann::json& value, std::string& why) {
  // A JSON null skips the kind check for every kind and gives a default DatasetValue, so null
  // means "not given" rather than a mismatch.
  if (value.is_null()) return store::DatasetValue{};
  // ValueMatches fills why on a mismatch. The dereferences below rely on this check having passed.
  if (!contract::ValueMatches(kind, value, &why)) return std::nullopt;
  switch (kind) {
    case contract::Kind::kI4:
      // Widened to int64, the integer alternative the provider's value holds.
      return store::DatasetValue{std::int64_t{*contract::I4FromJson(value)}};
    case contract::Kind::kDate:
      return store::DatasetValue{*contract::DateFromJson(value)};
    case contract::Kind::kBstr:
      return store::DatasetValue{*contract::BstrFromJson(value)};
    // Only I4, Date and Bstr kinds can be dataset parameters; any other kind is refused even when
    // the value matched it.
    default:
      why = "no dataset parameter has this kind";
      return std::nullopt;
  }
}

// True for an empty vector too. So a null params, an empty array, or an array of nulls all count
// as none given.
bool NoneGiven(const std::vector<store::DatasetValue>& values) {
  for (const store::DatasetValue& value : values) {
    if (!std::holds_alternative<std::monostate>(value)) return false;
  }
  return true;
}

}  // namespace

MethodHandler FindHandler(std::string_view name) {
  // Built once, on the first lookup; C++ makes this static's initialisation happen exactly once
  // even across threads.
  static const HandlerMap handlers = BuildHandlers();
  auto it = handlers.find(name);
  return it == handlers.end() ? nullptr : it->second;
}

// The event position starts at the feed's end at connect time, so events recorded earlier are
// never delivered to this connection.
TVPACS::TVPACS(RemoteServices& services, PeerInfo peer)
    : services_(services), peer_(std::move(peer)), eventPosition_(services.dLocal.Feed().FeedEnd()) {}

CallResult TVPACS::Call(const std::string& name, const nlohmann::json& params, DatasetWriter& datasetWriter) {
  const contract::Method* method = contract::FindMethod(name);
  // Dataset names are tried only when no method row has the name, so a method wins any clash.
  if (method == nullptr) {
    if (const contract::Dataset* dataset = contract::FindDataset(name))
      return OpenDataset(*dataset, params, datasetWriter);
    return Error(wire::kMethodNotFound, "Unknown method \"" + name + "\"");
  }
  // Rows marked beforeLogon skip both the logon check and the permission check.
  if (!method->beforeLogon) {
    if (auto refused = Refusal(name, method->permission)) return std::move(*refused);
  }
  std::string error;
  // Arguments are checked before the handler lookup. As a result, an unimplemented method called
  // with bad arguments answers invalid params, not "not implemented".
  if (!contract::CheckArguments(*method, params, error)) return Error(wire::kInvalidParams, error);
  MethodHandler handler = FindHandler(method->name);
  if (handler == nullptr) return Error(wire::kNotImplemented, name + " is not implemented by this server yet");

  // CallContext takes the arguments by value, so params is copied. In/out Set calls change only
  // that copy, which MakeResult reads below.
  CallContext call(*this, services_, *method, params, datasetWriter);
  std::optional<nlohmann::json> ret;
  std::string failure;
  // Catching inside the lambda keeps the exception on whichever thread ran the method. The caller
  // learns of a throw only through failure, and of a result only through ret.
  auto run = [&] {
    try {
      ret = handler(call);
    } catch (const std::exception& e) {
      failure = e.what()[0] != '\0' ? e.what() : "the method failed";
    }
  };
  if (method->onHostLoop) {
    // A false return means run never ran, so neither ret nor failure was set.
    if (!services_.runOnHostLoop(run)) return Error(wire::kServerBusy, name + ": the server is stopping");
  } else {
    run();
  }
  if (!failure.empty()) return Error(wire::kInternalError, name + ": " + failure);
  CallResult result;
  // The reply combines the handler's return value with the in/out arguments as the handler left
  // them.
  result.result = contract::MakeResult(*method, std::move(ret), contract::InOutValues(*method, call.Arguments()));
  return result;
}

std::optional<CallResult> TVPACS::Refusal(const std::string& name, std::uint16_t permission) const {
  // Any negative level counts as not logged on. The permission check runs only for a logged-on
  // connection, so a missing logon is reported first.
  if (level_ < 0) return Error(wire::kLogonRequired, name + ": log on with TranslatePW first");
  if (!contract::PermissionAllows(permission, level_))
    return Error(wire::kPermissionDenied, name + ": this logon's permissions do not include it");
  return std::nullopt;
}

CallResult TVPACS::OpenDataset(const contract::Dataset& dataset, const nlohmann::json& params, DatasetWriter& writer) {
  const std::string name(dataset.name);
  // A dataset row has no beforeLogon flag, so every dataset needs a logon and the row's
  // permission.
  if (auto refused = Refusal(name, dataset.permission)) return std::move(*refused);
  // Fewer parameters than declared are accepted, and the missing trailing ones are simply not
  // passed. For example, a three-parameter dataset called with [5] gives one value.
  if (!params.is_null() && !params.is_array()) return Error(wire::kInvalidParams, name + ": params must be an array");
  const std::size_t given = params.is_array() ? params.size() : 0;
  if (given > dataset.params.size())
    return Error(wire::kInvalidParams, name + " takes " + std::to_string(dataset.params.size()) + " parameters");
  std::vector<store::DatasetValue> values;
  for (std::size_t i = 0; i < given; ++i) {
    std::string why;
    auto value = DatasetValueOf(dataset.params[i].kind, params[i], why);
    if (!value) return Error(wire::kInvalidParams, name + ": " + std::string(dataset.params[i].name) + ": " + why);
    values.push_back(std::move(*value));
  }
  // A console that opens these without parameters reads what its filter methods set.
  if (dataset.name == "dqryViewEvents" && NoneGiven(values) && viewEventsType_) {
    values = {std::int64_t{*viewEventsType_}};
  } else if (dataset.name == "dqrySearch" && NoneGiven(values) && searchFilter_) {
    values = {std::int64_t{searchFilter_->prnId}, std::int64_t{searchFilter_->prnGroupId}, searchFilter_->searchText};
  }

  // The provider check comes after parameter decoding, so bad parameters are reported before "not
  // implemented".
  if (services_.datasets == nullptr || !store::HasDatasetProvider(dataset.name))
    return Error(wire::kNotImplemented, name + " is not implemented by this server yet");
  std::string error;
  store::DatasetReader::Lease reader = services_.datasets->Acquire(error);
  // Acquire fills error when it gives no reader.
  if (!reader) return Error(wire::kInternalError, name + ": " + error);
  JsonRowSink sink(writer);
  // kStopped means a sink call returned false during the run. kDone still needs the Flush below
  // for the last partial chunk, since Row sends only full chunks.
  switch (store::RunDataset(*reader.get(), dataset.name, values, sink, error)) {
    case store::DatasetOutcome::kDone:
      if (!sink.Flush()) return Error(wire::kInternalError, name + ": the peer stopped reading");
      break;
    case store::DatasetOutcome::kStopped:
      return Error(wire::kInternalError, name + ": the peer stopped reading");
    case store::DatasetOutcome::kBadRequest:
      return Error(wire::kInvalidParams, name + ": " + error);
    case store::DatasetOutcome::kFailed:
      return Error(wire::kInternalError, name + ": " + error);
  }
  CallResult result;
  // The rows already went out through the writer, so the call's own result is an empty object.
  result.result = nlohmann::json::object();
  return result;
}

}  // namespace vpas::remote
