// The enable and visibility rules of the console's commands and page tabs.
#include "console/main/command_states.h"

#include <initializer_list>

namespace vpas::console {

namespace {

// Each command in the list gets the same state. Commands are added to the map when absent, and
// later calls overwrite earlier ones.
void Set(CommandStates& states, std::initializer_list<QString> commands, bool enabled) {
  for (const QString& command : commands) states.enabled[command] = enabled;
}

// A mask of 256 or more grants every bit, and a negative mask grants none. For example, Has(37, 4)
// is true, Has(37, 8) is false, Has(300, 8) is true and Has(-1, 1) is false.
bool Has(int mask, int bit) { return mask >= 256 || (mask >= 0 && (mask & bit) != 0); }

// Every printer-side command starts enabled; the rules below take away.
const std::initializer_list<QString> kPrinterSideCommands = {
    "Copy", "Cut", "Paste", "Preview", "Cancel", "Restart", "Open ", "Open With...", "Save to file",
    "Owner Details", kDocumentPause, kDocumentResume, "Load from file", "Increase Priority", "Decrease Priority",
    "Create Printer Group", "Delete Printer Group", "Rename Printer Group", "Create User Group", "Delete User Group",
    "Rename User Group", "Reset Print Quota", "Paste Printer(s)", "Search Printed Documents", "Start Look Up",
    "Stop Look Up", "Remove Printer(s)", "Cancel All Documents", kPrinterPause, kPrinterResume, "Properties",
    "Print Test Page", "Print Device", "Print Server Properties", "Open", "Connect Via...", "Spool Directory",
    "Cut Printer(s)", "Add Printer", "Print Activity", "Events History", "Options", "Configuration Wizard",
    "Repair and Compact the Database", "Print Rules"};

const std::initializer_list<QString> kDocumentCommands = {
    "Copy", "Cut", "Preview", "Cancel", "Restart", "Open ", "Open With...", "Save to file", "Owner Details",
    kDocumentPause, kDocumentResume, "Load from file", "Increase Priority", "Decrease Priority"};

// There are three cases: documents selected in the job view, a job view with rows but no
// selection, and anything else. Only the first enables document commands.
void DocumentRules(const CommandContext& c, CommandStates& s) {
  if (c.jobViewActive && c.listRows > 0 && c.selectedRows > 0) {
    Set(s, {"Copy", "Cut", "Preview", "Cancel", "Restart", "Open ", "Open With...", "Save to file", "Owner Details"},
        true);
    // Paste depends only on the clipboard while documents are selected. Without a selection it
    // also requires a printer node.
    s.enabled["Paste"] = c.documentOnClipboard;
    s.enabled[kDocumentPause] = !c.selectedJobPaused;
    s.enabled[kDocumentResume] = c.selectedJobPaused;
    s.enabled["Load from file"] = false;
    // The priority bounds are 90 and 10. At 95 only Decrease Priority is enabled, at 5 only
    // Increase Priority, and at 50 both.
    s.enabled["Increase Priority"] = c.selectedJobPriority <= 90;
    s.enabled["Decrease Priority"] = c.selectedJobPriority >= 10;
    // With several rows selected, commands that act on one document are taken back. Pause, resume,
    // cancel and restart stay enabled.
    if (c.selectedRows > 1)
      Set(s, {"Open ", "Open With...", "Save to file", "Owner Details", "Copy", "Cut", "Preview", "Increase Priority",
              "Decrease Priority"},
          false);
  } else if (c.jobViewActive && c.listRows > 0) {
    Set(s, kDocumentCommands, false);
    s.enabled["Paste"] = false;
  } else {
    Set(s, kDocumentCommands, false);
    s.enabled["Paste"] = c.documentOnClipboard && c.node == NavigatorNode::kPrinter;
  }
}

// Printer group commands go with the printers page and user group commands with the other page.
// NodeRules runs later and may change the printer ones again.
void PageRules(const CommandContext& c, CommandStates& s) {
  const bool printers = c.page == TopPage::kPrinters;
  Set(s, {"Create Printer Group", "Delete Printer Group", "Rename Printer Group"}, printers);
  Set(s, {"Create User Group", "Delete User Group", "Rename User Group"}, !printers);
  if (printers) s.enabled["Reset Print Quota"] = false;
  s.enabled["Paste Printer(s)"] = c.printersCut;
  s.enabled["Search Printed Documents"] = true;
}

// Commands that act on one watched printer.
const std::initializer_list<QString> kWatchedPrinterCommands = {
    "Stop Look Up", "Connect Via...", "Spool Directory", "Open", "Load from file", "Remove Printer(s)", "Properties",
    "Print Test Page", "Print Device", "Print Server Properties", kPrinterPause, kPrinterResume};

void NodeRules(const CommandContext& c, CommandStates& s) {
  // The local group is compared by exact name, and it cannot be cut from or pasted into.
  const bool localGroup = c.groupName == kServerLocalGroup;
  switch (c.node) {
    case NavigatorNode::kPrinter:
      // A watched printer enables its own commands, and Start Look Up gives way to Stop Look Up.
      // Cancel All Documents needs at least one job.
      if (c.printerWatched) {
        Set(s, kWatchedPrinterCommands, true);
        s.enabled["Start Look Up"] = false;
        s.enabled["Cancel All Documents"] = c.jobsCount >= 1;
        // Whether the printer command reads as resume follows the paused icon.
        s.printerCommandSaysResume = c.printerIconPaused;
      } else {
        Set(s, {"Start Look Up", "Remove Printer(s)"}, true);
        Set(s, {"Stop Look Up", "Cancel All Documents", kPrinterPause, kPrinterResume, "Properties", "Print Test Page",
                "Print Device", "Print Server Properties", "Open", "Load from file", "Connect Via...",
                "Spool Directory"},
            false);
      }
      s.enabled["Cut Printer(s)"] = !localGroup;
      Set(s, {"Add Printer", "Delete Printer Group", "Rename Printer Group"}, false);
      // With several printers selected, commands that act on one printer are disabled. Cut and
      // Remove stay enabled.
      if (c.selectedRows > 1)
        Set(s, {"Connect Via...", "Load from file", "Paste", "Properties", "Print Test Page", "Print Device",
                "Print Server Properties", "Spool Directory", "Open", "Start Look Up", "Stop Look Up",
                "Cancel All Documents", kPrinterPause, kPrinterResume},
            false);
      break;
    case NavigatorNode::kGroup:
    case NavigatorNode::kAllPrinters:
    case NavigatorNode::kNone:
      // no printer is selected: nothing acts on one
      Set(s, {"Start Look Up", "Stop Look Up", kPrinterPause, kPrinterResume, "Load from file", "Cancel All Documents",
              "Remove Printer(s)", "Properties", "Print Test Page", "Print Device", "Print Server Properties", "Open",
              "Connect Via...", "Spool Directory", "Cut Printer(s)"},
          false);
      // Without a selected printer, the print device tab is hidden as well as the commands being
      // disabled.
      s.hiddenTabs.insert(tabs::kPrintDevice);
      if (c.node == NavigatorNode::kGroup) {
        s.enabled["Add Printer"] = !localGroup;
        if (localGroup) s.enabled["Rename Printer Group"] = false;
        // Deleting a group is enabled only on the printers page, even for the local group.
        s.enabled["Delete Printer Group"] = c.page == TopPage::kPrinters;
        if (localGroup) s.enabled["Paste Printer(s)"] = false;
      } else {
        Set(s, {"Add Printer", "Delete Printer Group", "Rename Printer Group"}, false);
      }
      break;
  }
}

// Runs last and only disables or hides, so a missing permission always overrides whatever the
// context enabled.
void PermissionRules(int mask, CommandStates& s) {
  // Bit 1 (printers) also gates Paste, Load from file and Search Printed Documents, which the
  // document and search bits gate as well. Either bit being missing disables them.
  if (!Has(mask, 0x01))
    Set(s, {"Start Look Up", "Stop Look Up", "Paste", kPrinterPause, kPrinterResume, "Cancel All Documents",
            "Load from file", "Open", "Connect Via...", "Spool Directory", "Properties", "Print Test Page",
            "Print Device", "Print Server Properties", "Create Printer Group", "Delete Printer Group",
            "Rename Printer Group", "Print Activity", "Remove Printer(s)", "Search Printed Documents",
            "Cut Printer(s)"},
        false);
  if (!Has(mask, 0x02)) {
    Set(s, {"Paste", "Copy", "Cut", kDocumentPause, kDocumentResume, "Open ", "Open With...", "Cancel", "Save to file",
            "Restart", "Preview", "Load from file", "Increase Priority", "Decrease Priority"},
        false);
    // Without the documents bit, the flag is set to false here and nowhere else in this file.
    s.clearDocumentsShown = false;
  }
  if (!Has(mask, 0x04)) {
    s.hiddenTabs.insert(tabs::kUsersPage);
    s.enabled["Owner Details"] = false;
  }
  // Each missing viewing bit hides the tab on both pages, for example Statistics and its user-page
  // twin.
  if (!Has(mask, 0x08)) s.hiddenTabs.insert({tabs::kStatistics, tabs::kStatisticsUsr});
  if (!Has(mask, 0x10)) {
    s.hiddenTabs.insert({tabs::kSearch, tabs::kSearchUsr});
    s.enabled["Search Printed Documents"] = false;
  }
  if (!Has(mask, 0x20)) s.enabled["Events History"] = false;
  // Without the options bit, the options commands are disabled and the print rules and print
  // activity tabs are hidden.
  if (!Has(mask, 0x40)) {
    Set(s, {"Options", "Configuration Wizard", "Repair and Compact the Database", "Print Rules"}, false);
    s.hiddenTabs.insert({tabs::kPrintRules, tabs::kPrintActivity, tabs::kPrintActivityUsr});
  }
  if (!Has(mask, 0x80)) s.hiddenTabs.insert(tabs::kPaperCosts);
}

}  // namespace

CommandStates UpdateCommandStates(const CommandContext& context, int permissionMask) {
  CommandStates states;
  // All printer-side commands start enabled. The four rule sets then run in this order, and each
  // can overwrite the ones before it.
  Set(states, kPrinterSideCommands, true);
  DocumentRules(context, states);
  PageRules(context, states);
  NodeRules(context, states);
  PermissionRules(permissionMask, states);
  return states;
}

// The user page follows the same pattern: everything starts enabled, the selection then decides,
// and the permissions have the last word.
CommandStates UpdateUserCommandStates(const UserCommandContext& c, int permissionMask) {
  CommandStates s;
  using Selection = UserCommandContext::Selection;
  const std::initializer_list<QString> all = {"Cut User(s)", "Paste User(s)", "View Details", "Delete User Group",
                                              "Rename User Group", "Reset Print Quota"};
  Set(s, all, true);
  switch (c.selection) {
    case Selection::kNothing:
      Set(s, {"Cut User(s)", "Paste User(s)", "View Details", "Delete User Group", "Rename User Group"}, false);
      break;
    case Selection::kUser:
      Set(s, {"Cut User(s)", "View Details"}, true);
      Set(s, {"Paste User(s)", "Delete User Group", "Rename User Group"}, false);
      // A user or group that inherits its group's quota has no quota of its own to reset.
      s.enabled["Reset Print Quota"] = !c.inheritsGroupQuota;
      break;
    case Selection::kGroup:
      s.enabled["Cut User(s)"] = false;
      s.enabled["Paste User(s)"] = c.usersCut;
      // Viewing, deleting or renaming a group requires being on the user page. Pasting depends
      // only on users having been cut.
      if (c.onUserPage) {
        Set(s, {"View Details", "Delete User Group", "Rename User Group"}, true);
        s.enabled["Reset Print Quota"] = !c.inheritsGroupQuota;
      } else {
        Set(s, {"View Details", "Delete User Group", "Rename User Group", "Reset Print Quota"}, false);
      }
      break;
    case Selection::kAllGroups:
      Set(s, all, false);
      break;
  }
  // Only four bits apply here, so the printer, documents, events and papers bits change nothing on
  // this page.
  if (!Has(permissionMask, 0x04)) {
    s.hiddenTabs.insert(tabs::kUsersPage);
    s.enabled["Owner Details"] = false;
  }
  if (!Has(permissionMask, 0x08)) s.hiddenTabs.insert(tabs::kStatisticsUsr);
  if (!Has(permissionMask, 0x10)) s.hiddenTabs.insert(tabs::kSearchUsr);
  if (!Has(permissionMask, 0x40)) s.hiddenTabs.insert(tabs::kPrintActivityUsr);
  return s;
}

}  // namespace vpas::console
