// Tests of the value encoding: kinds, argument checks, result objects, money and base64 round trips.
#include "shared/contract/value_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shared/automation_date.h"
#include "shared/utf8.h"

namespace vpas::contract {
namespace {

using Json = nlohmann::json;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const std::string kBadUtf8 = "caf\xC3";  // a lead byte without its continuation

// Looks up a method in the contract table and throws when it is absent, so a renamed or removed
// method fails the test loudly instead of dereferencing null.
const Method& MethodNamed(std::string_view name) {
  const Method* method = FindMethod(name);
  if (!method) throw std::runtime_error("no method " + std::string(name));
  return *method;
}

// Whether the kind's own reader accepts the value; VARIANT has no single reader.
std::optional<bool> ReaderAccepts(Kind kind, const Json& value) {
  // I4 and INT share one reader, while VARIANT returns nullopt so that the caller skips the reader
  // check for it and relies on ValueMatches alone.
  switch (kind) {
    case Kind::kI4:
    case Kind::kInt: return I4FromJson(value).has_value();
    case Kind::kI8: return I8FromJson(value).has_value();
    case Kind::kBool: return BoolFromJson(value).has_value();
    case Kind::kBstr: return BstrFromJson(value).has_value();
    case Kind::kR8: return R8FromJson(value).has_value();
    case Kind::kCy: return CyFromJson(value).has_value();
    case Kind::kDate: return DateFromJson(value).has_value();
    case Kind::kVariant: return std::nullopt;
  }
  // Reached only when the kind matches none of the cases above; it also gives the function a
  // return on every path.
  return false;
}

// Each boundary is probed from both sides, e.g. 2147483647 accepted and 2147483648 refused for I4,
// so an off-by-one in any range shows up as a single failing case.
TEST(ValueCodecTest, EachKindAcceptsExactlyItsForm) {
  struct Case {
    Kind kind;
    Json value;
    bool accepted;
  };
  const Case cases[] = {
      {Kind::kI4, 0, true},
      {Kind::kI4, 2147483647, true},
      {Kind::kI4, -2147483648LL, true},
      {Kind::kI4, 2147483648LL, false},
      {Kind::kI4, -2147483649LL, false},
      {Kind::kI4, 3.0, false},
      {Kind::kI4, true, false},
      {Kind::kI4, "1", false},
      {Kind::kI4, nullptr, false},
      {Kind::kInt, -1, true},
      {Kind::kInt, std::numeric_limits<std::uint64_t>::max(), false},
      {Kind::kI8, 100400000000LL, true},
      {Kind::kI8, kInt64Max, true},
      {Kind::kI8, kInt64Min, true},
      {Kind::kI8, static_cast<std::uint64_t>(kInt64Max) + 1, false},
      {Kind::kI8, 1e10, false},
      {Kind::kBool, true, true},
      {Kind::kBool, false, true},
      {Kind::kBool, 0, false},
      {Kind::kBool, -1, false},
      {Kind::kBool, "true", false},
      {Kind::kBstr, "", true},
      {Kind::kBstr, "Grüße \xE2\x82\xAC", true},
      {Kind::kBstr, kBadUtf8, false},
      {Kind::kBstr, "\xED\xA0\x80", false},  // a surrogate
      {Kind::kBstr, 5, false},
      {Kind::kBstr, nullptr, false},
      {Kind::kR8, 1.5, true},
      {Kind::kR8, 3, true},
      {Kind::kR8, -1e300, true},
      {Kind::kR8, kNaN, false},
      {Kind::kR8, kInf, false},
      {Kind::kR8, "1.5", false},
      {Kind::kCy, -123456, true},
      {Kind::kCy, kInt64Min, true},
      {Kind::kCy, 1.5, false},
      {Kind::kCy, static_cast<std::uint64_t>(kInt64Max) + 1, false},
      {Kind::kDate, 45000.75, true},
      {Kind::kDate, -1, true},
      {Kind::kDate, 0, true},
      {Kind::kDate, kMinAutomationDate, true},
      {Kind::kDate, std::nextafter(kMinAutomationDate, -1e9), false},
      {Kind::kDate, std::nextafter(kEndAutomationDate, 0.0), true},
      {Kind::kDate, kEndAutomationDate, false},
      {Kind::kDate, kNaN, false},
      {Kind::kDate, "2024-01-01", false},
      {Kind::kVariant, nullptr, true},
      {Kind::kVariant, false, true},
      {Kind::kVariant, 7, true},
      {Kind::kVariant, -2.5, true},
      {Kind::kVariant, "text", true},
      {Kind::kVariant, Json{{"base64", "AAE="}}, true},
      {Kind::kVariant, Json{{"base64", ""}}, true},
      {Kind::kVariant, kNaN, false},
      {Kind::kVariant, kBadUtf8, false},
      {Kind::kVariant, Json::array({1, 2}), false},
      {Kind::kVariant, Json::object(), false},
      {Kind::kVariant, Json{{"bytes", "AAE="}}, false},
      {Kind::kVariant, Json{{"base64", "AAE="}, {"more", 1}}, false},
      {Kind::kVariant, Json{{"base64", "AAE"}}, false},
      {Kind::kVariant, Json{{"base64", 5}}, false},
  };
  // Every case is checked four ways: ValueMatches with a reason, the kind's own reader, the
  // content of the reason on refusal, and ValueMatches without a reason.
  for (const Case& c : cases) {
    // The dump uses error_handler_t::replace because some values hold kBadUtf8, and
    // nlohmann::json's default strict handler throws on invalid UTF-8 while building the trace.
    SCOPED_TRACE(std::string(KindName(c.kind)) + " " + c.value.dump(-1, ' ', false, Json::error_handler_t::replace));
    std::string why;
    EXPECT_EQ(ValueMatches(c.kind, c.value, &why), c.accepted) << why;
    // Readers and ValueMatches must agree, so a value refused by one is never read by the other.
    if (auto read = ReaderAccepts(c.kind, c.value)) {
      EXPECT_EQ(*read, c.accepted);
    }
    if (!c.accepted) {
      // On refusal the reason must name the kind, e.g. "I4" for 2147483648, so a caller can tell
      // which encoding was expected.
      EXPECT_NE(why.find(KindName(c.kind)), std::string::npos) << why;
      // The refused value may itself be malformed, as kBadUtf8 is, yet the reason quoting it must
      // still be whole UTF-8.
      EXPECT_EQ(ValidUtf8Prefix(why), why.size()) << "the reason itself must be valid UTF-8";
    }
    // A null reason pointer must change only whether text is produced, never the verdict.
    EXPECT_EQ(ValueMatches(c.kind, c.value, nullptr), c.accepted);
  }
}

// Ties the two constants to the calendar: 1 January 100 is the first accepted day, and 1 January
// 10000 is the exclusive end, so the last accepted moment falls just before it.
TEST(ValueCodecTest, DateRangeIsYearsOneHundredToNineThousandNineHundredNinetyNine) {
  EXPECT_EQ(AutomationDateFromCivil(100, 1, 1), kMinAutomationDate);
  EXPECT_EQ(AutomationDateFromCivil(10000, 1, 1), kEndAutomationDate);
}

// Writers clamp or repair instead of failing, so whatever a server method computes always encodes
// to a value the same kind accepts.
TEST(ValueCodecTest, WritersAlwaysProduceAcceptedValues) {
  EXPECT_EQ(R8ToJson(kNaN), Json(0.0));
  EXPECT_EQ(R8ToJson(-kInf), Json(std::numeric_limits<double>::lowest()));
  EXPECT_EQ(R8ToJson(2.25), Json(2.25));
  EXPECT_EQ(DateToJson(kNaN), Json(0.0));
  EXPECT_EQ(DateToJson(-1e9), Json(kMinAutomationDate));
  // 1e9 and infinity lie past the end, and the end itself is refused, so only acceptance is
  // checked here rather than an exact clamped value.
  EXPECT_TRUE(ValueMatches(Kind::kDate, DateToJson(1e9), nullptr));
  EXPECT_TRUE(ValueMatches(Kind::kDate, DateToJson(kInf), nullptr));
  EXPECT_EQ(DateToJson(45000.5), Json(45000.5));

  // The truncated lead byte is replaced by the three-byte sequence of U+FFFD, and the valid prefix
  // "caf" is kept.
  Json repaired = BstrToJson(kBadUtf8);
  EXPECT_TRUE(ValueMatches(Kind::kBstr, repaired, nullptr));
  EXPECT_EQ(repaired, Json("caf\xEF\xBF\xBD"));
  // Valid UTF-8 passes through unchanged.
  EXPECT_EQ(BstrToJson("Grüße"), Json("Grüße"));
}

TEST(ValueCodecTest, MoneyRoundTripsThroughJsonText) {
  // 9007199254740993 is 2^53 + 1, which a double cannot represent, so any decode through floating
  // point would come back one unit off; the int64 extremes check the edges.
  const std::int64_t units[] = {0, 1, -1, 123456, -123456, -9999, kInt64Max, kInt64Min, 9007199254740993LL};
  for (std::int64_t unit : units) {
    SCOPED_TRACE(unit);
    Money amount = Money::FromUnits(unit);
    Json encoded = ToJson(amount);
    EXPECT_TRUE(ValueMatches(Kind::kCy, encoded, nullptr));
    // Through text as the wire carries it: no float may sneak in on the way.
    std::optional<Money> decoded = CyFromJson(Json::parse(encoded.dump()));
    // ASSERT returns from the whole test on failure, so the dereference below never reads an empty
    // optional.
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, amount);
  }
  // CY counts ten-thousandths: -12.3456 × 10000 = -123456, so the wire text is that plain integer,
  // with no decimal point or exponent.
  EXPECT_EQ(ToJson(*Money::Parse("-12.3456")).dump(), "-123456");
}

TEST(ValueCodecTest, Base64MatchesTheStandardVectors) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Lengths 0 to 6 cover no padding, "=" and "==". The one-byte zero case, built with an explicit
  // length, checks that a zero byte is encoded like any other rather than ending the data.
  const Case cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFF\xFE\xFD", "//79"},
      {std::string("\0", 1), "AA=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(Base64Encode(bytes), c.text);
    EXPECT_EQ(Base64Decode(c.text), bytes);
    Json variant = EncodeBytes(bytes);
    EXPECT_TRUE(ValueMatches(Kind::kVariant, variant, nullptr));
    // Decoding after parsing the dumped text checks that the VARIANT survives the wire, not just
    // the in-memory object.
    EXPECT_EQ(DecodeBytes(Json::parse(variant.dump())), bytes);
  }
}

