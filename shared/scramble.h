// The scrambled form of stored settings that are not secrets (the user logon's permission mask, console values).
#pragma once

#include <string>
#include <string_view>

namespace vpas {

// Appended to every value before scrambling; server and console share it.
inline constexpr std::string_view kScrambleSuffix = "Vx4pQ7rLm2Kd9Tz";

// value + kScrambleSuffix, each byte at 1-based position i XORed with the low 8 bits of i.
// A byte equal to its position becomes NUL; the settings file carries NUL bytes,
// so the result is stored as it is. Never fails.
std::string Scramble(std::string_view value);

// The value of a scrambled string: empty when `stored` is shorter than 16 bytes,
// else the bytes before the last 15, each XORed back with its position. The
// suffix itself is not checked. Never fails.
std::string Unscramble(std::string_view stored);

}  // namespace vpas
