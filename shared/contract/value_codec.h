// The one JSON encoding of the remote interface's values, and the checks of calls and results against a method.
//
// Design note. Each kind has exactly one form on the wire, so that a value is
// either accepted as it stands or refused with a reason; nothing is coerced:
//   I4, INT  a JSON integer from -2^31 to 2^31 - 1 (3.0 is not an integer)
//   I8       a JSON integer within 64 signed bits (the packed quota values)
//   BOOL     true or false (not 0 or -1)
//   BSTR     a JSON string of valid UTF-8
//   R8       a finite JSON number
//   DATE     a finite JSON number of days since 30 December 1899 (fraction =
//            time of day) between 1 January 100 and the end of 31 December 9999
//   CY       a JSON integer counting ten-thousandths (Money units)
//   VARIANT  null (empty), true/false, a finite number, a valid UTF-8 string,
//            or a byte array as {"base64":"..."} (standard alphabet, padded,
//            no line breaks)
// A call's params are a JSON array with one value per argument, in and in/out
// alike, in table order. Its result is a JSON object: the return value under
// "return" (absent when the method returns nothing), and each in/out argument
// under its own name. Every function here is pure and thread-safe, none
// throws on any input, and every reason it gives is valid UTF-8 however
// malformed the value was.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/contract/contract.h"
#include "shared/money.h"

namespace vpas::contract {

inline constexpr std::string_view kReturnKey = "return";
inline constexpr std::string_view kBase64Key = "base64";
// 1 January 100 00:00 and the first moment after 31 December 9999.
inline constexpr double kMinAutomationDate = -657434.0;
inline constexpr double kEndAutomationDate = 2958466.0;

// Whether `value` is the encoding of `kind`. On false, *why (when why is not
// null) is set to what is wrong, e.g. "expected I4 (an integer within 32 bits),
// got 2147483648".
bool ValueMatches(Kind kind, const nlohmann::json& value, std::string* why);

// Readers: the value when it is the encoding of that kind, else nullopt.
std::optional<std::int32_t> I4FromJson(const nlohmann::json& value);  // I4 and INT
std::optional<std::int64_t> I8FromJson(const nlohmann::json& value);
std::optional<bool> BoolFromJson(const nlohmann::json& value);
std::optional<std::string> BstrFromJson(const nlohmann::json& value);
std::optional<double> R8FromJson(const nlohmann::json& value);
std::optional<double> DateFromJson(const nlohmann::json& value);
std::optional<Money> CyFromJson(const nlohmann::json& value);

// Writers for the kinds whose JSON form is not simply the C++ value (integers,
// booleans and valid UTF-8 strings convert by nlohmann::json's own
// constructors).
nlohmann::json ToJson(Money amount);
// A string with every malformed UTF-8 byte replaced by U+FFFD, so that text
// from files or the spooler always makes a valid BSTR.
nlohmann::json BstrToJson(std::string_view text);
// NaN becomes 0.0 and the infinities the largest finite doubles.
nlohmann::json R8ToJson(double value);
// NaN becomes 0.0; dates outside the valid range clamp to its ends.
nlohmann::json DateToJson(double date);

// A byte array as a VARIANT: {"base64":"..."}.
nlohmann::json EncodeBytes(std::span<const std::uint8_t> bytes);
// The bytes of a {"base64":"..."} value; nullopt for anything else, including
// an object with other members and text that is not canonical padded base64.
std::optional<std::vector<std::uint8_t>> DecodeBytes(const nlohmann::json& value);

// Standard base64 with padding. The decoder refuses (nullopt) characters
// outside the alphabet, whitespace, a length that is not a multiple of four,
// misplaced padding, and padding bits that are not zero, so each byte
// sequence has exactly one accepted text.
std::string Base64Encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

// Whether `params` fits `method`: a JSON array with one value of the right
// kind per argument, the optional trailing ones allowed to be left out. On false, `error` names the method, the argument
// (1-based position and name) and what was wrong; on true it is left as it was.
bool CheckArguments(const Method& method, const nlohmann::json& params, std::string& error);

// The in/out arguments of a call as an object keyed by their names, taken
// from `arguments` (the params array, after the method has changed it).
// Positions missing from `arguments` are left out.
nlohmann::json InOutValues(const Method& method, const nlohmann::json& arguments);

// The result object of a call: `ret` under "return" when the method has a
// result kind (ignored otherwise), and each in/out argument of the method
// found in `inOutValues` (an object keyed by argument name) under its name.
// Other members of `inOutValues` are dropped. The kinds are not checked here:
// ResultMatches does that.
nlohmann::json MakeResult(const Method& method, std::optional<nlohmann::json> ret, nlohmann::json inOutValues);

// Whether `result` is exactly the result object of `method`: "return" present
// (and of the result kind) exactly when the method has a result, every in/out
// argument present with its kind, and no other member. On false, *why (when
// not null) says what is wrong and names the method.
bool ResultMatches(const Method& method, const nlohmann::json& result, std::string* why);

}  // namespace vpas::contract
