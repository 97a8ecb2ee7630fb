// The settings tree held in memory: look-up, change, and the text form it is stored in.
//
// Text form, one item a line ("\n" or "\r\n" line ends; blank lines and lines
// starting with ";" are ignored):
//   [Software\VexlorPrintAdmin4.0\Host]     a key, by its full path
//   "Host"="smtp.example.org"               a string value of the key above
//   "Port"=dword:25                         a 32-bit value, signed decimal
// Quoted names and strings use the escapes \\ \" \n \r \t and \xNN, so any byte
// string (NUL and bytes that are not UTF-8 included) survives a round trip.
// Key names are written as they are: they may not hold "\" or control bytes.
// A key is written when it has values or no subkeys; its parents are implied.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/settings_tree.h"

namespace vpas::platform {

// Not thread-safe: the owner serialises access. Copies are deep.
class SettingsTreeData {
 public:
  // An empty tree: not even "Software" exists.
  SettingsTreeData() = default;

  // nullopt when the text does not parse; `error` is then
  // "<sourceName>:<line>: <what is wrong>".
  static std::optional<SettingsTreeData> Parse(std::string_view text, std::string_view sourceName,
                                               std::string& error);
  std::string Serialise() const;

  // The empty path is the root above "Software": it exists and holds no values.
  bool KeyExists(std::string_view keyPath) const;
  std::optional<SettingValue> ReadValue(std::string_view keyPath, std::string_view valueName) const;
  // False only when the path is not a valid key path (empty, an empty or
  // over-long part, control bytes); missing keys are created.
  bool WriteValue(std::string_view keyPath, std::string_view valueName, const SettingValue& value);
  bool CreateKey(std::string_view keyPath);
  // False when the value or key is missing.
  bool DeleteValue(std::string_view keyPath, std::string_view valueName);
  bool DeleteKey(std::string_view keyPath);
  std::vector<std::string> SubKeyNames(std::string_view keyPath) const;
  std::vector<std::string> ValueNames(std::string_view keyPath) const;

  // Exact equality, names compared with their case.
  bool operator==(const SettingsTreeData& other) const = default;

  // A key name that CreateKey accepts as one part of a path.
  static bool ValidKeyName(std::string_view name);

 private:
  struct Node {
    std::string name;
    std::vector<Node> subKeys;
    std::vector<std::pair<std::string, SettingValue>> values;
    bool operator==(const Node& other) const = default;
  };

  const Node* Find(std::string_view keyPath) const;
  Node* Find(std::string_view keyPath);
  Node* FindOrCreate(std::string_view keyPath);
  static void SerialiseNode(const Node& node, std::string& path, std::string& out);

  Node root_;
};

}  // namespace vpas::platform
