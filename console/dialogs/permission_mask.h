// The restricted-access permission mask as the console reads and stores it in the server's settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vpas::console {

class ServerCalls;

// Settings key under which the server keeps the two passwords and the mask.
inline constexpr char kProductKey[] = "VexlorPrintAdmin4.0";
inline constexpr char kPermValue[] = "Perm";

// Bits of the mask, one per console function a restricted logon may use.
inline constexpr int kPermPrinters = 1;
inline constexpr int kPermJobs = 2;
inline constexpr int kPermUsers = 4;
inline constexpr int kPermStatistic = 8;
inline constexpr int kPermSearch = 16;
inline constexpr int kPermEvents = 32;
inline constexpr int kPermOptions = 64;
inline constexpr int kPermPapers = 128;

// The mask's stored decimal text as a number; nothing when the text is empty
// or not a whole decimal number.
std::optional<int> ParseMask(std::string_view text);

// The stored mask's text as the server keeps it ("" when none is stored).
// Throws ServerCallError.
std::string LoadMaskText(ServerCalls& server);

}  // namespace vpas::console
