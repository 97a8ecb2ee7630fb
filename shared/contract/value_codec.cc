// The JSON forms of the interface's values, base64 byte arrays, and the call and result checks.
#include "shared/contract/value_codec.h"

#include <array>
#include <cmath>
#include <limits>

#include "shared/utf8.h"

namespace vpas::contract {
namespace {

using Json = nlohmann::json;

// Error texts quote at most this many bytes of a string, then close with an ellipsis.
constexpr size_t kMaxShownBytes = 40;
// The standard base64 alphabet with + and /; a character's index here is its 6-bit value.
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// True only when the longest valid UTF-8 prefix is the whole text.
bool IsValidUtf8(const std::string& text) { return ValidUtf8Prefix(text) == text.size(); }

// At most kMaxShownBytes of a text, cut at a character boundary, in quotes;
// malformed bytes shown as U+FFFD so an error text is always valid UTF-8.
std::string Quoted(std::string_view text) {
  std::string_view head = text.substr(0, kMaxShownBytes);
  // When the 40-byte head ends inside a multi-byte character, fewer than 4 bytes follow the last
  // valid one, so the head is cut back to it. Example: a 45-byte text whose bytes 38 to 40 form
  // one character gives a 38-byte head. A gap of 4 or more means real malformed bytes, which stay
  // for ValidUtf8 to replace.
  const bool cut = head.size() < text.size();
  // A character split by the cut is dropped whole rather than shown as U+FFFD.
  if (cut && head.size() - ValidUtf8Prefix(head) < 4) head = head.substr(0, ValidUtf8Prefix(head));
  return "\"" + ValidUtf8(head) + (cut ? "...\"" : "\"");
}

// What a value is, short enough for an error text.
std::string Describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double number = value.get<double>();
      if (std::isnan(number)) return "NaN";
      if (std::isinf(number)) return number > 0 ? "infinity" : "-infinity";
      return value.dump();
    }
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      size_t valid = ValidUtf8Prefix(text);
      // Gives only the offset of the first bad byte, so the bad bytes never enter an error text.
      if (valid != text.size()) return "a string that is not valid UTF-8 (byte " + std::to_string(valid) + ")";
      return Quoted(text);
    }
    // Containers are described by shape only, never by content, which keeps error texts short.
    case Json::value_t::array: return "an array of " + std::to_string(value.size()) + " values";
    case Json::value_t::object: return "an object";
    case Json::value_t::binary: return "binary data";
    case Json::value_t::discarded: return "a discarded value";
  }
  // Reached only for a type value outside the enumerators listed.
  return "an unknown value";
}

// Plain words for what each kind accepts; ValueMatches places them after the kind's name.
std::string_view Expectation(Kind kind) {
  switch (kind) {
    case Kind::kI4:
    case Kind::kInt: return "an integer within 32 bits";
    case Kind::kI8: return "an integer within 64 bits";
    case Kind::kBool: return "true or false";
    case Kind::kBstr: return "a string of valid UTF-8";
    case Kind::kR8: return "a finite number";
    // Money goes as a scaled integer, so 1.5 is sent as 15000.
    case Kind::kCy: return "an integer count of ten-thousandths within 64 bits";
    case Kind::kDate: return "a finite number of days from -657434 to 2958466 (years 100 to 9999)";
    case Kind::kVariant: return "null, a boolean, a finite number, a string or {\"base64\":...}";
  }
  return "a value";
}

