// The command and tab rules: selection tables, then the permission masks.
#include <gtest/gtest.h>

#include <QStringList>

#include "console/main/command_states.h"

namespace vpas::console {
namespace {

const QStringList kDocumentCommands = {"Copy", "Cut", "Preview", "Cancel", "Restart", "Open ", "Open With...",
                                       "Save to file", "Owner Details", "Pause", "Resume", "Increase Priority",
                                       "Decrease Priority", "Paste", "Load from file"};

CommandContext WatchedPrinterWithJobs() {
  CommandContext c;
  c.node = NavigatorNode::kPrinter;
  c.groupName = "Floor 2";
  c.printerWatched = true;
  c.jobsCount = 3;
  c.jobViewActive = true;
  c.listRows = 3;
  c.selectedRows = 1;
  return c;
}

// With the full mask 0xFFFF only the selection rules decide, so one selected row of a watched
// printer should enable every single-row document command.
TEST(CommandStatesTest, DocumentCommandsFollowTheSelectedRows) {
  CommandContext c = WatchedPrinterWithJobs();
  // 0xFFFF is passed so that no permission bit takes anything away, and any difference in the
  // results comes only from the context.
  CommandStates s = UpdateCommandStates(c, 0xFFFF);
  for (const char* command : {"Copy", "Cut", "Preview", "Cancel", "Restart", "Open ", "Open With...", "Save to file",
                              "Owner Details", "Pause", "Increase Priority", "Decrease Priority"}) {
    SCOPED_TRACE(command);
    EXPECT_TRUE(s.Enabled(command));
  }
  // Pause and Resume hang on the same flag, selectedJobPaused. It is false in the fixture, so only
  // Pause is on.
  EXPECT_FALSE(s.Enabled("Resume"));
  EXPECT_FALSE(s.Enabled("Paste"));  // nothing on the clipboard

  // Marking the row paused swaps which of Pause and Resume is enabled. Putting a document on the
  // clipboard leaves the rows selected for the checks that follow.
  c.selectedJobPaused = true;
  c.documentOnClipboard = true;
  s = UpdateCommandStates(c, 0xFFFF);
  EXPECT_FALSE(s.Enabled("Pause"));
  EXPECT_TRUE(s.Enabled("Resume"));

  // The priority bounds are 90 and 10. Increase stays enabled up to 90 and goes off from 91.
  // Decrease stays enabled down to 10 and goes off at 9. For example, 91 gives {false, true} and
  // the fixture's 50 gives {true, true}. 99 checks a value well past the top bound.
  const struct {
    int priority;
    bool increase, decrease;
  } priorities[] = {{90, true, true}, {91, false, true}, {10, true, true}, {9, true, false}, {99, false, true}};
  for (const auto& p : priorities) {
    SCOPED_TRACE(p.priority);
    c.selectedJobPriority = p.priority;
    s = UpdateCommandStates(c, 0xFFFF);
    EXPECT_EQ(s.Enabled("Increase Priority"), p.increase);
    EXPECT_EQ(s.Enabled("Decrease Priority"), p.decrease);
  }

  // With two rows selected, the single-document commands go off, and so do Properties and Stop
  // Look Up. Cancel stays on because it can act on every selected row.
  c.selectedRows = 2;
  s = UpdateCommandStates(c, 0xFFFF);
  for (const char* command : {"Open ", "Open With...", "Save to file", "Owner Details", "Copy", "Cut", "Preview",
                              "Increase Priority", "Decrease Priority", "Properties", "Stop Look Up"}) {
    SCOPED_TRACE(command);
    EXPECT_FALSE(s.Enabled(command));
  }
  EXPECT_TRUE(s.Enabled("Cancel"));

  // With no row selected even Cancel and Paste are off, although documentOnClipboard is still true
  // from above.
  c.selectedRows = 0;
  s = UpdateCommandStates(c, 0xFFFF);
  for (const char* command : {"Copy", "Cancel", "Pause", "Resume", "Paste", "Preview"}) EXPECT_FALSE(s.Enabled(command));
}

// The printer commands depend on the navigator node, the watch state, the icon state and the
// group. Each case starts from a fresh context, so fields do not leak between cases.
TEST(CommandStatesTest, PrinterCommandsFollowTheNavigatorNode) {
  CommandContext c = WatchedPrinterWithJobs();
  // The job view is switched off and emptied, so the printer-level commands are judged with no
  // document selection in play.
  c.jobViewActive = false;
  c.listRows = 0;
  c.selectedRows = 0;
  CommandStates s = UpdateCommandStates(c, 0xFFFF);
  for (const char* command : {"Stop Look Up", "Connect Via...", "Spool Directory", "Open", "Remove Printer(s)",
                              "Properties", "Print Test Page", "Print Device", "Print Server Properties",
                              "Cancel All Documents", "Cut Printer(s)"}) {
    SCOPED_TRACE(command);
    EXPECT_TRUE(s.Enabled(command));
  }
  // A watched printer offers Stop Look Up but not Start Look Up. Add Printer belongs to group
  // nodes only.
  EXPECT_FALSE(s.Enabled("Start Look Up"));
  EXPECT_FALSE(s.Enabled("Add Printer"));
  EXPECT_FALSE(s.printerCommandSaysResume);
  // A paused icon turns the pause command into Resume. A printer with zero jobs has nothing for
  // Cancel All Documents to act on.
  c.printerIconPaused = true;
  c.jobsCount = 0;
  s = UpdateCommandStates(c, 0xFFFF);
  EXPECT_TRUE(s.printerCommandSaysResume);
  EXPECT_FALSE(s.Enabled("Cancel All Documents"));

  // An unwatched printer in kServerLocalGroup flips the look-up pair and also loses Properties.
  c.printerWatched = false;
  c.groupName = kServerLocalGroup;
  s = UpdateCommandStates(c, 0xFFFF);
  EXPECT_TRUE(s.Enabled("Start Look Up"));
  EXPECT_TRUE(s.Enabled("Remove Printer(s)"));
  EXPECT_FALSE(s.Enabled("Stop Look Up"));
  EXPECT_FALSE(s.Enabled("Properties"));
  EXPECT_FALSE(s.Enabled("Cut Printer(s)"));  // the server's own printers stay in their group

  // For a group node, the group commands are enabled and the print-device tab is hidden.
  // printersCut is what enables Paste Printer(s).
  CommandContext group;
  group.node = NavigatorNode::kGroup;
  group.groupName = "Floor 2";
  group.printersCut = true;
  s = UpdateCommandStates(group, 0xFFFF);
  EXPECT_TRUE(s.Enabled("Add Printer"));
  EXPECT_TRUE(s.Enabled("Delete Printer Group"));
  EXPECT_TRUE(s.Enabled("Rename Printer Group"));
  EXPECT_TRUE(s.Enabled("Paste Printer(s)"));
  EXPECT_FALSE(s.Enabled("Start Look Up"));
  EXPECT_TRUE(s.hiddenTabs.count(tabs::kPrintDevice));
  // The server's local group takes no added, renamed or pasted printers, even with printersCut
  // still set.
  group.groupName = kServerLocalGroup;
  s = UpdateCommandStates(group, 0xFFFF);
  EXPECT_FALSE(s.Enabled("Add Printer"));
  EXPECT_FALSE(s.Enabled("Rename Printer Group"));
  EXPECT_FALSE(s.Enabled("Paste Printer(s)"));

  // The "all printers" root offers no per-group command. The page decides which create command
  // shows: Create Printer Group on the printers page, Create User Group on the users page.
  CommandContext all;
  all.node = NavigatorNode::kAllPrinters;
  s = UpdateCommandStates(all, 0xFFFF);
  for (const char* command : {"Add Printer", "Delete Printer Group", "Rename Printer Group", "Paste Printer(s)"})
    EXPECT_FALSE(s.Enabled(command));
  EXPECT_TRUE(s.Enabled("Create Printer Group"));
  all.page = TopPage::kUsers;
  s = UpdateCommandStates(all, 0xFFFF);
  EXPECT_FALSE(s.Enabled("Create Printer Group"));
  EXPECT_TRUE(s.Enabled("Create User Group"));
}

// The context stays fixed for the whole test, so every difference comes from the mask alone.
TEST(CommandStatesTest, PermissionMasksTakeCommandsAndTabsAway) {
  const CommandContext c = WatchedPrinterWithJobs();
  // kPrintDevice is absent from this set, so the device tab survives every mask, including zero.
  const std::set<QString> allTabs = {tabs::kUsersPage,     tabs::kStatistics,    tabs::kSearch,
                                     tabs::kPrintRules,    tabs::kPrintActivity, tabs::kPaperCosts,
                                     tabs::kStatisticsUsr, tabs::kSearchUsr,     tabs::kPrintActivityUsr};
  // printers management only: every tab but the queue and device hidden, no document command
  CommandStates printersOnly = UpdateCommandStates(c, 0x0001);
  EXPECT_EQ(printersOnly.hiddenTabs, allTabs);
  for (const QString& command : kDocumentCommands) {
    SCOPED_TRACE(command.toStdString());
    EXPECT_FALSE(printersOnly.Enabled(command));
  }
  EXPECT_TRUE(printersOnly.Enabled("Stop Look Up"));
  EXPECT_FALSE(printersOnly.Enabled("Events History"));
  EXPECT_FALSE(printersOnly.Enabled("Options"));
  EXPECT_FALSE(printersOnly.clearDocumentsShown);

  // 0x00FF sets each bit of the table below, so it behaves like 65535.
  for (int mask : {0x00FF, 0xFFFF, 65535}) {
    SCOPED_TRACE(mask);
    CommandStates everything = UpdateCommandStates(c, mask);
    EXPECT_TRUE(everything.hiddenTabs.empty());
    EXPECT_TRUE(everything.Enabled("Copy"));
    EXPECT_TRUE(everything.Enabled("Stop Look Up"));
    EXPECT_TRUE(everything.Enabled("Options"));
    EXPECT_TRUE(everything.clearDocumentsShown);
  }

  // Each row clears one bit and names the tabs it hides and one command it disables. nullptr means
  // the row checks only tabs. For example, clearing 0x10 gives 0xEF, which hides both search tabs
  // and disables Search Printed Documents.
  const struct {
    int bit;
    std::set<QString> hidden;
    const char* disabled;
  } bits[] = {{0x02, {}, "Copy"},
              {0x04, {tabs::kUsersPage}, "Owner Details"},
              {0x08, {tabs::kStatistics, tabs::kStatisticsUsr}, nullptr},
              {0x10, {tabs::kSearch, tabs::kSearchUsr}, "Search Printed Documents"},
              {0x20, {}, "Events History"},
              {0x40, {tabs::kPrintRules, tabs::kPrintActivity, tabs::kPrintActivityUsr}, "Configuration Wizard"},
              {0x80, {tabs::kPaperCosts}, nullptr},
              {0x01, {}, "Stop Look Up"}};
  for (const auto& b : bits) {
    SCOPED_TRACE(b.bit);
    // The bit is cleared from 0xFF rather than 0xFFFF. Any mask from 256 up takes nothing away, so
    // 0xFFFF & ~0x10 = 65519 would hide nothing.
    CommandStates without = UpdateCommandStates(c, 0xFF & ~b.bit);
    EXPECT_EQ(without.hiddenTabs, b.hidden);
    if (b.disabled) EXPECT_FALSE(without.Enabled(b.disabled));
  }
  // A zero mask hides the same tabs as 0x0001, because bit 0x01 governs no tab.
  CommandStates none = UpdateCommandStates(c, 0);
  EXPECT_EQ(none.hiddenTabs, allTabs);
}

// The user side: each row gives the inputs, then the expected state of five commands.
TEST(CommandStatesTest, UserCommandsFollowTheUserNavigator) {
  using Selection = UserCommandContext::Selection;
  const struct {
    Selection selection;
    bool onUserPage, usersCut, inherits;
    bool cut, paste, details, deleteGroup, reset;
  } cases[] = {
      {Selection::kNothing, true, true, false, false, false, false, false, true},
      {Selection::kUser, true, true, false, true, false, true, false, true},
      {Selection::kUser, true, false, true, true, false, true, false, false},
      {Selection::kGroup, true, true, false, false, true, true, true, true},
      {Selection::kGroup, true, false, true, false, false, true, true, false},
      {Selection::kGroup, false, true, false, false, true, false, false, false},
      {Selection::kAllGroups, true, true, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    // The trace key is the selection's enumerator times ten plus onUserPage. A group on the user
    // page traces as 21 and one chosen off it as 20.
    SCOPED_TRACE(static_cast<int>(c.selection) * 10 + c.onUserPage);
    // Aggregate initialisation follows the field order: selection, onUserPage, usersCut,
    // inheritsGroupQuota.
    UserCommandContext context{c.selection, c.onUserPage, c.usersCut, c.inherits};
    CommandStates s = UpdateUserCommandStates(context, 0xFFFF);
    EXPECT_EQ(s.Enabled("Cut User(s)"), c.cut);
    EXPECT_EQ(s.Enabled("Paste User(s)"), c.paste);
    EXPECT_EQ(s.Enabled("View Details"), c.details);
    EXPECT_EQ(s.Enabled("Delete User Group"), c.deleteGroup);
    EXPECT_EQ(s.Enabled("Reset Print Quota"), c.reset);
  }
  // Under 0x0001 the user side hides only its own four tabs. None of the printer-side tabs appear
  // in the set.
  CommandStates restricted = UpdateUserCommandStates({Selection::kUser, true, false, false}, 0x0001);
  EXPECT_EQ(restricted.hiddenTabs, (std::set<QString>{tabs::kUsersPage, tabs::kStatisticsUsr, tabs::kSearchUsr,
                                                      tabs::kPrintActivityUsr}));
}

}  // namespace
}  // namespace vpas::console
