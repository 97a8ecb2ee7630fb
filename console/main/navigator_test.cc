// Printer states, the mirror reload and the two navigator models.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSettings>
#include <QTemporaryDir>

#include "console/connection/scripted_server.h"
#include "console/main/navigator_models.h"
#include "console/main/view_settings.h"

namespace vpas::console {
namespace {

using nlohmann::json;

TEST(PrinterStateTest, IconsFollowWatchingDeviceStatusAndQueue) {
  // Each row gives the facts passed to StateOf, the initial-build flag and the expected state; a
  // printer that is not started is kNotWatched whatever its device code and status.
  const struct {
    bool started;
    int device;
    const char* status;
    const char* queue;
    bool initial;
    PrinterState state;
  } cases[] = {
      {false, 5, "Paused", "", false, PrinterState::kNotWatched},
      {true, 5, "Paused", "", false, PrinterState::kDeviceDown},
      {true, 4, "Printer Paused", "2 document(s)", false, PrinterState::kPaused},
      {true, 0, "Ready", "No document(s) in the queue", false, PrinterState::kIdle},
      {true, 3, "Ready", "No document(s) in the queue", false, PrinterState::kIdleAttention},
      {true, 0, "Ready", "1 document(s)", false, PrinterState::kBusy},
      {true, 4, "Printing", "1 document(s)", false, PrinterState::kBusyAttention},
      // an empty queue text is idle only when the tree is first built
      {true, 0, "Ready", "", false, PrinterState::kBusy},
      {true, 0, "Ready", "", true, PrinterState::kIdle},
      {true, 0, "Paused", "", true, PrinterState::kPaused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " / " + c.queue);
    // The braces build the facts in the order started, device code, status text, queue text.
    EXPECT_EQ(StateOf({c.started, c.device, c.status, c.queue}, c.initial), c.state);
  }
}

// A server with printer groups, printers and users.
void Script(testing::ScriptedServer& server, const QStringList& groups, const std::vector<std::pair<QString, QString>>& printers) {
  // Group names are asked for with indexes starting at 1, hence the -1 below; printers are asked
  // for by position from 0.
  server.Returns("GetPrnGroupCount", static_cast<int>(groups.size()));
  server.Answers("GetPrnGroupName", [groups](const json& p) {
    return json{{"return", groups[p[0].get<int>() - 1].toStdString()}};
  });
  server.Returns("GetPrnCount", static_cast<int>(printers.size()));
  server.Answers("GetPrnName", [printers](const json& p) {
    return json{{"return", printers[p[0].get<std::size_t>()].first.toStdString()}};
  });
  server.Answers("GetPrnGroup", [printers](const json& p) {
    return json{{"return", printers[p[0].get<std::size_t>()].second.toStdString()}};
  });
  // Two user groups and three users; cid's group "Gone" has no group row, so cid stays in the
  // mirror but gets no tree node.
  server.DatasetRows("dqryAllGroups", {json{{"GroupName", "Staff"}}, json{{"GroupName", "Pupils"}}});
  server.DatasetRows("dqryAllUsers", {json{{"OwnerName", "ann"}, {"GroupName", "Staff"}},
                                      json{{"OwnerName", "bob"}, {"GroupName", "Pupils"}},
                                      json{{"OwnerName", "cid"}, {"GroupName", "Gone"}}});
}

TEST(ServerMirrorTest, PrintersLandUnderTheirGroupByNameAndGroupIndexNamesOnlyGrow) {
  testing::ScriptedServer server;
  Script(server, {"Server Local Printer(s)", "Floor 2"},
         {{"laser", "Server Local Printer(s)"}, {"ink", "Floor 2"}, {"plot", "Floor 2"}});
  ServerMirror mirror;
  ReloadMirror(server, mirror);
  EXPECT_EQ(mirror.PrinterNames, (QStringList{"laser", "ink", "plot"}));
  EXPECT_EQ(mirror.GroupOfPrinter(2), "Floor 2");
  // The mirror keeps cid's group name even though no such group exists.
  EXPECT_EQ(mirror.UserGroupOfUser, (QStringList{"Staff", "Pupils", "Gone"}));

  PrinterTreeModel model;
  // The Fatal tester checks the model's consistency on every change made by Build and SetState.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  model.Build(mirror, {PrinterState::kIdle, PrinterState::kPaused, PrinterState::kNotWatched});
  ASSERT_EQ(model.rowCount(), 3);
  EXPECT_EQ(model.item(0)->text(), kAllPrinters);
  EXPECT_EQ(model.item(2)->rowCount(), 2);
  EXPECT_EQ(model.PrinterNode(1)->parent()->text(), "Floor 2");
  // ink was built as kPaused, so the same state is no change and the second call, with a new
  // state, is.
  EXPECT_FALSE(model.SetState(1, PrinterState::kPaused));
  EXPECT_TRUE(model.SetState(1, PrinterState::kBusy));
  EXPECT_EQ(model.FindByText("plot"), model.PrinterNode(2));

  // another console renamed "Floor 2": the old name stays in GroupIndexNames, the printers follow the new one
  Script(server, {"Server Local Printer(s)", "Second floor"},
         {{"laser", "Server Local Printer(s)"}, {"ink", "Second floor"}, {"plot", "Second floor"}});
  ReloadMirror(server, mirror);
  // GroupIndexNames only grows: the old name stays at its place and the new one is appended after
  // it.
  EXPECT_EQ(mirror.GroupIndexNames, (QStringList{"Server Local Printer(s)", "Floor 2", "Second floor"}));
  // An empty states vector leaves every printer kNotWatched; the printers follow the new name
  // because nodes are matched by text.
  model.Build(mirror, {});
  EXPECT_EQ(model.item(2)->text(), "Second floor");
  EXPECT_EQ(model.item(2)->rowCount(), 2);

  // a failing call leaves the mirror as it was
  server.Fails("GetPrnName");
  // The failure comes after the counts were read, yet the mirror keeps its three printers, so the
  // reload must build into a copy first.
  EXPECT_THROW(ReloadMirror(server, mirror), ServerCallError);
  EXPECT_EQ(mirror.PrinterNames.size(), 3);
}

TEST(UserTreeTest, UsersSitUnderTheirGroupAndOverQuotaUsersAreMarked) {
  testing::ScriptedServer server;
  Script(server, {}, {});
  server.Answers("OverLoadLimit", [](const json& p) {
    // Only bob gets a count above zero, so he is the one user marked over quota.
    const bool over = p[0] == "bob";
    return json{{"return", over ? 2 : 0}, {"OverCost", 0}};
  });
  ServerMirror mirror;
  ReloadMirror(server, mirror);
  const QSet<QString> over = UsersOverQuota(server, mirror.UserNames);
  EXPECT_EQ(over, (QSet<QString>{"bob"}));

  UserTreeModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  model.Build(mirror, over, false, true);
  // Root row 0 is "All Groups", so Staff is row 1 and ann its first child.
  ASSERT_EQ(model.rowCount(), 3);  // "All Groups", Staff, Pupils; cid's group has no node
  EXPECT_EQ(model.item(0)->text(), "All Groups");
  EXPECT_EQ(model.item(1)->child(0)->text(), "ann");
  // Without the root Staff moves to row 0 and is left empty, while Pupils at row 1 keeps only bob.
  model.Build(mirror, over, true, false);
  EXPECT_EQ(model.item(0)->rowCount(), 0);
  EXPECT_EQ(model.item(1)->rowCount(), 1);
}

TEST(ViewSettingsTest, MissingValuesGiveTheDefaultsAndMissingFlagsCountAsSet) {
  QTemporaryDir dir;
  QSettings settings(dir.filePath("console.ini"), QSettings::IniFormat);
  // An empty settings file gives the defaults: refresh time 5, navigator width 185 and all 18
  // column flags set.
  ViewSettings view = LoadViewSettings(settings);
  EXPECT_EQ(view.refreshTime, 5);
  EXPECT_EQ(view.widthNav, 185);
  EXPECT_TRUE(view.columns.at("cboxJColor"));
  EXPECT_EQ(view.columns.size(), 18u);
  // A missing product integer reads as -1, and ReadFlag counts that missing value as set; only the
  // stored 0 clears it.
  EXPECT_EQ(ReadProductInt(settings, "StatusBar"), -1);
  EXPECT_TRUE(ReadFlag(settings, "StatusBar"));
  WriteProductInt(settings, 0, "StatusBar");
  EXPECT_FALSE(ReadFlag(settings, "StatusBar"));

  view.refreshTime = 1;
  view.columns["cboxPPort"] = false;
  view.widthNav = 240;
  SaveViewSettings(settings, view);
  const ViewSettings again = LoadViewSettings(settings);
  EXPECT_EQ(again.refreshTime, 1);
  EXPECT_FALSE(again.columns.at("cboxPPort"));
  EXPECT_EQ(again.widthNav, 240);
  // A stored 600 loads as 60, so the loader bounds the refresh time instead of passing it through.
  settings.setValue("Program/RefreshTime", 600);
  EXPECT_EQ(LoadViewSettings(settings).refreshTime, 60);
}

}  // namespace
}  // namespace vpas::console