// Integer JSON values only: a number written with a fraction or exponent, such as 3.0, is
// number_float and refused, and an unsigned value above 9223372036854775807 does not fit and is
// refused too.
std::optional<std::int64_t> AsInt64(const Json& value) {
  if (value.is_number_unsigned()) {
    std::uint64_t number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Accepts integers and floats alike; NaN and the infinities are refused.
std::optional<double> AsFiniteDouble(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  double number = value.get<double>();
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

bool IsValidString(const Json& value) {
  return value.is_string() && IsValidUtf8(value.get_ref<const std::string&>());
}

// Why a VARIANT that is an object is refused, or empty when it is a good byte array.
std::string ByteArrayProblem(const Json& value) {
  // Called only on objects. The object must have exactly one member, the one named by kBase64Key;
  // an extra member fails the size test.
  auto text = value.find(kBase64Key);
  if (value.size() != 1 || text == value.end()) return "an object other than {\"base64\":...}";
  if (!text->is_string()) return "a \"base64\" member that is " + Describe(*text);
  // Empty text decodes to an empty byte array, so an empty base64 string is accepted.
  if (!Base64Decode(text->get_ref<const std::string&>())) return "\"base64\" text that is not padded base64";
  return {};
}

// detail is written only for an object given as a variant, so ValueMatches can prefer it to the
// Describe text.
bool Matches(Kind kind, const Json& value, std::string& detail) {
  switch (kind) {
    case Kind::kI4:
    case Kind::kInt: {
      // Example: 2147483647 and -2147483648 pass, 2147483648 fails.
      auto number = AsInt64(value);
      return number && *number >= std::numeric_limits<std::int32_t>::min() &&
             *number <= std::numeric_limits<std::int32_t>::max();
    }
    case Kind::kI8:
    // A money value is checked only for fitting int64.
    case Kind::kCy: return AsInt64(value).has_value();
    case Kind::kBool: return value.is_boolean();
    case Kind::kBstr: return IsValidString(value);
    case Kind::kR8: return AsFiniteDouble(value).has_value();
    case Kind::kDate: return DateFromJson(value).has_value();
    case Kind::kVariant:
      // A string with invalid UTF-8 is not accepted here and falls through to false, since it is
      // neither number nor object.
      if (value.is_null() || value.is_boolean() || IsValidString(value)) return true;
      if (value.is_number()) return AsFiniteDouble(value).has_value();
      if (value.is_object()) {
        detail = ByteArrayProblem(value);
        return detail.empty();
      }
      return false;
  }
  return false;
}

// Comma-separated argument names for CheckArguments' count errors.
std::string ArgumentList(const Method& method) {
  std::string names;
  for (const Argument& argument : method.arguments) {
    if (!names.empty()) names += ", ";
    names += argument.name;
  }
  return names;
}

bool IsInOutName(const Method& method, std::string_view name) {
  for (const Argument& argument : method.arguments) {
    if (argument.inOut && argument.name == name) return true;
  }
  return false;
}

// Index in the alphabet, or -1 for any other byte, '=' included, which is how padding anywhere but
// the end is refused.
int Base64Value(char c) {
  auto at = kBase64Alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

// On failure, why gets "expected", the kind name, its Expectation in parentheses, then "got" and
// either the byte-array detail or Describe's text; a kBool given 1 ends "(true or false), got 1".
bool ValueMatches(Kind kind, const Json& value, std::string* why) {
  std::string detail;
  if (Matches(kind, value, detail)) return true;
  if (why) {
    *why = "expected " + std::string(KindName(kind)) + " (" + std::string(Expectation(kind)) + "), got " +
           (detail.empty() ? Describe(value) : detail);
  }
  return false;
}

// Matches has already bounded the value to int32, so the cast keeps it unchanged.
std::optional<std::int32_t> I4FromJson(const Json& value) {
  std::string detail;
  if (!Matches(Kind::kI4, value, detail)) return std::nullopt;
  return static_cast<std::int32_t>(*AsInt64(value));
}

std::optional<std::int64_t> I8FromJson(const Json& value) { return AsInt64(value); }

std::optional<bool> BoolFromJson(const Json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

std::optional<std::string> BstrFromJson(const Json& value) {
  if (!IsValidString(value)) return std::nullopt;
  return value.get<std::string>();
}

std::optional<double> R8FromJson(const Json& value) { return AsFiniteDouble(value); }

// The lower bound is inclusive and the upper exclusive: kEndAutomationDate itself is refused.
std::optional<double> DateFromJson(const Json& value) {
  auto date = AsFiniteDouble(value);
  if (!date || *date < kMinAutomationDate || *date >= kEndAutomationDate) return std::nullopt;
  return date;
}

// Only whole numbers are taken; the integer is the unit count handed to FromUnits.
std::optional<Money> CyFromJson(const Json& value) {
  auto units = AsInt64(value);
  if (!units) return std::nullopt;
  return Money::FromUnits(*units);
}

Json ToJson(Money amount) { return amount.units(); }

// Malformed bytes become U+FFFD, so the JSON string always passes the kBstr check.
Json BstrToJson(std::string_view text) { return ValidUtf8(text); }

// NaN becomes 0 and each infinity the largest finite double of its sign, so the result always
// passes the kR8 check.
Json R8ToJson(double value) {
  if (std::isnan(value)) return 0.0;
  if (std::isinf(value)) return value > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
  return value;
}

// Clamps into the range DateFromJson accepts: below the minimum becomes the minimum, and at or
// past the exclusive end becomes the next double from it toward zero.
Json DateToJson(double date) {
  if (std::isnan(date)) return 0.0;
  if (date < kMinAutomationDate) return kMinAutomationDate;
  if (date >= kEndAutomationDate) return std::nextafter(kEndAutomationDate, 0.0);
  return date;
}

// A single-member object, the only shape ByteArrayProblem and DecodeBytes accept.
Json EncodeBytes(std::span<const std::uint8_t> bytes) {
  Json value = Json::object();
  value[std::string(kBase64Key)] = Base64Encode(bytes);
  return value;
}

// Fails for anything but a well-formed byte-array object; the text is decoded once more after
// ByteArrayProblem has checked it.
std::optional<std::vector<std::uint8_t>> DecodeBytes(const Json& value) {
  if (!value.is_object() || !ByteArrayProblem(value).empty()) return std::nullopt;
  return Base64Decode(value.find(kBase64Key)->get_ref<const std::string&>());
}

// Encodes three bytes at a time into four characters and pads the tail with '='. Example: 5 bytes
// give one full group (4 characters) plus 2 left over (3 characters and '='), 8 in all, matching
// the reserved (5 + 2) / 3 * 4.
std::string Base64Encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    std::uint32_t group = bytes[at] << 16 | bytes[at + 1] << 8 | bytes[at + 2];
    for (int shift = 18; shift >= 0; shift -= 6) text += kBase64Alphabet[(group >> shift) & 0x3F];
  }
  size_t left = bytes.size() - at;
  if (left > 0) {
    // Missing bytes count as zero, so the bits under the padding are zero, as Base64Decode
    // requires.
    std::uint32_t group = bytes[at] << 16 | (left == 2 ? bytes[at + 1] << 8 : 0);
    text += kBase64Alphabet[(group >> 18) & 0x3F];
    text += kBase64Alphabet[(group >> 12) & 0x3F];
    text += left == 2 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
    text += '=';
  }
  return text;
}

// Accepts only padded text whose length is a multiple of 4, with no whitespace; empty text yields
// an empty vector.
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t at = 0; at < text.size(); at += 4) {
    bool last = at + 4 == text.size();
    // Padding may only end the text: "xx==" carries one byte, "xxx=" two.
    size_t padding = 0;
    if (last && text[at + 3] == '=') padding = text[at + 2] == '=' ? 2 : 1;
    std::array<int, 4> values{};
    for (size_t i = 0; i < 4 - padding; ++i) {
      values[i] = Base64Value(text[at + i]);
      if (values[i] < 0) return std::nullopt;
    }
    std::uint32_t group = values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3];
    // Bits below the last byte must be zero, or two texts would mean the same bytes.
    if ((padding == 2 && (group & 0xFFFF) != 0) || (padding == 1 && (group & 0xFF) != 0)) return std::nullopt;
    // Example: "QQ==" has values 16 and 16, group 0x410000, low 16 bits zero, one byte 0x41;
    // "QR==" leaves 0x1000 in the low bits and is refused.
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(group));
  }
  return bytes;
}

