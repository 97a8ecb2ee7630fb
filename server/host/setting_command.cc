// Reading and writing one setting of the server from the command line.
#include "server/host/setting_command.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "platform/linux/systemd_service_manager.h"
#include "server/host/command_line.h"
#include "shared/scramble.h"
#include "shared/text.h"

namespace vpas::host {
namespace {

// kInt values are parsed and stored as integers, kScrambled values pass through Scramble on write
// and ReadScrambledString on read, and kSecret values are refused by both commands.
enum class Kind { kString, kInt, kScrambled, kSecret };

using store::kProductKey;
using store::SettingsStore;

// The value the server uses for a setting, its default applied; `name` as the table spells it.
using Reader = std::string (*)(SettingsStore& settings, std::string_view name);

// The stored text under the product key, with whatever default ReadSettingString applies.
std::string StoredText(SettingsStore& settings, std::string_view name) {
  return settings.ReadSettingString(kProductKey, name);
}

// The stored integer under the product key, printed in decimal.
std::string StoredNumber(SettingsStore& settings, std::string_view name) {
  return std::to_string(settings.ReadSettingInt(kProductKey, name));
}

// One row of the table below; `kind` decides parsing on write and `read` decides what is shown.
struct KnownSetting {
  std::string_view name;
  Kind kind;
  Reader read;  // null for the logon secrets, which are never shown
};

// The server's own settings, each read through the accessor the server reads
// it with, so that a default is stated once; any other name is shown as stored.
constexpr KnownSetting kKnownSettings[] = {
    {store::setting::kHost, Kind::kString, StoredText},
    {store::setting::kUserID, Kind::kString, StoredText},
    {store::setting::kFromAddr, Kind::kString, StoredText},
    {store::setting::kFromName, Kind::kString, StoredText},
    {store::setting::kSubject, Kind::kString, StoredText},
    {store::setting::kBody, Kind::kString, StoredText},
    {store::setting::kNotifySubject, Kind::kString,
     [](SettingsStore& settings, std::string_view) { return settings.NotifySubject(); }},
    {store::setting::kPort, Kind::kInt, StoredNumber},
    {store::setting::kPjlPort, Kind::kInt,
     [](SettingsStore& settings, std::string_view) { return std::to_string(settings.PjlPort()); }},
    {store::setting::kSnmpGetCommunity, Kind::kString,
     [](SettingsStore& settings, std::string_view) { return settings.SnmpGetCommunity(); }},
    {store::setting::kSnmpSetCommunity, Kind::kString,
     [](SettingsStore& settings, std::string_view) { return settings.SnmpSetCommunity(); }},
    {store::setting::kSaveRulePath, Kind::kString,
     [](SettingsStore& settings, std::string_view) { return settings.SaveRulePath(); }},
    {store::setting::kDuplex, Kind::kInt,
     [](SettingsStore& settings, std::string_view) { return std::to_string(settings.Duplex()); }},
    {store::setting::kAutoResPageEngine, Kind::kInt, StoredNumber},
    {store::setting::kSnmpPort, Kind::kInt,
     [](SettingsStore& settings, std::string_view) { return std::to_string(settings.SnmpPort()); }},
    {store::setting::kPictureTimeLimit, Kind::kInt,
     [](SettingsStore& settings, std::string_view) { return std::to_string(settings.PictureTimeLimit()); }},
    {store::setting::kPopupCommand, Kind::kString,
     [](SettingsStore& settings, std::string_view) { return settings.PopupCommand(); }},
    {kServiceUnitDirSetting, Kind::kString, [](SettingsStore& settings, std::string_view) { return ServiceUnitDir(settings); }},
    {store::setting::kAdmin, Kind::kSecret, nullptr},
    {store::setting::kUser, Kind::kSecret, nullptr},
    {store::setting::kPerm, Kind::kScrambled,
     [](SettingsStore& settings, std::string_view name) { return settings.ReadScrambledString(kProductKey, name); }},
};

// Case-insensitive linear scan returning the first match, a pointer into the static table, or null
// for a name the server does not know.
const KnownSetting* FindKnown(const std::string& name) {
  for (const auto& known : kKnownSettings) {
    if (EqualsIgnoreCase(known.name, name))
      return &known;
  }
  return nullptr;
}

// The full key path, software key, product key and name joined by backslashes; the name also
// serves as the value name under it.
std::string KeyOf(const std::string& name) {
  return std::string(store::kSoftwareKey) + "\\" + std::string(store::kProductKey) + "\\" + name;
}

// A backslash would split the name into further key levels, so it is refused.
bool ValidName(const std::string& name) { return name.find('\\') == std::string::npos; }

}  // namespace

// An empty or unset value falls back to the system unit folder.
std::string ServiceUnitDir(store::SettingsStore& settings) {
  std::string folder = settings.ReadSettingString(kProductKey, kServiceUnitDirSetting);
  return folder.empty() ? std::string(platform::SystemdServiceManager::kSystemUnitDir) : folder;
}

int ShowSetting(store::SettingsStore& settings, platform::SettingsTree& tree, const std::string& name,
                std::ostream& out, std::ostream& err) {
  if (!ValidName(name)) {
    err << "vpas: a setting name cannot hold \"\\\"\n";
    return kExitUsage;
  }
  const KnownSetting* known = FindKnown(name);
  // Secrets are refused before any read, so their stored form is never printed.
  if (known && known->kind == Kind::kSecret) {
    err << "vpas: " << name << " is a logon secret and is never shown\n";
    return kExitUsage;
  }
  if (known) {
    // The table's spelling is passed, so a name typed in another case is read through the same
    // accessor as the server uses.
    out << known->read(settings, known->name) << "\n";
    return kExitOk;
  }
  // Unknown names are shown as stored: a missing value prints an empty line, an integer prints in
  // decimal, anything else as its text.
  std::optional<platform::SettingValue> value = tree.ReadValue(KeyOf(name), name);
  if (!value) {
    out << "\n";
  } else if (const auto* number = std::get_if<int32_t>(&*value)) {
    out << *number << "\n";
  } else {
    out << std::get<std::string>(*value) << "\n";
  }
  return kExitOk;
}

int WriteSetting(platform::SettingsTree& tree, const std::string& name, const std::string& value, std::ostream& err) {
  if (!ValidName(name)) {
    err << "vpas: a setting name cannot hold \"\\\"\n";
    return kExitUsage;
  }
  const KnownSetting* known = FindKnown(name);
  if (known && known->kind == Kind::kSecret) {
    // The name's length picks which password option to suggest: five characters suggest the admin
    // one, any other the user one.
    err << "vpas: " << name << " is a logon secret; use --set-" << (name.size() == 5 ? "admin" : "user")
        << "-password\n";
    return kExitUsage;
  }
  std::optional<platform::SettingValue> stored = tree.ReadValue(KeyOf(name), name);
  // Known names follow the table; unknown names keep the type they are stored with, and an unknown
  // name not yet stored is written as text, so writing "42" to it stores the string "42".
  bool integer = known ? known->kind == Kind::kInt : (stored && std::holds_alternative<int32_t>(*stored));
  platform::SettingValue newValue;
  if (integer) {
    int32_t number = 0;
    // The whole value must parse: "12abc", " 12", "+5" and "" are rejected, and a number beyond
    // the int32 range fails with result_out_of_range and is rejected too.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc() || end != value.data() + value.size()) {
      err << "vpas: " << name << " is an integer setting; \"" << value << "\" is not an integer\n";
      return kExitUsage;
    }
    newValue = number;
  } else {
    // Only kScrambled settings are scrambled; every other text is written as given.
    newValue = known && known->kind == Kind::kScrambled ? Scramble(value) : value;
  }
  // Nothing is written when the software key is absent from the tree; that case and a failed write
  // both give kExitCommandFailed.
  if (!tree.KeyExists(store::kSoftwareKey) || !tree.WriteValue(KeyOf(name), name, newValue)) {
    err << "vpas: the setting " << name << " could not be written\n";
    return kExitCommandFailed;
  }
  return kExitOk;
}

}  // namespace vpas::host
