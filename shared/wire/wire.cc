// JSON-RPC 2.0 messages on nlohmann-json: strict reading, encoding that never throws.
#include "shared/wire/wire.h"

#include <algorithm>

namespace vpas::wire {
namespace {

using json = nlohmann::json;

// Closes the rows array, the "params" object and the frame object that the RowChunker prefix
// leaves open; its length counts toward every byte-bound check.
constexpr std::string_view kSuffix = "]}}";

// Whether no array or object in `text` lies deeper than kMaxNesting. Brackets
// inside strings do not count; the text need not be valid JSON.
bool NestingWithinLimit(std::string_view text) {
  // Depth rises on each opener and falls on each closer outside strings; only openers are compared
  // with the limit.
  int depth = 0;
  bool inString = false;
  // Set just after a backslash inside a string, so an escaped quote such as \" does not end the
  // string.
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Stops at the first opener past the limit: with kMaxNesting 64, the 65th unclosed '['
      // returns false.
      if (++depth > kMaxNesting) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// The parsed text; nullopt (with `problem`) when it is not JSON or too deep.
std::optional<json> ParseJson(std::string_view text, std::string& problem) {
  // The scan runs before parsing, so the recursive parser never meets text deeper than the limit.
  if (!NestingWithinLimit(text)) {
    problem = "Parse error: nested deeper than " + std::to_string(kMaxNesting) + " levels";
    return std::nullopt;
  }
  // With exceptions off, bad input yields a discarded value rather than a throw; a string holding
  // invalid UTF-8 is refused here as well.
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    problem = "Parse error: the frame is not valid JSON";
    return std::nullopt;
  }
  return value;
}

// Both signed and unsigned integers pass; 1.5, null, arrays and objects do not.
bool IsValidId(const json& id) { return id.is_number_integer() || id.is_string(); }

// The frame text of the members in order; `members` hold already encoded values.
std::string Frame(std::initializer_list<std::pair<std::string_view, std::string>> members) {
  // Member names are appended without escaping, so callers pass only fixed names; "jsonrpc" always
  // comes first and each value must already be encoded JSON text.
  std::string out = "{\"jsonrpc\":\"2.0\"";
  for (const auto& [name, value] : members) {
    out += ",\"";
    out += name;
    out += "\":";
    out += value;
  }
  out += '}';
  return out;
}

}  // namespace

// Indent -1 gives compact text; ensure_ascii false keeps valid non-ASCII bytes as they are, and
// the replace handler puts U+FFFD in place of invalid UTF-8 bytes instead of throwing.
std::string Dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

ParsedRequest ParseRequest(std::string_view frame) {
  ParsedRequest out;
  // Clears notification, so a refused frame is answered even without an id; any id already read
  // stays in the returned copy.
  const auto refuse = [&out](int code, std::string message) {
    out.errorCode = code;
    out.errorMessage = std::move(message);
    out.notification = false;
    return out;
  };
  std::string problem;
  std::optional<json> value = ParseJson(frame, problem);
  if (!value) return refuse(kParseError, problem);
  if (!value->is_object()) return refuse(kInvalidRequest, "Invalid Request: a request must be a JSON object");
  // The id is read before "jsonrpc" and "method" are checked, so their refusals still carry it:
  // {"id":3,"method":"m"} is refused with id 3.
  const auto id = value->find("id");
  if (id != value->end()) {
    // On this refusal `out.id` is still null, so the error answer goes out with a null id.
    if (!IsValidId(*id)) return refuse(kInvalidRequest, "Invalid Request: \"id\" must be an integer or a string");
    out.id = *id;
  } else {
    out.notification = true;
  }
  const auto version = value->find("jsonrpc");
  if (version == value->end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    return refuse(kInvalidRequest, "Invalid Request: \"jsonrpc\" must be \"2.0\"");
  }
  const auto method = value->find("method");
  if (method == value->end() || !method->is_string()) {
    return refuse(kInvalidRequest, "Invalid Request: \"method\" must be a string");
  }
  out.method = method->get<std::string>();
  const auto params = value->find("params");
  if (params != value->end()) {
    if (!params->is_array()) return refuse(kInvalidRequest, "Invalid Request: \"params\" must be an array");
    // Moving from the local parsed value is possible because the value is dropped on return; when
    // "params" is absent the default [] stays.
    out.params = std::move(*params);
  }
  return out;
}

ParsedMessage ParseMessage(std::string_view frame) {
  ParsedMessage out;
  const auto invalid = [&out](std::string problem) {
    out.kind = ParsedMessage::Kind::kInvalid;
    out.problem = std::move(problem);
    return out;
  };
  std::string problem;
  std::optional<json> value = ParseJson(frame, problem);
  if (!value) return invalid(problem);
  if (!value->is_object()) return invalid("the message is not a JSON object");
  const auto version = value->find("jsonrpc");
  if (version == value->end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    return invalid("the message is not JSON-RPC 2.0");
  }
  const auto id = value->find("id");
  // Only a missing "id" makes a notification; "id":null is handled below as an answer.
  if (id == value->end()) {
    const auto method = value->find("method");
    if (method == value->end() || !method->is_string()) return invalid("a notification without a method name");
    out.kind = ParsedMessage::Kind::kNotification;
    out.method = method->get<std::string>();
    const auto params = value->find("params");
    if (params != value->end()) out.params = std::move(*params);
    return out;
  }
  // Null is accepted here, unlike in requests, because the server answers unreadable request ids
  // with a null id.
  if (!IsValidId(*id) && !id->is_null()) return invalid("an answer whose id is neither an integer nor a string");
  out.id = *id;
  const auto result = value->find("result");
  const auto error = value->find("error");
  // The two missing-flags are equal when both members are present or both are absent; either case
  // is refused.
  if ((result == value->end()) == (error == value->end())) {
    return invalid("an answer must hold either \"result\" or \"error\"");
  }
  if (result != value->end()) {
    out.kind = ParsedMessage::Kind::kAnswer;
    // A null result is still a success: errorCode stays 0, so answer.ok() holds.
    out.answer.result = std::move(*result);
    return out;
  }
  if (!error->is_object()) return invalid("an error answer whose \"error\" is not an object");
  const auto code = error->find("code");
  const auto message = error->find("message");
  if (code == error->end() || !code->is_number_integer() || message == error->end() || !message->is_string()) {
    return invalid("an error answer without an integer code and a message");
  }
  const int64_t codeValue = code->get<int64_t>();
  // Zero is refused because CallResult reads code 0 as success; the range test keeps the cast to
  // int below from narrowing.
  if (codeValue == 0 || codeValue < INT32_MIN || codeValue > INT32_MAX) {
    return invalid("an error answer with code " + std::to_string(codeValue));
  }
  out.kind = ParsedMessage::Kind::kAnswer;
  out.answer.errorCode = static_cast<int>(codeValue);
  out.answer.errorMessage = message->get<std::string>();
  return out;
}

std::string EncodeRequest(const json& id, std::string_view method, const json& params) {
  return Frame({{"id", Dump(id)}, {"method", Dump(json(method))}, {"params", Dump(params)}});
}

std::string EncodeNotification(std::string_view method, const json& params) {
  return Frame({{"method", Dump(json(method))}, {"params", Dump(params)}});
}

std::string EncodeResult(const json& id, const json& result) {
  return Frame({{"id", Dump(id)}, {"result", Dump(result)}});
}

std::string EncodeError(const json& id, int code, std::string_view message) {
  json error = json::object();
  error["code"] = code;
  error["message"] = message;
  return Frame({{"id", Dump(id)}, {"error", Dump(error)}});
}

std::string EncodeAnswer(const json& id, const CallResult& answer) {
  // Chooses the frame by ok(), that is by errorCode being 0, so a CallResult::Error with code 0
  // would be sent as a result.
  return answer.ok() ? EncodeResult(id, answer.result) : EncodeError(id, answer.errorCode, answer.errorMessage);
}

std::string EncodeDatasetHeader(const json& call, const json& fields) {
  json params = json::object();
  params["call"] = call;
  params["fields"] = fields;
  return EncodeNotification(kDatasetHeaderMethod, params);
}

// Frame() closes the object with '}', which the body pops so that "params" can follow; maxRows is
// raised to at least 1 so that every frame holds a row.
RowChunker::RowChunker(const json& call, std::size_t maxRows, std::size_t maxBytes)
    : prefix_(Frame({{"method", Dump(json(kDatasetRowsMethod))}})),
      maxRows_(std::max<std::size_t>(maxRows, 1)),
      maxBytes_(maxBytes) {
  // the frame is built by hand so each row is encoded once; "params" is its last member
  prefix_.pop_back();
  // The prefix then ends like {"jsonrpc":"2.0","method":"dataset.rows","params":{"call":5,"rows":[
  // and is reused unchanged for every frame.
  prefix_ += ",\"params\":{\"call\":" + Dump(call) + ",\"rows\":[";
}

std::optional<std::string> RowChunker::Add(const json& row) {
  std::string text = Dump(row);
  std::optional<std::string> full;
  // The frame is closed only when it already holds a row and this row would pass the row bound or
  // the byte bound, the 1 being the comma. A row larger than maxBytes therefore goes into an empty
  // frame, and the next Add closes that frame.
  if (rowCount_ > 0 &&
      (rowCount_ >= maxRows_ || prefix_.size() + rows_.size() + 1 + text.size() + kSuffix.size() > maxBytes_)) {
    full = TakeFrame();
  }
  if (rowCount_ > 0) rows_ += ',';
  rows_ += text;
  // rowCount_ is reset by each frame; totalRows_ never is.
  ++rowCount_;
  ++totalRows_;
  return full;
}

std::optional<std::string> RowChunker::Finish() {
  // With no pending row no frame is made, so zero rows in all produce no "dataset.rows"
  // notification.
  if (rowCount_ == 0) return std::nullopt;
  return TakeFrame();
}

std::string RowChunker::TakeFrame() {
  std::string frame;
  frame.reserve(prefix_.size() + rows_.size() + kSuffix.size());
  frame += prefix_;
  frame += rows_;
  frame += kSuffix;
  // Only the rows are cleared; prefix_ serves the next frame.
  rows_.clear();
  rowCount_ = 0;
  return frame;
}

// Each byte becomes two uppercase hex digits, high nibble first: the bytes {0xAB, 0x01} give
// "AB:01", and a length of 0 gives "".
std::string FingerprintText(const unsigned char* digest, std::size_t length) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    if (i > 0) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace vpas::wire