TEST(ValueCodecTest, Base64RoundTripsEveryByteAtEveryLength) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // 0 to 5 give every remainder mod 3; 255 is 85 whole groups and 256 leaves one byte that needs
  // "==", together covering every byte value.
  for (size_t length : {0, 1, 2, 3, 4, 5, 255, 256}) {
    SCOPED_TRACE(length);
    std::vector<std::uint8_t> bytes(all.begin(), all.begin() + length);
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes);
  }
}

TEST(ValueCodecTest, Base64RefusesAnythingButTheCanonicalText) {
  // Each text would decode under a lenient decoder; e.g. "Zh==" differs from "Zg==" only in the
  // low four bits of 'h', which a one-byte result discards, so accepting it would give "f" a
  // second text.
  const std::string_view refused[] = {
      "Zg",        // no padding
      "Zg=",       // short padding
      "Z===",      // three padding characters
      "=Zg=",      // padding first
      "Zg==Zg==",  // padding before the end
      "Zh==",      // bits below the byte set
      "Zm9=",      // the same for two bytes
      "Zm9v\n",    // a line break
      "Zm 9v",     // a blank
      "Zm8-",      // URL alphabet
      "Zm8_",
      "====",
      "Zm9\xC3\xA9",
  };
  // The raw decoder, DecodeBytes and ValueMatches for VARIANT must all refuse the same text, so
  // the three paths never disagree.
  for (std::string_view text : refused) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(Base64Decode(text).has_value());
    Json variant = {{"base64", std::string(text)}};
    EXPECT_FALSE(DecodeBytes(variant).has_value());
    EXPECT_FALSE(ValueMatches(Kind::kVariant, variant, nullptr));
  }
  // The wrapper must be exact as well: a bare string, an object with an extra member and an array
  // holding valid base64 are all refused.
  EXPECT_FALSE(DecodeBytes(Json("Zg==")).has_value());
  EXPECT_FALSE(DecodeBytes(Json{{"base64", "Zg=="}, {"x", 1}}).has_value());
  EXPECT_FALSE(DecodeBytes(Json::array({"Zg=="})).has_value());
}

