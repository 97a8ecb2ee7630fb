// Tests of the UTF-8 repair: each kind of malformed sequence, the edges of the valid ranges, and an exhaustive sweep.
#include "shared/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/valid_utf8.h"

namespace vpas {
namespace {

// Checks the UTF-8 repair against a table of malformed and edge-of-range sequences and against
// testing::IsValidUtf8 over exhaustive short inputs. Byte strings are compared through Hex so a
// failure shows each byte. The expected repair replaces each byte of a malformed sequence with its
// own U+FFFD, so a bad three-byte sequence becomes three replacement characters.
const std::string kFffd = "\xEF\xBF\xBD";

// Writes each byte as two upper-case hex digits and a space, so EXPECT_EQ prints readable bytes,
// embedded NUL included.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
    out += ' ';
  }
  return out;
}

TEST(Utf8Test, MalformedBytesBecomeReplacementCharactersOneByteAtATime) {
  struct Case {
    const char* what;
    std::string input;
    std::string expected;
    size_t validPrefix;
  };
  // validPrefix is the offset of the first malformed byte; a truncated or overlong sequence is
  // replaced one byte at a time, so "a" E2 82 gives "a" and two U+FFFD, and the cut F0 9F 98 gives
  // three before "z".
  const Case cases[] = {
      {"empty", "", "", 0},
      {"ASCII with NUL", std::string("a\0b", 3), std::string("a\0b", 3), 3},
      {"two-byte", "gr\xC3\xBC\xC3\x9F" "e", "gr\xC3\xBC\xC3\x9F" "e", 7},
      {"three-byte", "\xE2\x82\xAC", "\xE2\x82\xAC", 3},
      {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 4},
      {"U+D7FF below the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF", 3},
      {"U+E000 above the surrogates", "\xEE\x80\x80", "\xEE\x80\x80", 3},
      {"U+10FFFF the last", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", 4},
      {"U+FFFD itself", kFffd, kFffd, 3},
      {"lone continuation byte", "\x80", kFffd, 0},
      {"byte 0xFF", "a\xFF" "b", "a" + kFffd + "b", 1},
      {"byte 0xFE", "\xFE", kFffd, 0},
      {"three-byte cut after two", "a\xE2\x82", "a" + kFffd + kFffd, 1},
      {"two-byte lead at the end", "x\xC3", "x" + kFffd, 1},
      {"four-byte cut after three", "\xF0\x9F\x98" "z", kFffd + kFffd + kFffd + "z", 0},
      {"lead followed by ASCII", "\xC3(", kFffd + "(", 0},
      {"overlong slash, two bytes", "\xC0\xAF", kFffd + kFffd, 0},
      {"overlong NUL, two bytes", "\xC0\x80", kFffd + kFffd, 0},
      {"overlong, three bytes", "\xE0\x80\xAF", kFffd + kFffd + kFffd, 0},
      {"overlong, four bytes", "\xF0\x8F\xBF\xBF", kFffd + kFffd + kFffd + kFffd, 0},
      {"high surrogate U+D800", "\xED\xA0\x80", kFffd + kFffd + kFffd, 0},
      {"low surrogate U+DFFF", "ok\xED\xBF\xBF", "ok" + kFffd + kFffd + kFffd, 2},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd, 0},
      {"five-byte form", "\xF8\x88\x80\x80\x80", kFffd + kFffd + kFffd + kFffd + kFffd, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string repaired = ValidUtf8(c.input);
    EXPECT_EQ(Hex(repaired), Hex(c.expected));
    EXPECT_TRUE(testing::IsValidUtf8(repaired));
    EXPECT_EQ(ValidUtf8Prefix(c.input), c.validPrefix);
  }
}

TEST(Utf8Test, NextUtf8StepsOverAWholeSequenceButOneByteOfAMalformedOne) {
  // A euro sign, the same sequence cut after two bytes, then "a": the whole sequence moves at by
  // 3, each byte of the cut one by 1.
  const std::string text = "\xE2\x82\xAC\xE2\x82" "a";
  size_t at = 0;
  EXPECT_EQ(NextUtf8(text, at), U'\u20AC');
  EXPECT_EQ(at, 3u);
  EXPECT_EQ(NextUtf8(text, at), kReplacementCharacter);
  EXPECT_EQ(at, 4u);
  EXPECT_EQ(NextUtf8(text, at), kReplacementCharacter);
  EXPECT_EQ(at, 5u);
  EXPECT_EQ(NextUtf8(text, at), U'a');
  EXPECT_EQ(at, 6u);
}

TEST(Utf8Test, AppendUtf8EncodesTheEdgesOfEachLength) {
  const struct {
    char32_t c;
    std::string utf8;
  } cases[] = {{0x7F, "\x7F"},          {0x80, "\xC2\x80"},         {0x7FF, "\xDF\xBF"},
               {0x800, "\xE0\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"},   {0x10000, "\xF0\x90\x80\x80"},
               {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.c));
    std::string out;
    AppendUtf8(out, c.c);
    EXPECT_EQ(Hex(out), Hex(c.utf8));
    size_t at = 0;
    // Decoding the encoded form must give back the code point and consume every byte.
    EXPECT_EQ(NextUtf8(out, at), c.c);
    EXPECT_EQ(at, out.size());
  }
}

// Every one- and two-byte input, and every three-byte input and four-byte
// input over the bytes that decide validity, against the independent check.
TEST(Utf8Test, AgreesWithAnIndependentCheckOnEveryShortInput) {
  const auto check = [](const std::string& input) {
    const bool valid = testing::IsValidUtf8(input);
    const std::string repaired = ValidUtf8(input);
    // A failure means the prefix disagrees with the independent check on validity, the repair is
    // not valid, or valid input was changed.
    if ((ValidUtf8Prefix(input) == input.size()) != valid || !testing::IsValidUtf8(repaired) ||
        (valid && repaired != input)) {
      ADD_FAILURE() << "input " << Hex(input) << " gave " << Hex(repaired);
      return false;
    }
    return true;
  };
  // All 256 one-byte and 65536 two-byte inputs.
  for (int a = 0; a < 256; ++a) {
    if (!check(std::string(1, static_cast<char>(a)))) return;
    for (int b = 0; b < 256; ++b) {
      if (!check({static_cast<char>(a), static_cast<char>(b)})) return;
    }
  }
  // Three-byte inputs start only from 0xC0 up, since a lower first byte cannot start a multi-byte
  // sequence.
  for (int a = 0xC0; a < 0x100; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int c = 0; c < 256; ++c) {
        if (!check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)})) return;
      }
    }
  }
  // These bytes sit on the edges of the ranges that decide validity: ASCII, the continuation range
  // 0x80 to 0xBF with its 0x8F/0x90 and 0x9F/0xA0 splits, and the bytes beyond it.
  const int edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (int a = 0xF0; a < 0x100; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int c : edges) {
        for (int d : edges) {
          // The sweep stops at the first failure, so one mismatch is reported once instead of
          // millions of times.
          if (!check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)})) {
            return;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vpas
