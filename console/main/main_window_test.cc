// The main window offscreen against a scripted server: the first fill, permissions, navigation, a failed reload, closing.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>

#include "console/connection/prompts.h"
#include "console/connection/scripted_server.h"
#include "console/main/main_window.h"

namespace vpas::console {
namespace {

using nlohmann::json;

// The fixture scripts a server with two printer groups, three printers, one user group with one
// user and one day's page total, and makes each connection hook only record its call so tests can
// count disconnects, lost marks and restart answers.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Returns("GetPrnGroupCount", 2);
    // The window asks for group names with indexes starting at 1: index 1 answers the server's
    // local group and any other index "Floor 2", so the count of 2 yields two distinct names.
    server_.Answers("GetPrnGroupName", [](const json& p) {
      return json{{"return", p[0].get<int>() == 1 ? "Server Local Printer(s)" : "Floor 2"}};
    });
    server_.Returns("GetPrnCount", 3);
    // Printer positions start at 0 and pick from this table, so the printer count of 3 gives
    // laser, ink and plot at positions 0, 1 and 2.
    server_.Answers("GetPrnName", [](const json& p) {
      static const char* names[] = {"laser", "ink", "plot"};
      return json{{"return", names[p[0].get<int>()]}};
    });
    // laser (position 0) belongs to the server's local group and ink and plot to Floor 2, which is
    // why the tests find Floor 2 at root row 2 with two children.
    server_.Answers("GetPrnGroup", [](const json& p) {
      return json{{"return", p[0].get<int>() == 0 ? "Server Local Printer(s)" : "Floor 2"}};
    });
    // Only plot (position 2) reports not started, so its node is expected to be kNotWatched.
    server_.Answers("GetStarted", [](const json& p) { return json{{"return", p[0].get<int>() != 2}}; });
    server_.Returns("GetDeviceStatus", 0);
    // ink (position 1) is the paused printer; the tests rely on it for the kPaused icon and for
    // the pause command reading "Resume".
    server_.Answers("GetPrnStatus", [](const json& p) {
      const bool paused = p[0].get<int>() == 1;
      return json{{"VStatus", paused ? "Printer Paused" : "Ready"}, {"VQueue", "No document(s) in the queue"}};
    });
    // These answers keep each poll quiet: no jobs, no reconnect or client-update request, and an
    // OverLoadLimit of 0 with no OverCost, so no user is over quota.
    server_.Returns("GetJobsCount", 0);
    server_.Returns("SetJobChanged", nullptr);
    server_.Returns("GetReconnectFlag", false);
    server_.Returns("GetUpdateClientFlag", false);
    server_.Returns("OverLoadLimit", 0);
    server_.DatasetRows("dqryAllGroups", {json{{"GroupName", "Staff"}}});
    server_.DatasetRows("dqryAllUsers", {json{{"OwnerName", "ann"}, {"GroupName", "Staff"}}});
    // A SumPages of 42.0 is what status panel 3 shows as " 42 pages printed today".
    server_.DatasetRows("dqryStByDay", {json{{"SumPages", 42.0}}});
    hooks_.disconnect = [this] { ++disconnects_; };
    hooks_.markLost = [this] { ++lostMarks_; };
    hooks_.endConsole = [this](bool restart) { restarts_.push_back(restart); };
  }

  // Every call builds a new window over the same server, prompts and settings, so a later window
  // in one test reads what an earlier one saved.
  std::unique_ptr<TfrmMain> Window() {
    return std::make_unique<TfrmMain>(server_, prompts_, settings_, hooks_);
  }

  // dir_ is declared before settings_ so the temporary directory already exists when settings_ is
  // built from a path inside it.
  QTemporaryDir dir_;
  QSettings settings_{dir_.filePath("console.ini"), QSettings::IniFormat};
  testing::ScriptedServer server_;
  testing::RecordingPrompts prompts_;
  ConnectionHooks hooks_;
  int disconnects_ = 0;
  int lostMarks_ = 0;
  std::vector<bool> restarts_;
};