TEST(ValueCodecTest, CheckArgumentsAcceptsWellFormedCalls) {
  struct Case {
    std::string_view method;
    Json params;
  };
  // The calls cover every kind, including a null VARIANT, an empty byte array, a negative CY, a
  // fractional DATE and a large I8.
  const Case cases[] = {
      {"GetPrnCount", Json::array()},
      {"GetPrnName", Json::array({0})},
      {"GetPrnStatus", Json::array({2, "", ""})},
      {"SetUsrProperties", Json::array({"alice", 100400000000LL})},
      {"SetPaperCost", Json::array({"All Printers", "", 9, 1500, -2500, true})},
      {"GetJobFields", Json::array({0, 1, "", "", "", "", 0, "", 0, 0, "", 0, 0, "", 1})},
      {"GetStRequest", Json::array({nullptr, "bob", 3, Json{{"base64", ""}}, false, 45000.0, -1, true, false, true,
                                    false, true, false, true, false})},
      {"TransferFile", Json::array({"MSGS.DAT", false})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method));
    // The error string is seeded with a sentinel so the test can prove that success leaves it
    // unchanged.
    std::string error = "untouched";
    EXPECT_TRUE(CheckArguments(MethodNamed(c.method), c.params, error));
    EXPECT_EQ(error, "untouched");
  }
}

