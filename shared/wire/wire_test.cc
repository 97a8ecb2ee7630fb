// The JSON-RPC messages: what a request may look like, how answers read back, and the bounds of dataset chunks.
#include "shared/wire/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vpas::wire {
namespace {

using json = nlohmann::json;

// Each row of the table gives a frame together with the error code, id and notification flag that
// ParseRequest must return for it.
TEST(WireTest, RequestsAreReadOrRefusedWithTheRightCode) {
  struct Case {
    const char* name;
    std::string frame;
    int code;          // expected error code, 0 for a valid request
    json id;           // expected id (the one an error answer carries)
    bool notification;
  };
  // 65 openers then 65 closers: valid JSON just one level past kMaxNesting, so its kParseError
  // comes from the depth scan and not from the parser.
  const std::string deep = std::string(kMaxNesting + 1, '[') + std::string(kMaxNesting + 1, ']');
  // A thousand '[' inside a string value; the depth scan must skip them and accept the request
  // with id 1.
  const std::string deepInString = R"({"jsonrpc":"2.0","id":1,"method":"m","params":[")" +
                                   std::string(1000, '[') + R"("]})";
  // Where the id could be read it is kept in spite of later faults (the "jsonrpc missing" case
  // keeps 3); fractional, null or object ids come back null. The last case is an invalid
  // notification that must still be answered.
  const std::vector<Case> cases = {
      {"integer id", R"({"jsonrpc":"2.0","id":7,"method":"GetPrnCount","params":[]})", 0, 7, false},
      {"string id", R"({"jsonrpc":"2.0","id":"a","method":"GetPrnName","params":[0]})", 0, "a", false},
      {"no params", R"({"jsonrpc":"2.0","id":1,"method":"GetPrnCount"})", 0, 1, false},
      {"notification", R"({"jsonrpc":"2.0","method":"GetPrnCount","params":[]})", 0, nullptr, true},
      {"brackets inside a string do not nest", deepInString, 0, 1, false},
      {"not JSON", "{\"jsonrpc\":", kParseError, nullptr, false},
      {"empty frame", "", kParseError, nullptr, false},
      {"invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}", kParseError, nullptr, false},
      {"nested too deep", deep, kParseError, nullptr, false},
      {"an array (batch)", R"([{"jsonrpc":"2.0","id":1,"method":"m"}])", kInvalidRequest, nullptr, false},
      {"a number", "42", kInvalidRequest, nullptr, false},
      {"jsonrpc missing", R"({"id":3,"method":"m"})", kInvalidRequest, 3, false},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","id":3,"method":"m"})", kInvalidRequest, 3, false},
      {"jsonrpc a number", R"({"jsonrpc":2.0,"id":3,"method":"m"})", kInvalidRequest, 3, false},
      {"method missing", R"({"jsonrpc":"2.0","id":4})", kInvalidRequest, 4, false},
      {"method a number", R"({"jsonrpc":"2.0","id":4,"method":5})", kInvalidRequest, 4, false},
      {"params an object", R"({"jsonrpc":"2.0","id":5,"method":"m","params":{"a":1}})", kInvalidRequest, 5, false},
      {"params a string", R"({"jsonrpc":"2.0","id":5,"method":"m","params":"x"})", kInvalidRequest, 5, false},
      {"id fractional", R"({"jsonrpc":"2.0","id":1.5,"method":"m"})", kInvalidRequest, nullptr, false},
      {"id null", R"({"jsonrpc":"2.0","id":null,"method":"m"})", kInvalidRequest, nullptr, false},
      {"id an object", R"({"jsonrpc":"2.0","id":{},"method":"m"})", kInvalidRequest, nullptr, false},
      {"invalid notification is answered", R"({"jsonrpc":"2.0","method":7})", kInvalidRequest, nullptr, false},
  };
  for (const Case& c : cases) {
    // Failures are labelled with the case name, since a single loop runs every case.
    SCOPED_TRACE(c.name);
    const ParsedRequest parsed = ParseRequest(c.frame);
    EXPECT_EQ(parsed.errorCode, c.code) << parsed.errorMessage;
    EXPECT_EQ(parsed.id, c.id);
    EXPECT_EQ(parsed.notification, c.notification);
    // A valid request always has an array of params ("no params" yields []) and a method name; a
    // refusal always has a message to send.
    if (c.code == 0) {
      EXPECT_TRUE(parsed.params.is_array());
      EXPECT_FALSE(parsed.method.empty());
    } else {
      EXPECT_FALSE(parsed.errorMessage.empty());
    }
  }
}

