// Which console commands are enabled and which page tabs shown: pure functions of the selection and the permission mask.
//
// Design note. The main window gathers what is selected into a context and
// applies the answer to its actions and tabs; nothing here reads a widget, so
// every rule is tested as a table. The selection rules come first; the
// permission rules have the last word (a clear bit disables or hides).
#pragma once

#include <QString>
#include <map>
#include <set>

namespace vpas::console {

enum class TopPage { kPrinters, kUsers };
enum class NavigatorNode { kNone, kAllPrinters, kGroup, kPrinter };

inline const QString kServerLocalGroup = QStringLiteral("Server Local Printer(s)");

struct CommandContext {
  TopPage page = TopPage::kPrinters;
  NavigatorNode node = NavigatorNode::kNone;
  QString groupName;  // the selected group, or the group of the selected printer
  bool printerWatched = false;
  bool printerIconPaused = false;  // the selected printer's navigator icon is "paused"
  int jobsCount = 0;               // GetJobsCount of the selected printer
  bool jobViewActive = false;
  int listRows = 0;
  int selectedRows = 0;
  bool selectedJobPaused = false;  // the selected row's status column contains "Paused"
  int selectedJobPriority = 50;    // GetJobPriority of the selected row
  bool documentOnClipboard = false;
  bool printersCut = false;
};

// Tab identifiers as the window names its page widgets.
namespace tabs {
inline const QString kUsersPage = QStringLiteral("tUsrCtrlPnl");
inline const QString kPrintDevice = QStringLiteral("tPrintDevice");
inline const QString kStatistics = QStringLiteral("tStatistics");
inline const QString kSearch = QStringLiteral("tSearch");
inline const QString kPrintRules = QStringLiteral("tPrintRules");
inline const QString kPrintActivity = QStringLiteral("tPrintActivity");
inline const QString kPaperCosts = QStringLiteral("tPaperCosts");
inline const QString kStatisticsUsr = QStringLiteral("tStatisticsUsr");
inline const QString kSearchUsr = QStringLiteral("tSearchUsr");
inline const QString kPrintActivityUsr = QStringLiteral("tPrintActivityUsr");
}  // namespace tabs

struct CommandStates {
  // command text (as its menu shows it, e.g. "Start Look Up") → enabled
  std::map<QString, bool> enabled;
  std::set<QString> hiddenTabs;
  // the printer pause command reads "Resume" rather than "Pause"
  bool printerCommandSaysResume = false;
  // the menu "Clear Documents Older Then..." is shown
  bool clearDocumentsShown = true;

  // false for a command the rules never mentioned
  bool Enabled(const QString& command) const {
    auto found = enabled.find(command);
    return found != enabled.end() && found->second;
  }
};

// Printer-side commands: selection rules, then the permission mask (65535 and
// any level from 256 up take nothing away).
CommandStates UpdateCommandStates(const CommandContext& context, int permissionMask);

struct UserCommandContext {
  enum class Selection { kNothing, kAllGroups, kGroup, kUser };
  Selection selection = Selection::kNothing;
  bool onUserPage = true;       // the user side's tree, rather than a printer-page chooser
  bool usersCut = false;
  bool inheritsGroupQuota = false;  // "Inherite group quota settings" is ticked
};

// User-side commands and the user side's tabs.
CommandStates UpdateUserCommandStates(const UserCommandContext& context, int permissionMask);

// Names of the printer pause/resume command and of document pause/resume, which share texts.
inline const QString kPrinterPause = QStringLiteral("Printer Pause");
inline const QString kPrinterResume = QStringLiteral("Printer Resume");
inline const QString kDocumentPause = QStringLiteral("Pause");
inline const QString kDocumentResume = QStringLiteral("Resume");

}  // namespace vpas::console
