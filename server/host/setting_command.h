// `vpas --setting NAME[=VALUE]`: reading and writing one product-key setting from a shell.
#pragma once

#include <ostream>
#include <string>

#include "platform/settings_tree.h"
#include "server/store/settings_store.h"

namespace vpas::host {

// The setting naming the folder `vpas -install` writes the systemd unit to.
inline constexpr std::string_view kServiceUnitDirSetting = "ServiceUnitDir";

// That folder: the setting, else the system's unit folder.
std::string ServiceUnitDir(store::SettingsStore& settings);

// Prints the value the server uses for the setting NAME: a setting of the
// server through the accessor the server reads it with (its default when it is
// not stored), any other name as stored. The logon secrets are never printed.
// Returns an exit code.
int ShowSetting(store::SettingsStore& settings, platform::SettingsTree& tree, const std::string& name,
                std::ostream& out, std::ostream& err);

// Stores VALUE as the setting NAME: an integer setting (a known one, or one
// already stored as an integer) must be given as a number and stays an integer;
// `Perm` is stored in its scrambled form; the logon secrets are refused (they
// have their own commands). Returns an exit code.
int WriteSetting(platform::SettingsTree& tree, const std::string& name, const std::string& value, std::ostream& err);

}  // namespace vpas::host