// Checks params against the method's list: array shape, then a count that lets trailing optional
// arguments be absent, then each supplied value's kind. The first failure sets error to a text
// naming the method and stops.
bool CheckArguments(const Method& method, const Json& params, std::string& error) {
  const size_t count = method.arguments.size();
  // Example: for GetJobID this reads "2 arguments (PrnPos, JobPos)".
  const std::string expects = std::to_string(count) + (count == 1 ? " argument" : " arguments") +
                              (count == 0 ? "" : " (" + ArgumentList(method) + ")");
  if (!params.is_array()) {
    error = std::string(method.name) + ": params must be an array of " + expects + ", got " + Describe(params);
    return false;
  }
  size_t required = count;
  while (required > 0 && method.arguments[required - 1].optional) --required;
  // An optional argument before a required one still counts as required, because trimming stops at
  // the last required argument.
  if (params.size() < required || params.size() > count) {
    error = std::string(method.name) + ": expects " + expects + ", got " + std::to_string(params.size());
    return false;
  }
  for (size_t i = 0; i < params.size(); ++i) {
    const Argument& argument = method.arguments[i];
    std::string why;
    if (!ValueMatches(argument.kind, params[i], &why)) {
      error = std::string(method.name) + ": argument " + std::to_string(i + 1) + " (" + std::string(argument.name) +
              "): " + why;
      return false;
    }
  }
  return true;
}

