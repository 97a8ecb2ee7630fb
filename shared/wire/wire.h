// The JSON-RPC 2.0 messages between the server and its consoles: requests, answers, errors and dataset chunks.
//
// Design note. Every message is one WebSocket text frame holding one JSON
// object. A console sends requests {"jsonrpc":"2.0","id":..,"method":..,
// "params":[..]}; one without "id" is a notification and is never answered.
// The server answers each request with {"id":..,"result":..} or
// {"id":..,"error":{"code":..,"message":..}}. A dataset answer is a stream:
// one "dataset.header" notification with the field list, any number of
// "dataset.rows" notifications, then the call's answer {"result":{"rows":N}}
// (or an error answer when the stream broke off). A rows chunk holds at most
// kMaxChunkRows rows and kMaxChunkBytes bytes unless a single row is larger,
// so neither side ever holds a whole dataset to pass it on.
//
// Parsing never throws: text that is not JSON, nested deeper than
// kMaxNesting or not shaped like a message comes back as an error with the
// code the peer must be answered with. Encoding never throws either: text
// that is not valid UTF-8 is sent with U+FFFD in place of the bad bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vpas::wire {

// Errors of the JSON-RPC frame itself.
inline constexpr int kParseError = -32700;      // the frame is not JSON
inline constexpr int kInvalidRequest = -32600;  // JSON, but not a request
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// Errors of this server.
inline constexpr int kLogonRequired = -32001;
inline constexpr int kPermissionDenied = -32002;
inline constexpr int kNotImplemented = -32003;
inline constexpr int kCallTimedOut = -32004;
inline constexpr int kServerBusy = -32005;  // too many connections, or the server is stopping
// A client's own code for a call that never got an answer (connection lost,
// no answer in time, not connected). Never sent on the wire.
inline constexpr int kTransportError = -32100;

inline constexpr std::size_t kMaxChunkRows = 500;
inline constexpr std::size_t kMaxChunkBytes = std::size_t{64} << 10;
// Deeper JSON is refused before it is parsed: the parser and whoever walks
// the value later would need stack in proportion to the depth.
inline constexpr int kMaxNesting = 64;

inline constexpr std::string_view kDatasetHeaderMethod = "dataset.header";
inline constexpr std::string_view kDatasetRowsMethod = "dataset.rows";

// The outcome of a call: a result, or an error code with its message.
struct CallResult {
  nlohmann::json result;
  int errorCode = 0;  // 0: success
  std::string errorMessage;

  bool ok() const { return errorCode == 0; }
  static CallResult Error(int code, std::string message) {
    CallResult failed;
    failed.errorCode = code;
    failed.errorMessage = std::move(message);
    return failed;
  }
};

// One request frame as the server reads it.
struct ParsedRequest {
  int errorCode = 0;          // 0: a valid request or notification; else kParseError or kInvalidRequest
  std::string errorMessage;   // what was wrong, for the error answer
  bool notification = false;  // valid and without "id": it gets no answer
  nlohmann::json id;          // an integer or a string; null when absent or not readable
  std::string method;
  nlohmann::json params = nlohmann::json::array();  // an array; [] when the request has none
};

// Reads a request. Refusals: not JSON (or nested deeper than kMaxNesting) is
// kParseError; not an object, "jsonrpc" other than "2.0", "method" missing or
// not a string, "params" not an array, "id" neither an integer nor a string
// is kInvalidRequest. An invalid request is answered even without an id;
// errorCode 0 with notification set means: do not answer.
ParsedRequest ParseRequest(std::string_view frame);

// One frame as a client reads it.
struct ParsedMessage {
  enum class Kind {
    kAnswer,        // "id" with "result" or "error": `answer` and `id` are set
    kNotification,  // "method" without "id": `method` and `params` are set
    kInvalid,       // anything else: `problem` says what
  };
  Kind kind = Kind::kInvalid;
  nlohmann::json id;  // an answer's id: integer, string or null (the server could not read the request's)
  CallResult answer;
  std::string method;
  nlohmann::json params;
  std::string problem;
};

ParsedMessage ParseMessage(std::string_view frame);

// Frames. `id` is an integer or a string (null only in error answers to
// requests whose id could not be read).
std::string EncodeRequest(const nlohmann::json& id, std::string_view method, const nlohmann::json& params);
std::string EncodeNotification(std::string_view method, const nlohmann::json& params);
std::string EncodeResult(const nlohmann::json& id, const nlohmann::json& result);
std::string EncodeError(const nlohmann::json& id, int code, std::string_view message);
// The result or the error of `answer`, whichever it holds.
std::string EncodeAnswer(const nlohmann::json& id, const CallResult& answer);
// The "dataset.header" notification of call `call`; `fields` is an array of
// {"name","kind","size","label"} objects.
std::string EncodeDatasetHeader(const nlohmann::json& call, const nlohmann::json& fields);

// Builds the "dataset.rows" notifications of one call from rows added one
// by one: each frame holds at most maxRows rows and at most maxBytes bytes,
// unless a single row alone is larger, which then travels in a frame of its own.
class RowChunker {
 public:
  explicit RowChunker(const nlohmann::json& call, std::size_t maxRows = kMaxChunkRows,
                      std::size_t maxBytes = kMaxChunkBytes);

  // Adds a row. Returns the frame that the row did not fit into any more
  // (the row itself starts the next one); nullopt while the frame fills up.
  std::optional<std::string> Add(const nlohmann::json& row);
  // The frame being filled, or nullopt when it holds no row. Afterwards the
  // chunker starts a new frame.
  std::optional<std::string> Finish();
  // Rows added so far, over all frames.
  std::uint64_t TotalRows() const { return totalRows_; }

 private:
  std::string TakeFrame();

  std::string prefix_;  // the frame up to the first row
  std::size_t maxRows_;
  std::size_t maxBytes_;
  std::string rows_;    // the encoded rows of the frame being filled, comma-separated
  std::size_t rowCount_ = 0;
  std::uint64_t totalRows_ = 0;
};

// The compact text of a value, with U+FFFD for invalid UTF-8. Never throws.
std::string Dump(const nlohmann::json& value);

// A certificate digest as server and clients show and compare it: uppercase
// hex pairs joined by ":" ("AB:CD:...").
std::string FingerprintText(const unsigned char* digest, std::size_t length);

}  // namespace vpas::wire
