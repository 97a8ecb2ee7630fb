// UTF-8 decoding and repair.
#include "shared/utf8.h"

#include <cstdint>

namespace vpas {
namespace {

// The length of the well-formed sequence at `at` with its code point in `c`,
// or 0 when the bytes there are not one.
size_t SequenceAt(std::string_view text, size_t at, char32_t& c) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  size_t length = 0;
  if (lead < 0x80) {
    c = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    c = lead & 0x07;
  } else {
    return 0;
  }
  if (length > text.size() - at) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  // the shortest form only: an overlong "/" or NUL must not slip past checks made on the decoded text
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMinimum[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char32_t NextUtf8(std::string_view text, size_t& at) {
  char32_t c = 0;
  const size_t length = SequenceAt(text, at, c);
  if (length == 0) {
    ++at;
    return kReplacementCharacter;
  }
  at += length;
  return c;
}

size_t ValidUtf8Prefix(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    // most text is ASCII; it needs no decoding
    if (static_cast<uint8_t>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    char32_t c = 0;
    const size_t length = SequenceAt(text, at, c);
    if (length == 0) return at;
    at += length;
  }
  return at;
}

std::string ValidUtf8(std::string_view text) {
  size_t at = ValidUtf8Prefix(text);
  std::string out(text.substr(0, at));
  while (at < text.size()) AppendUtf8(out, NextUtf8(text, at));
  return out;
}

}  // namespace vpas