TEST(ValueCodecTest, OptionalTrailingArgumentsMayBeLeftOut) {
  const Method* method = FindMethod("CancelJob");
  ASSERT_NE(method, nullptr);
  std::string error;
  // CancelJob has two required arguments and one optional trailing one, so two or three values
  // pass while one or four fail.
  EXPECT_TRUE(CheckArguments(*method, nlohmann::json::array({0, 1}), error)) << error;
  EXPECT_TRUE(CheckArguments(*method, nlohmann::json::array({0, 1, 42}), error)) << error;
  EXPECT_FALSE(CheckArguments(*method, nlohmann::json::array({0}), error));
  EXPECT_FALSE(CheckArguments(*method, nlohmann::json::array({0, 1, 42, 7}), error));
  EXPECT_FALSE(CheckArguments(*method, nlohmann::json::array({0, 1, "42"}), error));
  // The error comes from the last call, refused for its third value, so it must name that
  // argument.
  EXPECT_NE(error.find("ExpectedJobID"), std::string::npos) << error;
}

TEST(ValueCodecTest, CheckArgumentsRefusesWithAReasonNamingMethodAndArgument) {
  struct Case {
    std::string_view method;
    Json params;
    std::vector<std::string> mentions;
  };
  // Each case lists fragments that the reason must contain, such as the method, the 1-based
  // position with the argument's name, the expected kind and how the offending value is shown.
  const Case cases[] = {
      {"GetPrnName", Json::object({{"PrnPos", 0}}), {"GetPrnName", "array", "PrnPos", "an object"}},
      {"GetPrnName", nullptr, {"GetPrnName", "array", "null"}},
      {"GetPrnCount", nullptr, {"GetPrnCount", "array of 0 arguments"}},
      {"GetPrnName", Json::array(), {"GetPrnName", "expects 1 argument (PrnPos)", "got 0"}},
      {"DelPrnEx", Json::array({1}), {"DelPrnEx", "expects 2 arguments (PrnPos, RefreshFlag)", "got 1"}},
      {"GetPrnCount", Json::array({0}), {"GetPrnCount", "expects 0 arguments", "got 1"}},
      {"GetPrnName", Json::array({0, 1}), {"GetPrnName", "got 2"}},
      {"DelPrnEx", Json::array({1, 1}), {"DelPrnEx", "argument 2 (RefreshFlag)", "BOOL", "got 1"}},
      {"GetPrnName", Json::array({"0"}), {"argument 1 (PrnPos)", "I4", "\"0\""}},
      {"GetPrnName", Json::array({2147483648LL}), {"argument 1 (PrnPos)", "I4", "2147483648"}},
      {"GetPrnName", Json::array({-2147483649LL}), {"argument 1 (PrnPos)", "-2147483649"}},
      {"GetPrnName", Json::array({0.5}), {"argument 1 (PrnPos)", "0.5"}},
      {"AddNewGroup", Json::array({kBadUtf8}), {"AddNewGroup", "argument 1 (GroupName)", "not valid UTF-8"}},
      {"SetUsrProperties", Json::array({"alice", 1.0044e11}), {"argument 2 (UsrProp)", "I8"}},
      {"SetPaperCost", Json::array({"", "", 9, 0.15, 0, false}), {"argument 4 (Value)", "CY"}},
      {"GetUserGroupInfo", Json::array({"g", 0, "", 0, 1e12, 0, 0}), {"argument 5 (GroupResetDate)", "DATE"}},
      {"GetStRequest",
       Json::array({Json::array(), "", "", "", "", 0, 0, true, true, true, true, true, true, true, true}),
       {"argument 1 (Prn)", "VARIANT", "an array"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump(-1, ' ', false, Json::error_handler_t::replace));
    std::string error;
    EXPECT_FALSE(CheckArguments(MethodNamed(c.method), c.params, error));
    for (const std::string& mention : c.mentions) EXPECT_NE(error.find(mention), std::string::npos) << error;
    // Reasons quote the caller's value, yet must stay valid UTF-8 even for kBadUtf8.
    EXPECT_EQ(ValidUtf8Prefix(error), error.size());
  }
}

// A long value is quoted only in part: 1000 'x' characters must yield a reason of under 200 bytes.
TEST(ValueCodecTest, LongTextIsCutInTheReason) {
  std::string error;
  std::string text(1000, 'x');
  EXPECT_FALSE(CheckArguments(MethodNamed("GetPrnName"), Json::array({text}), error));
  EXPECT_LT(error.size(), 200u) << error;
  // A cut through a character drops the character, never leaving half of it.
  std::string accents = "a";
  // After the leading 'a', each two-byte character starts at an odd offset, so a cut at any even
  // byte count would fall inside a character.
  for (int i = 0; i < 100; ++i) accents += "\xC3\xA9";
  EXPECT_FALSE(CheckArguments(MethodNamed("GetPrnName"), Json::array({accents}), error));
  EXPECT_EQ(ValidUtf8Prefix(error), error.size());
  // No U+FFFD means that the split character was dropped rather than replaced.
  EXPECT_EQ(error.find("\xEF\xBF\xBD"), std::string::npos) << error;
}

TEST(ValueCodecTest, ResultCarriesReturnAndInOutArgumentsByName) {
  const Method& getPrnStatus = MethodNamed("GetPrnStatus");
  // The params are mutated as the method would change them, and InOutValues then picks up the
  // in/out positions by their names.
  Json params = {3, "", ""};
  params[1] = "Ready";
  params[2] = "No document(s) in the queue";
  // There is no return value, so the result holds only the two in/out arguments.
  Json result = MakeResult(getPrnStatus, std::nullopt, InOutValues(getPrnStatus, params));
  EXPECT_EQ(result, (Json{{"VStatus", "Ready"}, {"VQueue", "No document(s) in the queue"}}));
  std::string why;
  EXPECT_TRUE(ResultMatches(getPrnStatus, Json::parse(result.dump()), &why)) << why;

  const Method& getPrnCount = MethodNamed("GetPrnCount");
  // A method with a result and no in/out arguments answers only "return".
  result = MakeResult(getPrnCount, Json(4), Json::object());
  EXPECT_EQ(result, (Json{{"return", 4}}));
  EXPECT_TRUE(ResultMatches(getPrnCount, result, &why)) << why;

  const Method& transferFile = MethodNamed("TransferFile");
  const std::uint8_t bytes[] = {'V', 'P', 'A', 'S'};
  // A byte array as the VARIANT return, alongside the in/out RetFlag, checks that both kinds of
  // member coexist.
  result = MakeResult(transferFile, EncodeBytes(bytes), Json{{"RetFlag", true}});
  EXPECT_TRUE(ResultMatches(transferFile, Json::parse(result.dump()), &why)) << why;
  EXPECT_EQ(DecodeBytes(result["return"]), std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)));

  // A method without arguments or result answers an empty object.
  const Method& clear = MethodNamed("ClearGlobalSomethingChanged");
  // With no result kind and no in/out arguments, MakeResult drops both ret and the stray member.
  EXPECT_EQ(MakeResult(clear, Json(true), Json{{"stray", 1}}), Json::object());
  EXPECT_TRUE(ResultMatches(clear, Json::object(), &why)) << why;
}

