// The in-memory settings tree double.
#include "platform/sim/memory_settings_tree.h"

namespace vpas::platform {

// The key is created directly on data_, so it uses up no injected failure and exists even if
// FailNext was meant for the first change.
MemorySettingsTree::MemorySettingsTree() { data_.CreateKey("Software"); }

// Callers hold mutex_. Each change takes one failure: after FailNext(2) the next two changes fail
// and the third reaches data_.
bool MemorySettingsTree::TakeFailureLocked() {
  if (failNext_ <= 0) return false;
  --failNext_;
  return true;
}

bool MemorySettingsTree::KeyExists(std::string_view keyPath) {
  std::lock_guard lock(mutex_);
  // While reads fail, every key looks absent, including the "Software" key the constructor made.
  return !failReads_ && data_.KeyExists(keyPath);
}

std::optional<SettingValue> MemorySettingsTree::ReadValue(std::string_view keyPath, std::string_view valueName) {
  std::lock_guard lock(mutex_);
  if (failReads_) return std::nullopt;
  return data_.ReadValue(keyPath, valueName);
}

bool MemorySettingsTree::WriteValue(std::string_view keyPath, std::string_view valueName,
                                    const SettingValue& value) {
  std::lock_guard lock(mutex_);
  // The failure is taken before data_ is touched, so a failing change leaves the tree as it was;
  // failReads_ has no effect on changes.
  return !TakeFailureLocked() && data_.WriteValue(keyPath, valueName, value);
}

bool MemorySettingsTree::CreateKey(std::string_view keyPath) {
  std::lock_guard lock(mutex_);
  return !TakeFailureLocked() && data_.CreateKey(keyPath);
}

bool MemorySettingsTree::DeleteValue(std::string_view keyPath, std::string_view valueName) {
  std::lock_guard lock(mutex_);
  return !TakeFailureLocked() && data_.DeleteValue(keyPath, valueName);
}

bool MemorySettingsTree::DeleteKey(std::string_view keyPath) {
  std::lock_guard lock(mutex_);
  return !TakeFailureLocked() && data_.DeleteKey(keyPath);
}

std::vector<std::string> MemorySettingsTree::SubKeyNames(std::string_view keyPath) {
  std::lock_guard lock(mutex_);
  if (failReads_) return {};
  return data_.SubKeyNames(keyPath);
}

std::vector<std::string> MemorySettingsTree::ValueNames(std::string_view keyPath) {
  std::lock_guard lock(mutex_);
  if (failReads_) return {};
  return data_.ValueNames(keyPath);
}

void MemorySettingsTree::FailNext(int n) {
  std::lock_guard lock(mutex_);
  failNext_ = n;
}

void MemorySettingsTree::FailReads(bool fail) {
  std::lock_guard lock(mutex_);
  failReads_ = fail;
}

// Ignores failReads_, so a test can still dump the tree while reads are failing.
std::string MemorySettingsTree::Text() {
  std::lock_guard lock(mutex_);
  return data_.Serialise();
}

}  // namespace vpas::platform
