// The settings tree held in memory and its text form: parser, writer and path look-up.
#include "platform/linux/settings_tree_data.h"

#include "shared/text.h"

#include <charconv>
#include <cstdint>

namespace vpas::platform {
namespace {

// Serialise puts this line first, and Parse skips it as a ";" comment.
constexpr std::string_view kHeaderComment = "; Vexlor Print Admin settings tree\n";
// The limit counts bytes, not characters.
constexpr size_t kMaxKeyNameLength = 255;

// The parts of a "\"-separated path; nullopt when one part is not a valid key name.
std::optional<std::vector<std::string_view>> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  // An empty path gives no parts and stands for the root. A leading, trailing or doubled backslash
  // makes an empty part, which ValidKeyName rejects, so the whole path fails.
  if (path.empty()) return parts;
  size_t start = 0;
  while (true) {
    size_t sep = path.find('\\', start);
    // The last part runs to the end of the path.
    size_t length = sep == std::string_view::npos ? std::string_view::npos : sep - start;
    std::string_view part = path.substr(start, length);
    if (!SettingsTreeData::ValidKeyName(part)) return std::nullopt;
    parts.push_back(part);
    if (sep == std::string_view::npos) return parts;
    start = sep + 1;
  }
}

// Length of the well-formed UTF-8 sequence starting at text[i], 0 when there is none
// (overlong forms, surrogates and code points above U+10FFFF are not well formed).
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  size_t length;
  uint32_t codePoint;
  // C0 and C1 are excluded because they could only start overlong two-byte forms. Leads from F5 up
  // would exceed U+10FFFF. A stray continuation byte or another lead byte gives 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07u;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is not well formed.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0u) != 0x80u) return 0;
    codePoint = (codePoint << 6) | (byte(i + k) & 0x3Fu);
  }
  // E0 80 80 decodes to 0, below 0x800, so it is an overlong form. ED A0 80 decodes to 0xD800, a
  // surrogate. Both are rejected.
  if (length == 3 && (codePoint < 0x800 || (codePoint >= 0xD800 && codePoint <= 0xDFFF))) return 0;
  if (length == 4 && (codePoint < 0x10000 || codePoint > 0x10FFFF)) return 0;
  return length;
}

void AppendHexEscape(unsigned char c, std::string& out) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

