// Tests of the scrambled form of stored settings.
#include "shared/scramble.h"

#include <gtest/gtest.h>

#include <cctype>

namespace vpas {
namespace {

// Checks Scramble and Unscramble against their stored form: a 15-character suffix, each byte XORed
// with its 1-based position modulo 256, stored texts under 16 bytes reading as empty, and round
// trips of empty, short, long and all-byte values, including bytes that turn into NUL.
TEST(ScrambleTest, TheSuffixIsFifteenAlphanumericCharacters) {
  ASSERT_EQ(kScrambleSuffix.size(), 15u);
  for (char c : kScrambleSuffix) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

// An empty value scrambles to the 15 suffix bytes alone; Unscramble returns empty because 15 is
// under its 16-byte minimum, which here matches the value.
TEST(ScrambleTest, TheEmptyValueIsFifteenCharactersAndReadsBackEmpty) {
  std::string stored = Scramble("");
  EXPECT_EQ(stored.size(), 15u);
  EXPECT_EQ(Unscramble(stored), "");
}

TEST(ScrambleTest, EachByteIsXoredWithItsOneBasedPosition) {
  std::string stored = Scramble("ab");
  ASSERT_EQ(stored.size(), 17u);
  EXPECT_EQ(stored[0], static_cast<char>('a' ^ 1));
  EXPECT_EQ(stored[1], static_cast<char>('b' ^ 2));
  for (size_t i = 0; i < kScrambleSuffix.size(); ++i) {
    // After a two-byte value, suffix byte i sits at 1-based position i + 3.
    EXPECT_EQ(stored[2 + i], static_cast<char>(kScrambleSuffix[i] ^ (i + 3))) << i;
  }
}

TEST(ScrambleTest, StoredTextsShorterThanSixteenReadAsEmpty) {
  for (size_t length = 0; length < 16; ++length) {
    SCOPED_TRACE(length);
    EXPECT_EQ(Unscramble(std::string(length, 'Q')), "");
  }
}

TEST(ScrambleTest, ASixteenCharacterStoredTextReadsAsOneCharacter) {
  // Only the first byte is the value; the 15 trailing bytes are dropped without being compared to
  // the suffix.
  EXPECT_EQ(Unscramble("A" + std::string(15, 'z')), "@");  // 'A' XOR 1
}

TEST(ScrambleTest, ValuesRoundTrip) {
  std::string allBytes;
  for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
  const std::string cases[] = {"x", "65535", "secret with spaces", std::string("\x01\x02\x03", 3),
                               std::string(255, 'p'), std::string(256, 'p'), std::string(1000, 'k'), allBytes};
  for (const std::string& value : cases) {
    SCOPED_TRACE(value.size());
    EXPECT_EQ(Unscramble(Scramble(value)), value);
  }
}

TEST(ScrambleTest, PositionsWrapAfter255) {
  std::string value(300, 'm');
  std::string stored = Scramble(value);
  // Position 256 has low 8 bits 0, so byte 255 keeps its value and byte 256 starts again at 1.
  EXPECT_EQ(stored[255], 'm');  // position 256 XORs with 0
  EXPECT_EQ(stored[256], static_cast<char>('m' ^ 1));
  EXPECT_EQ(stored[254], static_cast<char>('m' ^ 255));
}

TEST(ScrambleTest, AByteEqualToItsPositionBecomesNulAndSurvives) {
  std::string stored = Scramble(std::string("\x01\x02", 2));
  // 0x01 XOR 1 and 0x02 XOR 2 are both 0, and the NUL bytes still read back.
  EXPECT_EQ(stored.substr(0, 2), std::string(2, '\0'));
  EXPECT_EQ(Unscramble(stored), std::string("\x01\x02", 2));
}

}  // namespace
}  // namespace vpas
