// The RequestRoot of a CUPS configuration and the names of job documents under it.
#include "platform/linux/cups_files.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace vpas::platform {
namespace {

// Strips spaces, tabs and carriage returns from both ends, so indented directives and lines ending
// in CRLF compare like plain ones. Newlines never reach it, because the caller splits on them
// first.
std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Compares the whole name letter by letter, ignoring case. Lengths must match, so "RequestRootX"
// is not taken for "RequestRoot".
bool IsDirective(std::string_view name, std::string_view wanted) {
  return name.size() == wanted.size() && std::equal(name.begin(), name.end(), wanted.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

// Every line is scanned and root is overwritten on each match, so the last RequestRoot with a
// value wins. A directive with no value leaves the earlier root in place.
std::string CupsRequestRoot(std::string_view configText) {
  std::string root(kDefaultRequestRoot);
  while (!configText.empty()) {
    const auto end = configText.find('\n');
    const std::string_view line = Trim(configText.substr(0, end));
    // When no newline is left, the rest of the text is consumed whole, so a last line without '\n'
    // is still read and the loop then ends.
    configText.remove_prefix(end == std::string_view::npos ? configText.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos || !IsDirective(line.substr(0, gap), "RequestRoot")) continue;
    // The value is everything after the first blank, trimmed. A path with inner spaces such as
    // "/tmp/cups test/spool" is kept whole.
    const std::string_view value = Trim(line.substr(gap));
    if (!value.empty()) root.assign(value);
  }
  return root;
}

std::string CupsDocumentFile(std::string_view requestRoot, uint32_t jobId, int document) {
  char name[40];
  // %05u pads to at least five digits and never truncates: job 42 gives "/d00042-001", job 1234567
  // gives "/d1234567-001". Forty bytes hold the longest unsigned and int values.
  std::snprintf(name, sizeof name, "/d%05u-%03d", static_cast<unsigned>(jobId), document);
  std::string path(requestRoot);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path + name;
}

}  // namespace vpas::platform