TEST(ValueCodecTest, MakeResultKeepsOnlyTheMethodsInOutArguments) {
  const Method& overLoadLimit = MethodNamed("OverLoadLimit");
  // Neither UName nor x is an in/out argument of OverLoadLimit, so only OverCost is kept next to
  // "return".
  Json result = MakeResult(overLoadLimit, Json(0), Json{{"OverCost", -10000}, {"UName", "bob"}, {"x", 1}});
  EXPECT_EQ(result, (Json{{"return", 0}, {"OverCost", -10000}}));
  // Positions past the end of a short argument array are simply absent.
  EXPECT_EQ(InOutValues(overLoadLimit, Json::array({"bob"})), Json::object());
  // A non-array in place of the arguments gives an empty object rather than throwing.
  EXPECT_EQ(InOutValues(overLoadLimit, Json("not an array")), Json::object());
  // An array passed where the in/out object is expected contributes nothing.
  EXPECT_EQ(MakeResult(overLoadLimit, Json(0), Json::array({1, 2})), (Json{{"return", 0}}));
}

TEST(ValueCodecTest, ResultMatchesRefusesMalformedResults) {
  struct Case {
    std::string_view method;
    Json result;
    std::string mention;
  };
  // Each case gives one fragment the reason must contain, covering the wrong container, a missing
  // or unexpected "return", a missing or mistyped in/out argument and an unknown member.
  const Case cases[] = {
      {"GetPrnCount", Json::array({4}), "must be an object"},
      {"GetPrnCount", Json::object(), "lacks \"return\""},
      {"GetPrnCount", Json{{"return", "4"}}, "\"return\": expected I4"},
      {"GetPrnCount", Json{{"return", 4}, {"extra", 1}}, "unknown member \"extra\""},
      {"ClearGlobalSomethingChanged", Json{{"return", true}}, "returns nothing"},
      {"GetPrnStatus", Json{{"VStatus", "Ready"}}, "lacks in/out argument VQueue"},
      {"GetPrnStatus", Json{{"VStatus", "Ready"}, {"VQueue", 1}}, "in/out argument VQueue: expected BSTR"},
      {"GetPrnStatus", Json{{"VStatus", "Ready"}, {"VQueue", ""}, {"PrnPos", 0}}, "unknown member \"PrnPos\""},
      {"OverLoadLimit", Json{{"return", 0}, {"OverCost", -1.0}}, "OverCost: expected CY"},
      {"TransferFile", Json{{"return", Json{{"base64", "A"}}}, {"RetFlag", true}}, "\"return\": expected VARIANT"},
      {"GetUserInfo",
       Json{{"return", true}, {"UsrFullName", ""}, {"UsrDescr", ""}, {"UsrProp", 1.5e11}, {"mail", ""},
            {"UsrAdvProp", 0}, {"UsrResetDate", 0}, {"UsrPrnListID", -1}, {"UsrCredit", 0}},
       "UsrProp: expected I8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.result.dump());
    std::string why;
    EXPECT_FALSE(ResultMatches(MethodNamed(c.method), c.result, &why));
    // Every reason names the method, so a log line alone shows which call's result was malformed.
    EXPECT_NE(why.find(c.method), std::string::npos) << why;
    EXPECT_NE(why.find(c.mention), std::string::npos) << why;
    // Again, a null pointer must not change the verdict.
    EXPECT_FALSE(ResultMatches(MethodNamed(c.method), c.result, nullptr));
  }
}

}  // namespace
}  // namespace vpas::contract
