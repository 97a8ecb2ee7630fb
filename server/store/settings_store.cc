// Settings accessors over the settings tree and the typed server settings.
#include "server/store/settings_store.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "shared/scramble.h"

namespace vpas::store {
namespace {

// The name appears twice: parent P and name Port give the key Software\P\Port, and the value
// inside it is also named Port.
std::string SettingKeyPath(std::string_view parent, std::string_view name) {
  std::string path(kSoftwareKey);
  path += '\\';
  path += parent;
  path += '\\';
  path += name;
  return path;
}

// An empty string becomes "/", since it has no last character to test.
std::string WithTrailingSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

SettingsStore::SettingsStore(platform::SettingsTree& tree, std::string dataDir)
    : tree_(tree), dataDir_(std::move(dataDir)) {}

std::optional<platform::SettingValue> SettingsStore::ReadRaw(std::string_view parent, std::string_view name) {
  // A missing key, a missing value or a failed read of the tree all come back as an empty
  // optional; callers here cannot tell them apart.
  return tree_.ReadValue(SettingKeyPath(parent, name), name);
}

std::string SettingsStore::ReadSettingString(std::string_view parent, std::string_view name) {
  auto value = ReadRaw(parent, name);
  if (!value) return {};
  // A value stored as an integer reads as empty text, the same as a missing one.
  if (auto* text = std::get_if<std::string>(&*value)) return std::move(*text);
  return {};
}

int32_t SettingsStore::ReadSettingInt(std::string_view parent, std::string_view name) {
  auto value = ReadRaw(parent, name);
  // -1 also means "missing" here, so a stored -1 cannot be told from no value. ReadIntOr keeps the
  // two apart for the settings that have their own defaults.
  if (!value) return -1;
  if (auto* number = std::get_if<int32_t>(&*value)) return *number;
  return -1;
}

bool SettingsStore::WriteSettingString(std::string_view value, std::string_view parent, std::string_view name) {
  // Only Software has to exist beforehand; the write creates the parent and name subkeys. The
  // check keeps a write from recreating a deleted Software key.
  if (!tree_.KeyExists(kSoftwareKey)) return false;
  return tree_.WriteValue(SettingKeyPath(parent, name), name, std::string(value));
}

bool SettingsStore::WriteSettingInt(int32_t value, std::string_view parent, std::string_view name) {
  if (!tree_.KeyExists(kSoftwareKey)) return false;
  return tree_.WriteValue(SettingKeyPath(parent, name), name, value);
}

std::string SettingsStore::ReadFolderSetting(std::string_view parent, std::string_view name) {
  std::string folder = ReadSettingString(parent, name);
  // A stored folder is returned exactly as written, without the trailing "/" that the
  // data-directory fallback gets.
  if (!folder.empty()) return folder;
  return WithTrailingSlash(dataDir_);
}

std::string SettingsStore::ReadScrambledString(std::string_view parent, std::string_view name) {
  // A missing or unreadable value reaches Unscramble as empty text.
  return Unscramble(ReadSettingString(parent, name));
}

bool SettingsStore::WriteScrambledString(std::string_view value, std::string_view parent, std::string_view name) {
  return WriteSettingString(Scramble(value), parent, name);
}

int32_t SettingsStore::ReadIntOr(std::string_view name, int32_t fallback) {
  auto value = ReadRaw(kProductKey, name);
  if (!value) return fallback;
  if (auto* number = std::get_if<int32_t>(&*value)) return *number;
  return fallback;
}

MailSettings SettingsStore::ReadMailSettings() {
  MailSettings mail;
  mail.Host = ReadSettingString(kProductKey, setting::kHost);
  mail.UserID = ReadSettingString(kProductKey, setting::kUserID);
  mail.FromAddr = ReadSettingString(kProductKey, setting::kFromAddr);
  mail.FromName = ReadSettingString(kProductKey, setting::kFromName);
  mail.Subject = ReadSettingString(kProductKey, setting::kSubject);
  mail.NotifySubject = NotifySubject();
  mail.Body = ReadSettingString(kProductKey, setting::kBody);
  // The port has no default of its own and keeps -1 when missing.
  mail.Port = ReadSettingInt(kProductKey, setting::kPort);
  return mail;
}

bool SettingsStore::WriteMailSettings(const MailSettings& mail) {
  bool ok = WriteSettingString(mail.Host, kProductKey, setting::kHost);
  // Placing the call before "&& ok" runs every write even after one fails, and ok ends false if
  // any of them failed.
  ok = WriteSettingString(mail.UserID, kProductKey, setting::kUserID) && ok;
  ok = WriteSettingString(mail.FromAddr, kProductKey, setting::kFromAddr) && ok;
  ok = WriteSettingString(mail.FromName, kProductKey, setting::kFromName) && ok;
  ok = WriteSettingString(mail.Subject, kProductKey, setting::kSubject) && ok;
  ok = WriteSettingString(mail.Body, kProductKey, setting::kBody) && ok;
  ok = WriteSettingInt(mail.Port, kProductKey, setting::kPort) && ok;
  return ok;
}

std::string SettingsStore::NotifySubject() {
  std::string subject = ReadSettingString(kProductKey, setting::kNotifySubject);
  return subject.empty() ? std::string(kDefaultNotifySubject) : subject;
}

int32_t SettingsStore::PjlPort() { return ReadIntOr(setting::kPjlPort, kDefaultPjlPort); }

int32_t SettingsStore::SnmpPort() { return ReadIntOr(setting::kSnmpPort, kDefaultSnmpPort); }

int32_t SettingsStore::PictureTimeLimit() {
  const int32_t seconds = ReadIntOr(setting::kPictureTimeLimit, kDefaultPictureTimeLimit);
  // Stored values below 1 also fall back, unlike the other integer settings. A stored 0 or -5
  // gives 20, while 1 stays 1.
  return seconds >= 1 ? seconds : kDefaultPictureTimeLimit;
}

std::string SettingsStore::SnmpGetCommunity() {
  std::string community = ReadSettingString(kProductKey, setting::kSnmpGetCommunity);
  return community.empty() ? std::string(kDefaultSnmpCommunity) : community;
}

std::string SettingsStore::SnmpSetCommunity() {
  std::string community = ReadSettingString(kProductKey, setting::kSnmpSetCommunity);
  return community.empty() ? std::string(kDefaultSnmpCommunity) : community;
}

int32_t SettingsStore::Duplex() { return ReadIntOr(setting::kDuplex, kDefaultDuplexPercent); }

// The comparison is with 1 only, so a missing value (-1), 0 or 2 all read as false.
bool SettingsStore::AutoResPageEngine() { return ReadSettingInt(kProductKey, setting::kAutoResPageEngine) == 1; }

std::string SettingsStore::PopupCommand() {
  std::string command = ReadSettingString(kProductKey, setting::kPopupCommand);
  return command.empty() ? std::string(kDefaultPopupCommand) : command;
}

std::string SettingsStore::SaveRulePath() {
  std::string folder = ReadSettingString(kProductKey, setting::kSaveRulePath);
  if (folder.empty()) folder = dataDir_;
  if (folder.empty()) {
    std::error_code error;
    // The error_code overload reports failure instead of throwing; both a failure and an empty
    // answer end at "/tmp".
    folder = std::filesystem::temp_directory_path(error).string();
    if (error || folder.empty()) folder = "/tmp";
  }
  return WithTrailingSlash(std::move(folder));
}

bool SettingsStore::WriteSaveRulePath(std::string_view path) {
  std::string folder(path);
  // An empty path is stored empty, not as "/", so SaveRulePath later falls back to the data
  // directory.
  if (!folder.empty()) folder = WithTrailingSlash(std::move(folder));
  return WriteSettingString(folder, kProductKey, setting::kSaveRulePath);
}

}  // namespace vpas::store
