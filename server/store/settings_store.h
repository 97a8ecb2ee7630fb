// The server's settings in the settings tree: one subkey per value under Software\<parent>, with their defaults.
//
// A value named N of parent P lives in its own key: Software\P\N holds the value
// N. The server always uses P = kProductKey; consoles may name other parents.
// A value placed directly under Software\P is not a setting and is never read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/settings_tree.h"

namespace vpas::store {

inline constexpr std::string_view kSoftwareKey = "Software";
inline constexpr std::string_view kProductKey = "VexlorPrintAdmin4.0";

// Value names of the server's settings.
namespace setting {
inline constexpr std::string_view kHost = "Host";
inline constexpr std::string_view kUserID = "UserID";
inline constexpr std::string_view kFromAddr = "FromAddr";
inline constexpr std::string_view kFromName = "FromName";
inline constexpr std::string_view kSubject = "Subject";
inline constexpr std::string_view kBody = "Body";
inline constexpr std::string_view kNotifySubject = "NotifySubject";
inline constexpr std::string_view kPort = "Port";
inline constexpr std::string_view kPjlPort = "PJL_Port";
inline constexpr std::string_view kSnmpPort = "SNMP_Port";
inline constexpr std::string_view kSnmpGetCommunity = "SNMP_Get_Community";
inline constexpr std::string_view kSnmpSetCommunity = "SNMP_Set_Community";
inline constexpr std::string_view kSaveRulePath = "SaveRulePath";
inline constexpr std::string_view kDuplex = "Duplex";
inline constexpr std::string_view kAutoResPageEngine = "AutoResPageEngine";
inline constexpr std::string_view kAdmin = "Admin";
inline constexpr std::string_view kUser = "User";
inline constexpr std::string_view kPerm = "Perm";
inline constexpr std::string_view kPopupCommand = "PopupCommand";
// Seconds a first-page picture may take before its renderer is stopped.
inline constexpr std::string_view kPictureTimeLimit = "PictureTimeLimit";
}  // namespace setting

inline constexpr std::string_view kDefaultNotifySubject = "Your print limit will exceed soon!";
inline constexpr std::string_view kDefaultSnmpCommunity = "public";
inline constexpr int32_t kDefaultPjlPort = 9100;
inline constexpr int32_t kDefaultSnmpPort = 161;
inline constexpr int32_t kDefaultDuplexPercent = 70;
inline constexpr int32_t kDefaultPictureTimeLimit = 20;
inline constexpr std::string_view kDefaultPopupCommand = "smbclient -M";

// The mail settings as the server reads them at start and on every send.
struct MailSettings {
  std::string Host;
  std::string UserID;
  std::string FromAddr;
  std::string FromName;
  std::string Subject;
  std::string NotifySubject;  // kDefaultNotifySubject when the stored text is empty
  std::string Body;
  int32_t Port = -1;          // SMTP port as stored; -1 when missing
};

// Thread-safe as far as the tree is; holds no state of its own besides the paths.
// No method throws: failures give the documented empty text, -1 or false.
class SettingsStore {
 public:
  // `dataDir` is the program folder: where settings that name a path default to.
  SettingsStore(platform::SettingsTree& tree, std::string dataDir);

  // The string value `name` of Software\parent\name; empty when a key or the
  // value is missing, the value is an integer, or the tree cannot be read.
  std::string ReadSettingString(std::string_view parent, std::string_view name);
  // The integer value likewise; -1 on any missing part, a string value or a failure.
  int32_t ReadSettingInt(std::string_view parent, std::string_view name);
  // Software must exist; Software\parent and its subkey `name` are created when
  // missing. True when the value was stored.
  bool WriteSettingString(std::string_view value, std::string_view parent, std::string_view name);
  bool WriteSettingInt(int32_t value, std::string_view parent, std::string_view name);
  // ReadSettingString, but an empty result gives the data directory with a trailing "/".
  std::string ReadFolderSetting(std::string_view parent, std::string_view name);
  // The string accessors over the scrambled form (shared/scramble.h).
  std::string ReadScrambledString(std::string_view parent, std::string_view name);
  bool WriteScrambledString(std::string_view value, std::string_view parent, std::string_view name);

  // The server's settings under kProductKey, with their defaults.
  MailSettings ReadMailSettings();
  // Stores every field of `mail` but NotifySubject; true when all were stored.
  bool WriteMailSettings(const MailSettings& mail);
  std::string NotifySubject();         // kDefaultNotifySubject when empty
  int32_t PjlPort();                   // kDefaultPjlPort when the value is missing
  int32_t SnmpPort();                  // kDefaultSnmpPort when the value is missing
  int32_t PictureTimeLimit();          // kDefaultPictureTimeLimit when missing or below 1
  std::string SnmpGetCommunity();      // kDefaultSnmpCommunity when empty
  std::string SnmpSetCommunity();      // kDefaultSnmpCommunity when empty
  int32_t Duplex();                    // kDefaultDuplexPercent when the value is missing
  bool AutoResPageEngine();            // true only when the value is 1
  // The pop-up sender and its leading arguments; kDefaultPopupCommand when empty.
  std::string PopupCommand();
  // The folder offered for print-rule spool copies, always ending in "/": the
  // stored text, else the data directory, else the system's temporary folder.
  std::string SaveRulePath();
  // Stores `path` with a trailing "/" added when missing (an empty path stays
  // empty, which reads back as the default). True when stored.
  bool WriteSaveRulePath(std::string_view path);

  const std::string& DataDir() const { return dataDir_; }

 private:
  std::optional<platform::SettingValue> ReadRaw(std::string_view parent, std::string_view name);
  // The integer value, or `fallback` when it is missing or not an integer.
  int32_t ReadIntOr(std::string_view name, int32_t fallback);

  platform::SettingsTree& tree_;
  const std::string dataDir_;
};

}  // namespace vpas::store
