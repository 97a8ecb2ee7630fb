// The machine-wide settings tree: keys that hold subkeys and typed values, as the registry keeps them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vpas::platform {

// A stored value: a byte string (may hold any byte, NUL included) or a 32-bit integer.
using SettingValue = std::variant<std::string, int32_t>;

// Key paths are "\"-separated from the root ("Software\VexlorPrintAdmin4.0\Host").
// Key and value names compare case-insensitively (ASCII) and keep the case they
// were created with, as the registry does.
// Thread-safe: every operation may be called from any thread.
// No operation throws: failures are the documented false / nullopt / empty results.
class SettingsTree {
 public:
  virtual ~SettingsTree() = default;

  virtual bool KeyExists(std::string_view keyPath) = 0;
  // nullopt when the key or the value is missing or the tree cannot be read.
  virtual std::optional<SettingValue> ReadValue(std::string_view keyPath, std::string_view valueName) = 0;
  // Creates every missing key on the path. False when the change could not be stored.
  virtual bool WriteValue(std::string_view keyPath, std::string_view valueName, const SettingValue& value) = 0;
  // Creates the key and its missing parents. False when the change could not be stored.
  virtual bool CreateKey(std::string_view keyPath) = 0;
  // False when the value was missing or the change could not be stored.
  virtual bool DeleteValue(std::string_view keyPath, std::string_view valueName) = 0;
  // Removes the key with everything below it. False when it was missing or could not be stored.
  virtual bool DeleteKey(std::string_view keyPath) = 0;
  // Names of the direct subkeys / values of a key, in creation order; empty when missing.
  virtual std::vector<std::string> SubKeyNames(std::string_view keyPath) = 0;
  virtual std::vector<std::string> ValueNames(std::string_view keyPath) = 0;
};

}  // namespace vpas::platform