TEST_F(MainWindowTest, TheFirstFillBuildsTheTreesAndTheStatusBar) {
  auto window = Window();
  // The mask 0xFFFF grants every permission, and the status bar reports it as "Administrative
  // mode".
  ASSERT_TRUE(window->ShowAfterLogon(0xFFFF));
  EXPECT_EQ(window->windowTitle(), "Vexlor Print Admin Console");
  PrinterTreeModel& printers = window->PrinterModel();
  ASSERT_EQ(printers.rowCount(), 3);
  EXPECT_EQ(printers.item(1)->text(), "Server Local Printer(s)");
  EXPECT_EQ(printers.item(2)->rowCount(), 2);
  // PrinterNode(1) is ink, whose paused status sets its state role.
  EXPECT_EQ(printers.PrinterNode(1)->data(kStateRole).toInt(), static_cast<int>(PrinterState::kPaused));
  // PrinterNode(2) is plot, which the server reports as not started.
  EXPECT_EQ(printers.PrinterNode(2)->data(kStateRole).toInt(), static_cast<int>(PrinterState::kNotWatched));
  EXPECT_EQ(window->UserModel().item(0)->child(0)->text(), "ann");
  EXPECT_EQ(window->StatusPanelText(2), "Administrative mode");
  EXPECT_EQ(window->StatusPanelText(3), " 42 pages printed today");
  EXPECT_EQ(window->SelectedGroupName(), kAllPrinters);
  EXPECT_TRUE(window->findChild<QTimer*>("timerProccess")->isActive());
  // The settings file is empty here, so the rate matches the refresh-time default of 5 that the
  // view-settings test checks.
  EXPECT_EQ(window->Machine().RefreshRate, 5);
  // the printer page: the user group selected on the other side takes no user-group command with it
  EXPECT_FALSE(window->Action("Delete User Group")->isEnabled());
  EXPECT_FALSE(window->Action("Reset Print Quota")->isEnabled());
  window->close();
  // Closing a window whose connection is still up calls the disconnect hook exactly once.
  EXPECT_EQ(disconnects_, 1);
}

TEST_F(MainWindowTest, ARestrictedMaskHidesTabsAndDisablesCommands) {
  auto window = Window();
  // With mask 0x0001 the status bar reports custom access and the permission-bound tabs and
  // commands are switched off.
  ASSERT_TRUE(window->ShowAfterLogon(0x0001));
  EXPECT_EQ(window->StatusPanelText(2), "Custom access mode");
  auto* general = window->findChild<QTabWidget*>("pcGeneral");
  EXPECT_FALSE(general->isTabVisible(1));
  auto* pages = window->findChild<QTabWidget*>("pcAll");
  // The loop starts at 1, so the first page tab is left out of the check; SCOPED_TRACE names any
  // failing page by its object name.
  for (int i = 1; i < pages->count(); ++i) {
    SCOPED_TRACE(pages->widget(i)->objectName().toStdString());
    EXPECT_FALSE(pages->isTabVisible(i));
  }
  EXPECT_FALSE(window->Action("Copy")->isEnabled());
  EXPECT_FALSE(window->Action("Options")->isEnabled());

  auto full = Window();
  // 255 still counts as custom access, yet it grants enough for tab 1 of pcGeneral to show, so the
  // mode text and the tabs follow different tests of the mask.
  ASSERT_TRUE(full->ShowAfterLogon(255));
  EXPECT_EQ(full->StatusPanelText(2), "Custom access mode");
  EXPECT_TRUE(full->findChild<QTabWidget*>("pcGeneral")->isTabVisible(1));
}

TEST_F(MainWindowTest, SelectingAPrinterShowsItsDocumentsAndPrinterCommands) {
  auto window = Window();
  ASSERT_TRUE(window->ShowAfterLogon(0xFFFF));
  // Selecting by node text runs the same navigation a click would, so the job view and the printer
  // commands follow.
  ASSERT_TRUE(window->SelectPrinterNode("ink"));
  EXPECT_TRUE(window->JobViewActive());
  EXPECT_EQ(window->SelectedPrinterName(), "ink");
  EXPECT_EQ(window->StatusPanelText(1), " Selected Printer - ink");
  // This pins the number of SetJobChanged calls made up to this point at 3.
  EXPECT_EQ(server_.Count("SetJobChanged"), 3);
  QAction* pause = window->Action(kPrinterPause);
  EXPECT_EQ(pause->text(), "Resume");  // ink is paused
  EXPECT_TRUE(pause->isEnabled());
  // ink is watched, so looking it up can be stopped but not started again.
  EXPECT_TRUE(window->Action("Stop Look Up")->isEnabled());
  EXPECT_FALSE(window->Action("Start Look Up")->isEnabled());

  // Choosing a group node ends the job view, clears the printer panel and hides "Print Device",
  // which shows only for a printer.
  ASSERT_TRUE(window->SelectPrinterNode("Floor 2"));
  EXPECT_FALSE(window->JobViewActive());
  EXPECT_EQ(window->StatusPanelText(0), " Selected Group - Floor 2");
  EXPECT_TRUE(window->StatusPanelText(1).isEmpty());
  EXPECT_TRUE(window->Action("Add Printer")->isEnabled());
  EXPECT_FALSE(window->Action("Stop Look Up")->isEnabled());
  EXPECT_FALSE(window->findChild<QTabWidget*>("pcAll")->isTabVisible(1));
}

