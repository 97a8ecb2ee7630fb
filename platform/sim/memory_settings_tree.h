// A settings tree held only in memory, for tests and embedded runs, with failures on demand.
#pragma once

#include <mutex>
#include <string>

#include "platform/linux/settings_tree_data.h"
#include "platform/settings_tree.h"

namespace vpas::platform {

// Behaves as the settings file does, without a file. Thread-safe.
class MemorySettingsTree final : public SettingsTree {
 public:
  // Starts with the key "Software", as a new settings file does.
  MemorySettingsTree();

  bool KeyExists(std::string_view keyPath) override;
  std::optional<SettingValue> ReadValue(std::string_view keyPath, std::string_view valueName) override;
  bool WriteValue(std::string_view keyPath, std::string_view valueName, const SettingValue& value) override;
  bool CreateKey(std::string_view keyPath) override;
  bool DeleteValue(std::string_view keyPath, std::string_view valueName) override;
  bool DeleteKey(std::string_view keyPath) override;
  std::vector<std::string> SubKeyNames(std::string_view keyPath) override;
  std::vector<std::string> ValueNames(std::string_view keyPath) override;

  // The next n changes (WriteValue, CreateKey, DeleteValue, DeleteKey) fail:
  // they return false and change nothing, as a full disk would.
  void FailNext(int n);
  // While on, every read behaves as an unreadable tree: no keys, no values.
  void FailReads(bool fail);
  // The tree in the settings file's text form, for failure messages.
  std::string Text();

 private:
  // Consumes one injected failure; true when this change must fail.
  bool TakeFailureLocked();

  std::mutex mutex_;
  SettingsTreeData data_;   // guarded by mutex_
  int failNext_ = 0;        // guarded by mutex_
  bool failReads_ = false;  // guarded by mutex_
};

}  // namespace vpas::platform
