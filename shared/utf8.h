// UTF-8 decoding and repair for text that arrives from outside: spool files, the spooler, job files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vpas {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Appends the UTF-8 form of `c`, which must be at most U+10FFFF.
void AppendUtf8(std::string& out, char32_t c);

// The code point at `at` (which must be < text.size()), moving `at` past it.
// A malformed sequence (bad lead or continuation byte, truncated, overlong,
// a surrogate, above U+10FFFF) gives U+FFFD and moves `at` by one byte only.
char32_t NextUtf8(std::string_view text, size_t& at);

// The length of the longest prefix that is valid UTF-8: text.size() when all
// of it is.
size_t ValidUtf8Prefix(std::string_view text);

// The text with every byte that NextUtf8 finds malformed replaced by U+FFFD;
// valid text comes back unchanged.
std::string ValidUtf8(std::string_view text);

}  // namespace vpas
