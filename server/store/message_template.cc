// Loading and expanding the quota notice template.
#include "server/store/message_template.h"

#include <fstream>
#include <iterator>

namespace vpas::store {
namespace {

// Every occurrence, left to right; the inserted text is not searched again.
std::string ReplaceAll(std::string_view text, std::string_view pattern, std::string_view replacement) {
  // Each search resumes just past the match, so inserted text is never searched again: "%%UU" with
  // "%U" as "ann" matches at 1, appends "%" and "ann", resumes at 3 and appends "U", giving
  // "%annU".
  std::string result;
  size_t start = 0;
  while (true) {
    size_t found = text.find(pattern, start);
    if (found == std::string_view::npos) break;
    result.append(text.substr(start, found - start));
    result.append(replacement);
    start = found + pattern.size();
  }
  result.append(text.substr(start));
  return result;
}

}  // namespace

std::vector<std::string> SplitTemplateLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Stopping once start reaches the end means a final break adds no empty line, and empty text
  // gives no lines at all.
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
    // A "\n" right after "\r" belongs to the same break, so "a\r\n\r\nb" gives "a", "", "b".
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return lines;
}

std::optional<std::vector<std::string>> LoadMessageTemplate(const std::string& path) {
  // Binary mode hands "\r" bytes to the splitter unchanged, so it alone decides what counts as a
  // break.
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::nullopt;
  return SplitTemplateLines(text);
}

std::string ExpandMessageTemplate(const std::vector<std::string>& lines, std::string_view user,
                                  std::string_view over, std::string_view unit, std::string_view printer) {
  std::string result;
  for (const std::string& line : lines) {
    std::string expanded = ReplaceAll(line, "%U", user);
    expanded = ReplaceAll(expanded, "%O", over);
    expanded = ReplaceAll(expanded, "%T", unit);
    expanded = ReplaceAll(expanded, "%P", printer);
    // Each line, even an empty one, gets one space before it, so the result starts with a space
    // and no lines give an empty string.
    result += ' ';
    result += expanded;
  }
  return result;
}

std::string ExpandMessageTemplateFile(const std::string& path, std::string_view user, std::string_view over,
                                      std::string_view unit, std::string_view printer) {
  auto lines = LoadMessageTemplate(path);
  // A missing or unreadable file gives the same empty string as a file with no lines.
  if (!lines) return {};
  return ExpandMessageTemplate(*lines, user, over, unit, printer);
}

}  // namespace vpas::store