// Copies the in/out arguments from a positional params array into an object keyed by name, the
// shape MakeResult reads; a non-array gives an empty object, and positions past either list are
// ignored.
Json InOutValues(const Method& method, const Json& arguments) {
  Json values = Json::object();
  if (!arguments.is_array()) return values;
  for (size_t i = 0; i < method.arguments.size() && i < arguments.size(); ++i) {
    if (method.arguments[i].inOut) values[std::string(method.arguments[i].name)] = arguments[i];
  }
  return values;
}

// Builds the result: "return" only when the method has a result kind and a value was given, then
// each in/out argument found by name in inOutValues. Other members are dropped, and a non-object
// inOutValues adds nothing.
Json MakeResult(const Method& method, std::optional<Json> ret, Json inOutValues) {
  Json result = Json::object();
  if (method.result && ret) result[std::string(kReturnKey)] = std::move(*ret);
  if (!inOutValues.is_object()) return result;
  for (const Argument& argument : method.arguments) {
    if (!argument.inOut) continue;
    auto value = inOutValues.find(argument.name);
    if (value != inOutValues.end()) result[std::string(argument.name)] = std::move(*value);
  }
  return result;
}

// Checks a result: an object, "return" present exactly when the method has a result kind and of
// that kind, every in/out argument present and of its kind, and no other member. why receives the
// first failure.
bool ResultMatches(const Method& method, const Json& result, std::string* why) {
  const std::string name(method.name);
  auto fail = [why](std::string text) {
    if (why) *why = std::move(text);
    return false;
  };
  if (!result.is_object()) return fail(name + ": result must be an object, got " + Describe(result));
  std::string detail;
  auto ret = result.find(kReturnKey);
  if (method.result) {
    if (ret == result.end()) return fail(name + ": result lacks \"return\"");
    if (!ValueMatches(*method.result, *ret, &detail)) return fail(name + ": \"return\": " + detail);
  } else if (ret != result.end()) {
    return fail(name + ": returns nothing but the result has \"return\"");
  }
  for (const Argument& argument : method.arguments) {
    if (!argument.inOut) continue;
    auto value = result.find(argument.name);
    if (value == result.end()) return fail(name + ": result lacks in/out argument " + std::string(argument.name));
    if (!ValueMatches(argument.kind, *value, &detail)) {
      return fail(name + ": in/out argument " + std::string(argument.name) + ": " + detail);
    }
  }
  // An input-only argument echoed back also fails here, so a result never carries more than the
  // method declares.
  for (const auto& member : result.items()) {
    if (member.key() != kReturnKey && !IsInOutName(method, member.key())) {
      return fail(name + ": result has unknown member " + Quoted(member.key()));
    }
  }
  return true;
}

}  // namespace vpas::contract
