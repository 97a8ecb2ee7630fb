// `vpas --setting NAME[=VALUE]`: reading and writing one product-key setting from a shell.
#pragma once

#include <ostream>
#include <string>

#include "platform/settings_tree.h"

namespace vpas::host {

// Prints the value of the setting NAME as the server reads it (the default when
// it is not stored). The logon secrets are never printed. Returns an exit code.
int ShowSetting(platform::SettingsTree& tree, const std::string& name, std::ostream& out, std::ostream& err);

// Stores VALUE as the setting NAME: an integer setting (a known one, or one
// already stored as an integer) must be given as a number and stays an integer;
// `Perm` is stored in its scrambled form; the logon secrets are refused (they
// have their own commands). Returns an exit code.
int WriteSetting(platform::SettingsTree& tree, const std::string& name, const std::string& value, std::ostream& err);

}  // namespace vpas::host