// Backslash, quote and control characters are escaped. Well-formed UTF-8 is kept as it is, and any
// other byte at or above 0x80 becomes \xHH: a lone 0xFF is written as \xFF. The output is
// therefore valid UTF-8, and ReadQuoted restores the exact bytes.
void AppendQuoted(std::string_view text, std::string& out) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; ++i; continue;
      case '"': out += "\\\""; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    // Control characters without a short escape, and DEL, use \xHH; ESC is written as \x1B.
    if (c < 0x20 || c == 0x7F) {
      AppendHexEscape(c, out);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t length = Utf8SequenceLength(text, i); length > 0) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      AppendHexEscape(c, out);
      ++i;
    }
  }
  out += '"';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Reads the items of one line of the text form; every method leaves `error` set when it fails.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : line_(line) {}

  void SkipBlanks() {
    while (pos_ < line_.size() && IsBlank(line_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ >= line_.size(); }
  bool Consume(std::string_view token) {
    // substr clamps at the end of the line, so a token that would run past it does not match.
    if (line_.substr(pos_, token.size()) != token) return false;
    pos_ += token.size();
    return true;
  }
  bool Peek(char c) const { return pos_ < line_.size() && line_[pos_] == c; }

  // Text is appended to `out`, which is not cleared first. Every escape that AppendQuoted writes
  // is accepted, and \x takes exactly two hex digits: \x41 gives 'A'.
  bool ReadQuoted(std::string& out, std::string& error) {
    if (!Consume("\"")) {
      error = "expected a quoted text";
      return false;
    }
    while (pos_ < line_.size()) {
      char c = line_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash that ends the line falls through to the unterminated error.
      if (pos_ >= line_.size()) break;
      char escape = line_[pos_++];
      switch (escape) {
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'x': {
          int high = pos_ < line_.size() ? HexDigit(line_[pos_]) : -1;
          int low = pos_ + 1 < line_.size() ? HexDigit(line_[pos_ + 1]) : -1;
          if (high < 0 || low < 0) {
            error = "\\x must be followed by two hex digits";
            return false;
          }
          out += static_cast<char>(high * 16 + low);
          pos_ += 2;
          break;
        }
        default:
          error = std::string("unknown escape \\") + escape;
          return false;
      }
    }
    error = "unterminated quoted text";
    return false;
  }

  bool ReadDword(int32_t& out, std::string& error) {
    const char* begin = line_.data() + pos_;
    const char* end = line_.data() + line_.size();
    // from_chars accepts a leading '-' but no '+' or blanks, and leaves `out` untouched when it
    // fails. For example, 2147483648 reports out of range.
    auto [stop, ec] = std::from_chars(begin, end, out);
    if (ec == std::errc::result_out_of_range) {
      error = "dword value out of the 32-bit range";
      return false;
    }
    if (ec != std::errc()) {
      error = "dword: must be followed by a signed decimal number";
      return false;
    }
    pos_ += static_cast<size_t>(stop - begin);
    return true;
  }

 private:
  std::string_view line_;
  size_t pos_ = 0;
};

// Only spaces and tabs are trimmed; other whitespace stays part of the line.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool SettingsTreeData::ValidKeyName(std::string_view name) {
  // A backslash would split the name when it is read back as a path, so it is refused along with
  // control characters, DEL and names over 255 bytes.
  if (name.empty() || name.size() > kMaxKeyNameLength) return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

const SettingsTreeData::Node* SettingsTreeData::Find(std::string_view keyPath) const {
  auto parts = SplitPath(keyPath);
  // The lookup returns null when the path is invalid or any part is missing.
  if (!parts) return nullptr;
  const Node* node = &root_;
  for (std::string_view part : *parts) {
    const Node* next = nullptr;
    for (const Node& child : node->subKeys) {
      // Names match ignoring case, and the first match at each level wins. An empty path returns
      // the root itself.
      if (EqualsIgnoreCase(child.name, part)) {
        next = &child;
        break;
      }
    }
    if (next == nullptr) return nullptr;
    node = next;
  }
  return node;
}

SettingsTreeData::Node* SettingsTreeData::Find(std::string_view keyPath) {
  // The non-const lookup delegates to the const one, so the search is written once.
  return const_cast<Node*>(static_cast<const SettingsTreeData*>(this)->Find(keyPath));
}

SettingsTreeData::Node* SettingsTreeData::FindOrCreate(std::string_view keyPath) {
  auto parts = SplitPath(keyPath);
  // An empty path gives null, so values cannot be written to the root or read back from a file.
  if (!parts || parts->empty()) return nullptr;
  Node* node = &root_;
  for (std::string_view part : *parts) {
    Node* next = nullptr;
    for (Node& child : node->subKeys) {
      if (EqualsIgnoreCase(child.name, part)) {
        next = &child;
        break;
      }
    }
    if (next == nullptr) {
      // A new key keeps the spelling given in the path, while an existing key keeps its own
      // spelling. push_back may move sibling nodes, so a pointer returned earlier stays valid only
      // until its parent's subkeys change.
      node->subKeys.push_back(Node{std::string(part), {}, {}});
      next = &node->subKeys.back();
    }
    node = next;
  }
  return node;
}

bool SettingsTreeData::KeyExists(std::string_view keyPath) const { return Find(keyPath) != nullptr; }

std::optional<SettingValue> SettingsTreeData::ReadValue(std::string_view keyPath,
                                                        std::string_view valueName) const {
  const Node* node = Find(keyPath);
  if (node == nullptr) return std::nullopt;
  for (const auto& [name, value] : node->values) {
    if (EqualsIgnoreCase(name, valueName)) return value;
  }
  return std::nullopt;
}

bool SettingsTreeData::WriteValue(std::string_view keyPath, std::string_view valueName,
                                  const SettingValue& value) {
  // Missing keys on the path are created. The value name is not checked by ValidKeyName.
  Node* node = FindOrCreate(keyPath);
  if (node == nullptr) return false;
  for (auto& [name, existing] : node->values) {
    // A value that already exists is replaced in place, so it keeps its first spelling and its
    // position.
    if (EqualsIgnoreCase(name, valueName)) {
      existing = value;
      return true;
    }
  }
  node->values.emplace_back(std::string(valueName), value);
  return true;
}

bool SettingsTreeData::CreateKey(std::string_view keyPath) { return FindOrCreate(keyPath) != nullptr; }

bool SettingsTreeData::DeleteValue(std::string_view keyPath, std::string_view valueName) {
  // Deleting a value never creates a key, and a missing key or value gives false.
  Node* node = Find(keyPath);
  if (node == nullptr) return false;
  for (auto it = node->values.begin(); it != node->values.end(); ++it) {
    if (EqualsIgnoreCase(it->first, valueName)) {
      node->values.erase(it);
      return true;
    }
  }
  return false;
}

bool SettingsTreeData::DeleteKey(std::string_view keyPath) {
  // "A\B" splits into parent "A" and name "B". "B" alone has the root as its parent.
  size_t sep = keyPath.rfind('\\');
  std::string_view parentPath = sep == std::string_view::npos ? std::string_view() : keyPath.substr(0, sep);
  std::string_view name = sep == std::string_view::npos ? keyPath : keyPath.substr(sep + 1);
  // A trailing backslash or an empty path leaves an empty name, so the root can never be deleted.
  if (!ValidKeyName(name)) return false;
  Node* parent = Find(parentPath);
  if (parent == nullptr) return false;
  for (auto it = parent->subKeys.begin(); it != parent->subKeys.end(); ++it) {
    if (EqualsIgnoreCase(it->name, name)) {
      // The erase removes the whole subtree with the key.
      parent->subKeys.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<std::string> SettingsTreeData::SubKeyNames(std::string_view keyPath) const {
  std::vector<std::string> names;
  // A missing key and a key with no subkeys both give an empty list.
  if (const Node* node = Find(keyPath)) {
    for (const Node& child : node->subKeys) names.push_back(child.name);
  }
  return names;
}

std::vector<std::string> SettingsTreeData::ValueNames(std::string_view keyPath) const {
  std::vector<std::string> names;
  if (const Node* node = Find(keyPath)) {
    for (const auto& entry : node->values) names.push_back(entry.first);
  }
  return names;
}

// The tree is written depth-first in insertion order. The path is kept in one shared buffer, and
// after each child it is cut back to its mark.
void SettingsTreeData::SerialiseNode(const Node& node, std::string& path, std::string& out) {
  for (const Node& child : node.subKeys) {
    size_t mark = path.size();
    if (!path.empty()) path += '\\';
    path += child.name;
    // keys with subkeys but no values need no line: the subkeys' paths recreate them
    if (!child.values.empty() || child.subKeys.empty()) {
      out += '[';
      out += path;
      out += "]\n";
      for (const auto& [name, value] : child.values) {
        AppendQuoted(name, out);
        out += '=';
        if (const auto* text = std::get_if<std::string>(&value)) {
          AppendQuoted(*text, out);
        } else {
          out += "dword:";
          // to_string writes decimal with a '-' sign where needed, which ReadDword reads back.
          out += std::to_string(std::get<int32_t>(value));
        }
        out += '\n';
      }
    }
    SerialiseNode(child, path, out);
    path.resize(mark);
  }
}

std::string SettingsTreeData::Serialise() const {
  std::string out(kHeaderComment);
  std::string path;
  SerialiseNode(root_, path, out);
  return out;
}

std::optional<SettingsTreeData> SettingsTreeData::Parse(std::string_view text, std::string_view sourceName,
                                                        std::string& error) {
  // A fresh tree is built. The first bad line returns nullopt with "source:line: message", so no
  // partial tree is ever returned.
  SettingsTreeData data;
  Node* current = nullptr;
  size_t lineNumber = 0;
  auto fail = [&](const std::string& what) {
    error = std::string(sourceName) + ":" + std::to_string(lineNumber) + ": " + what;
    return std::nullopt;
  };

  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // After the last line, start moves past the end. A final newline therefore adds no extra line.
    start = end + 1;
    ++lineNumber;
    // CRLF line ends are accepted.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A UTF-8 byte order mark is dropped, but only at the start of the first line.
    if (lineNumber == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    line = TrimBlanks(line);
    if (line.empty() || line.front() == ';') continue;

    if (line.front() == '[') {
      // "[]" is rejected by the length check. A lone "[" fails because its last character is not
      // ']'.
      if (line.back() != ']' || line.size() < 3) return fail("a key line must be [path]");
      std::string_view path = line.substr(1, line.size() - 2);
      // A repeated key line, in any case, reopens the same key. Its earlier values still count for
      // the duplicate check below.
      current = data.FindOrCreate(path);
      if (current == nullptr) return fail("bad key path [" + std::string(path) + "]");
      continue;
    }
    if (line.front() != '"') return fail("expected [key path], \"name\"=value or a ; comment");
    // Values must follow a key line, because the root holds no values.
    if (current == nullptr) return fail("value before the first [key path] line");

    LineReader reader(line);
    std::string name;
    std::string what;
    if (!reader.ReadQuoted(name, what)) return fail(what);
    reader.SkipBlanks();
    if (!reader.Consume("=")) return fail("expected = after the value name");
    reader.SkipBlanks();
    SettingValue value;
    if (reader.Peek('"')) {
      std::string textValue;
      if (!reader.ReadQuoted(textValue, what)) return fail(what);
      value = std::move(textValue);
    } else if (reader.Consume("dword:")) {
      int32_t number = 0;
      if (!reader.ReadDword(number, what)) return fail(what);
      value = number;
    } else {
      return fail("expected a quoted text or dword:number after =");
    }
    reader.SkipBlanks();
    // A ';' after a value is an error, because comments are recognised only at the start of a
    // line.
    if (!reader.AtEnd()) return fail("unexpected text after the value");
    for (const auto& entry : current->values) {
      // The duplicate check ignores case, so "Name" and "name" in one key are rejected.
      if (EqualsIgnoreCase(entry.first, name)) return fail("value \"" + name + "\" given twice in one key");
    }
    current->values.emplace_back(std::move(name), std::move(value));
  }
  return data;
}

}  // namespace vpas::platform