// Frames made by the encoders themselves are read back with ParseMessage, so that encoding and
// client parsing are checked against each other.
TEST(WireTest, AnswersReadBackAsTheyWereEncoded) {
  struct Case {
    const char* name;
    std::string frame;
    json id;
    int code;
    json result;
  };
  // These include a null result, which must still read as a success, and an error with a null id,
  // which must read as an answer and not be refused.
  const std::vector<Case> cases = {
      {"result", EncodeResult(9, json{{"count", 3}}), 9, 0, json{{"count", 3}}},
      {"string id", EncodeResult("x-1", json::array({1, "a"})), "x-1", 0, json::array({1, "a"})},
      {"null result", EncodeResult(1, nullptr), 1, 0, nullptr},
      {"error", EncodeError(2, kPermissionDenied, "Permission denied"), 2, kPermissionDenied, nullptr},
      {"error without id", EncodeError(nullptr, kParseError, "bad"), nullptr, kParseError, nullptr},
      {"answer of a failed call", EncodeAnswer(3, CallResult::Error(kCallTimedOut, "late")), 3, kCallTimedOut,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedMessage message = ParseMessage(c.frame);
    ASSERT_EQ(message.kind, ParsedMessage::Kind::kAnswer) << message.problem;
    EXPECT_EQ(message.id, c.id);
    EXPECT_EQ(message.answer.errorCode, c.code);
    if (c.code == 0) {
      EXPECT_EQ(message.answer.result, c.result);
    } else {
      EXPECT_FALSE(message.answer.errorMessage.empty());
    }
  }
}

TEST(WireTest, MalformedServerMessagesAreInvalidNotAnswers) {
  // Each frame breaks one rule: not JSON, not an object, no "jsonrpc", neither result nor error,
  // both of them, error not an object, a string code, code 0, an array id, and a frame with
  // neither id nor method.
  const std::vector<std::string> frames = {
      "garbage",
      "[]",
      R"({"id":1,"result":0})",
      R"({"jsonrpc":"2.0","id":1})",
      R"({"jsonrpc":"2.0","id":1,"result":0,"error":{"code":1,"message":"x"}})",
      R"({"jsonrpc":"2.0","id":1,"error":"broken"})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":"1","message":"x"}})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":0,"message":"x"}})",
      R"({"jsonrpc":"2.0","id":[1],"result":0})",
      R"({"jsonrpc":"2.0","params":{}})",
  };
  for (const std::string& frame : frames) {
    SCOPED_TRACE(frame);
    EXPECT_EQ(ParseMessage(frame).kind, ParsedMessage::Kind::kInvalid);
  }
}

TEST(WireTest, RequestsAndNotificationsRoundTrip) {
  // The request runs through ParseRequest, the server's reader; the header notification runs
  // through ParseMessage, the client's reader, with call and fields under params.
  const ParsedRequest request = ParseRequest(EncodeRequest(12, "GetPrnName", json::array({0, "x"})));
  EXPECT_EQ(request.errorCode, 0);
  EXPECT_EQ(request.id, 12);
  EXPECT_EQ(request.method, "GetPrnName");
  EXPECT_EQ(request.params, json::array({0, "x"}));

  const ParsedMessage header = ParseMessage(EncodeDatasetHeader(12, json::array({{{"name", "ID_Owner"}}})));
  ASSERT_EQ(header.kind, ParsedMessage::Kind::kNotification);
  EXPECT_EQ(header.method, kDatasetHeaderMethod);
  EXPECT_EQ(header.params["call"], 12);
  EXPECT_EQ(header.params["fields"][0]["name"], "ID_Owner");
}

