// The console's help: bundled HTML opened in the desktop's browser.
#pragma once

#include <QString>

namespace vpas::console {

// The help page beside the program (build tree) or in the installed share
// folder; empty when neither exists.
QString HelpPagePath();
// Opens the help page at `anchor` (none: its top) with the desktop's browser.
void OpenHelp(const QString& anchor = QString());

}  // namespace vpas::console
