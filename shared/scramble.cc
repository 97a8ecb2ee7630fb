// The scrambled form: a fixed suffix and a position-keyed XOR.
#include "shared/scramble.h"

namespace vpas {
namespace {

void XorWithPositions(std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char>(static_cast<unsigned char>(text[i]) ^ ((i + 1) & 0xFFu));
  }
}

}  // namespace

std::string Scramble(std::string_view value) {
  std::string text(value);
  text += kScrambleSuffix;
  XorWithPositions(text);
  return text;
}

std::string Unscramble(std::string_view stored) {
  if (stored.size() < kScrambleSuffix.size() + 1) return {};
  std::string text(stored.substr(0, stored.size() - kScrambleSuffix.size()));
  XorWithPositions(text);
  return text;
}

}  // namespace vpas