// Server strings are not always valid UTF-8; encoding must not throw on them.
TEST(WireTest, InvalidUtf8IsReplacedInsteadOfThrowing) {
  // The byte 0xE9 on its own is invalid UTF-8; Dump writes EF BF BD, the UTF-8 form of U+FFFD, so
  // the frame then parses.
  const std::string frame = EncodeResult(1, json("caf\xe9"));
  const ParsedMessage message = ParseMessage(frame);
  ASSERT_EQ(message.kind, ParsedMessage::Kind::kAnswer) << message.problem;
  EXPECT_EQ(message.answer.result, "caf\xef\xbf\xbd");
}

// Rows of every frame the chunker produced for `rows`, after checking each
// frame's shape and bounds.
std::vector<json> Chunk(const std::vector<json>& rows, size_t maxRows, size_t maxBytes,
                        std::vector<size_t>& frameRows) {
  // Call id 5 is checked in every frame below; frames are gathered from each Add and from the
  // final Finish, as a server would send them.
  RowChunker chunker(5, maxRows, maxBytes);
  std::vector<std::string> frames;
  for (const json& row : rows) {
    if (auto frame = chunker.Add(row)) frames.push_back(std::move(*frame));
  }
  if (auto frame = chunker.Finish()) frames.push_back(std::move(*frame));
  EXPECT_EQ(chunker.TotalRows(), rows.size());
  std::vector<json> all;
  for (const std::string& frame : frames) {
    const ParsedMessage message = ParseMessage(frame);
    EXPECT_EQ(message.kind, ParsedMessage::Kind::kNotification) << message.problem;
    EXPECT_EQ(message.method, kDatasetRowsMethod);
    EXPECT_EQ(message.params["call"], 5);
    const json& chunk = message.params["rows"];
    // The byte bound is checked only for frames of two or more rows, since a single row larger
    // than maxBytes is allowed to travel alone.
    EXPECT_LE(chunk.size(), maxRows);
    if (chunk.size() > 1) {
      EXPECT_LE(frame.size(), maxBytes);
    }
    // The row count of each frame is recorded so that cases with an exact expected split can
    // compare it.
    frameRows.push_back(chunk.size());
    for (const json& row : chunk) all.push_back(row);
  }
  return all;
}

TEST(WireTest, RowChunksStayWithinTheirBoundsAndKeepEveryRowInOrder) {
  struct Case {
    const char* name;
    size_t rows;
    size_t rowText;  // characters of the string in each row
    size_t maxRows;
    size_t maxBytes;
    std::vector<size_t> expected;  // rows per frame; empty: only bounds are checked
  };
  // With 500 rows per frame, 1001 rows split into 500, 500, 1 and exactly 1000 into 500, 500, the
  // second coming from Finish. Rows of about 1010 bytes fit about 64 to a 64 KiB frame, so 300
  // rows need five frames. Rows of 100000 characters each go alone.
  const std::vector<Case> cases = {
      {"no rows: no frame", 0, 10, 500, kMaxChunkBytes, {}},
      {"row count bound", 1001, 10, 500, kMaxChunkBytes, {500, 500, 1}},
      {"exactly full", 1000, 10, 500, kMaxChunkBytes, {500, 500}},
      {"byte bound", 300, 1000, 500, kMaxChunkBytes, {}},
      {"a row larger than the byte bound travels alone", 3, 100000, 500, kMaxChunkBytes, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json> rows;
    // Each row holds its index, so the comparison below catches rows that are reordered or
    // duplicated as well as lost.
    for (size_t i = 0; i < c.rows; ++i) rows.push_back(json::array({i, std::string(c.rowText, 'x')}));
    std::vector<size_t> frameRows;
    const std::vector<json> back = Chunk(rows, c.maxRows, c.maxBytes, frameRows);
    EXPECT_EQ(back, rows);
    // An empty expected split is compared exactly only for the zero-row case (no frame at all);
    // otherwise more than four frames proves that the byte bound split the rows.
    if (!c.expected.empty() || c.rows == 0) {
      EXPECT_EQ(frameRows, c.expected);
    } else {
      EXPECT_GT(frameRows.size(), 4u);
    }
  }
}

}  // namespace
}  // namespace vpas::wire
