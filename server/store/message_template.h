// The quota notice template MSGS.DAT: loading its lines and filling in the placeholders.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vpas::store {

// File name of the template in the data directory.
inline constexpr std::string_view kMessageTemplateFileName = "MSGS.DAT";

// The template a new installation starts with; consoles replace its lines later.
inline constexpr std::string_view kDefaultMessageTemplate =
    "Dear %U,\n"
    "your print quota has been exceeded by %O %T with your print job on %P.\n"
    "Please contact your administrator if you need a higher quota.\n";

// The lines of a template text. Line breaks are "\r\n", "\n" or "\r"; a break at
// the very end does not start another line.
std::vector<std::string> SplitTemplateLines(std::string_view text);

// The lines of the file at `path`; nullopt when it does not exist or cannot be read.
std::optional<std::vector<std::string>> LoadMessageTemplate(const std::string& path);

// In each line every "%U" is replaced by `user`, then in that result every "%O"
// by `over`, then every "%T" by `unit`, then every "%P" by `printer`; the result
// is the lines concatenated, each preceded by one space. Placeholders are
// case-sensitive; text brought in by one replacement is seen by the later ones.
std::string ExpandMessageTemplate(const std::vector<std::string>& lines, std::string_view user,
                                  std::string_view over, std::string_view unit, std::string_view printer);

// LoadMessageTemplate and ExpandMessageTemplate; empty when the file is missing.
std::string ExpandMessageTemplateFile(const std::string& path, std::string_view user, std::string_view over,
                                      std::string_view unit, std::string_view printer);

}  // namespace vpas::store