TEST_F(MainWindowTest, AFailedReloadAsksToRestartTheConsole) {
  auto window = Window();
  ASSERT_TRUE(window->ShowAfterLogon(0xFFFF));
  // Making GetPrnCount fail makes the reload throw partway through.
  server_.Fails("GetPrnCount");
  // The queued yes answers the restart question, which the test expects to reach endConsole as
  // true.
  prompts_.answers.push_back(PromptAnswer::kYes);
  EXPECT_FALSE(window->ReloadPrintersAndGroups());
  ASSERT_FALSE(prompts_.shown.empty());
  EXPECT_EQ(prompts_.shown.back().text, "Connection problem. Are you want to restart VPAConsole?");
  EXPECT_EQ(prompts_.shown.back().caption, "Vexlor Print Admin Server");
  EXPECT_EQ(restarts_, (std::vector<bool>{true}));
  // EXPECT_GE is used because the failure path may mark the connection lost more than once.
  EXPECT_GE(lostMarks_, 1);
}

TEST_F(MainWindowTest, ClosingSavesTheLayoutAndALostConnectionSendsNothing) {
  {
    auto window = Window();
    ASSERT_TRUE(window->ShowAfterLogon(0xFFFF));
    window->Action("StatusBar")->setChecked(false);
    window->close();
  }
  // Unchecking the StatusBar action is stored as 0, while the flags that were left alone are
  // stored as 1.
  EXPECT_EQ(settings_.value("StatusBar/StatusBar").toInt(), 0);
  EXPECT_EQ(settings_.value("Navigator/Navigator").toInt(), 1);
  EXPECT_EQ(settings_.value("BackGroup/BackGroup").toInt(), 1);
  EXPECT_TRUE(settings_.contains("frmMain/_FormWidth"));
  EXPECT_EQ(settings_.value("View/Sheme").toString(), "Classic");

  // the next window starts with the status bar hidden and its entry unchecked
  auto next = Window();
  // The flag is applied in the constructor, before ShowAfterLogon runs.
  EXPECT_FALSE(next->Action("StatusBar")->isChecked());

  // Resetting the counter means only the second window's disconnects are counted.
  disconnects_ = 0;
  ASSERT_TRUE(next->ShowAfterLogon(0xFFFF));
  server_.FailAll();
  // A rate of 1 makes the single Tick poll the server, and with every call failing that poll marks
  // the connection lost and closes the window.
  next->Machine().RefreshRate = 1;
  next->Machine().Tick();
  EXPECT_FALSE(next->isVisible());
  // A lost connection gets no disconnect call.
  EXPECT_EQ(disconnects_, 0);
  // Recording the call count before close shows that closing after a loss sends nothing more to
  // the server.
  const size_t calls = server_.calls.size();
  next->close();
  EXPECT_EQ(server_.calls.size(), calls);
}

TEST_F(MainWindowTest, TheSkinChoiceSwitchesBetweenLightAndDarkPalettes) {
  auto window = Window();
  // ApplyTheme changes the application-wide palette, so lightness below 100 or above 150 tells a
  // dark skin from a light one.
  window->ApplyTheme("DeepBlue");
  EXPECT_LT(QApplication::palette().color(QPalette::Window).lightness(), 100);
  window->ApplyTheme("Classic");
  EXPECT_GT(QApplication::palette().color(QPalette::Window).lightness(), 150);
  window->ApplyTheme("NoSuchSkin");  // unchecks every entry, style unchanged
  EXPECT_GT(QApplication::palette().color(QPalette::Window).lightness(), 150);
}

}  // namespace
}  // namespace vpas::console
