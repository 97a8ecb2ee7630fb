// Reading and writing one setting of the server from the command line.
#include "server/host/setting_command.h"

#include <charconv>
#include <optional>

#include "server/host/command_line.h"
#include "server/store/settings_store.h"
#include "shared/scramble.h"
#include "shared/text.h"

namespace vpas::host {
namespace {

enum class Kind { kString, kInt, kScrambled, kSecret };

struct KnownSetting {
  std::string_view name;
  Kind kind;
  std::string_view shownWhenMissing;
};

// The server's own settings; any other name is taken as it is stored.
constexpr KnownSetting kKnownSettings[] = {
    {store::setting::kHost, Kind::kString, ""},
    {store::setting::kUserID, Kind::kString, ""},
    {store::setting::kFromAddr, Kind::kString, ""},
    {store::setting::kFromName, Kind::kString, ""},
    {store::setting::kSubject, Kind::kString, ""},
    {store::setting::kBody, Kind::kString, ""},
    {store::setting::kNotifySubject, Kind::kString, store::kDefaultNotifySubject},
    {store::setting::kPort, Kind::kInt, "-1"},
    {store::setting::kPjlPort, Kind::kInt, "9100"},
    {store::setting::kSnmpGetCommunity, Kind::kString, store::kDefaultSnmpCommunity},
    {store::setting::kSnmpSetCommunity, Kind::kString, store::kDefaultSnmpCommunity},
    {store::setting::kSaveRulePath, Kind::kString, ""},
    {store::setting::kDuplex, Kind::kInt, "70"},
    {store::setting::kAutoResPageEngine, Kind::kInt, "-1"},
    {"SNMP_Port", Kind::kInt, "161"},
    {store::setting::kAdmin, Kind::kSecret, ""},
    {store::setting::kUser, Kind::kSecret, ""},
    {store::setting::kPerm, Kind::kScrambled, ""},
};

const KnownSetting* FindKnown(const std::string& name) {
  for (const auto& known : kKnownSettings) {
    if (EqualsIgnoreCase(known.name, name))
      return &known;
  }
  return nullptr;
}

std::string KeyOf(const std::string& name) {
  return std::string(store::kSoftwareKey) + "\\" + std::string(store::kProductKey) + "\\" + name;
}

bool ValidName(const std::string& name) { return name.find('\\') == std::string::npos; }

}  // namespace

int ShowSetting(platform::SettingsTree& tree, const std::string& name, std::ostream& out, std::ostream& err) {
  if (!ValidName(name)) {
    err << "vpas: a setting name cannot hold \"\\\"\n";
    return kExitUsage;
  }
  const KnownSetting* known = FindKnown(name);
  if (known && known->kind == Kind::kSecret) {
    err << "vpas: " << name << " is a logon secret and is never shown\n";
    return kExitUsage;
  }
  std::optional<platform::SettingValue> value = tree.ReadValue(KeyOf(name), name);
  if (!value) {
    out << (known ? known->shownWhenMissing : "") << "\n";
    return kExitOk;
  }
  if (const auto* number = std::get_if<int32_t>(&*value)) {
    out << *number << "\n";
  } else {
    const std::string& text = std::get<std::string>(*value);
    out << (known && known->kind == Kind::kScrambled ? Unscramble(text) : text) << "\n";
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
    err << "vpas: " << name << " is a logon secret; use --set-" << (name.size() == 5 ? "admin" : "user")
        << "-password\n";
    return kExitUsage;
  }
  std::optional<platform::SettingValue> stored = tree.ReadValue(KeyOf(name), name);
  bool integer = known ? known->kind == Kind::kInt : (stored && std::holds_alternative<int32_t>(*stored));
  platform::SettingValue newValue;
  if (integer) {
    int32_t number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc() || end != value.data() + value.size()) {
      err << "vpas: " << name << " is an integer setting; \"" << value << "\" is not an integer\n";
      return kExitUsage;
    }
    newValue = number;
  } else {
    newValue = known && known->kind == Kind::kScrambled ? Scramble(value) : value;
  }
  if (!tree.KeyExists(store::kSoftwareKey) || !tree.WriteValue(KeyOf(name), name, newValue)) {
    err << "vpas: the setting " << name << " could not be written\n";
    return kExitCommandFailed;
  }
  return kExitOk;
}

}  // namespace vpas::host
