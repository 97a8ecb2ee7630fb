// TfrmMain: the console's main window — menus, toolbars, the two sides with their navigators and page tabs, status monitor, status bar, the poll.
//
// Design note. The window owns the widgets and the mirror of the server's
// lists; the rules live elsewhere and are pure (command_states, the
// RefreshMachine, StateOf), so the window only gathers state and applies
// answers. Each page tab is a ConsolePage placeholder that later pages
// replace by object name. Every server call goes through ServerCalls and may
// throw: a full reload that fails asks to restart the console, a poll that
// fails marks the connection lost and closes the window.
#pragma once

#include <QMainWindow>
#include <QSettings>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>

#include "console/connection/prompts.h"
#include "console/connection/server_calls.h"
#include "console/main/command_states.h"
#include "console/main/navigator_models.h"
#include "console/main/refresh_machine.h"
#include "console/main/server_mirror.h"
#include "console/main/view_settings.h"

class QAction;
class QDockWidget;
class QLabel;
class QMenu;
class QProgressBar;
class QSplitter;
class QTabWidget;
class QTableWidget;
class QTimer;
class QToolBar;
class QTreeView;

namespace vpas::console {

inline const QString kWindowTitle = QStringLiteral("Vexlor Print Admin Console");
inline const QString kServerCaption = QStringLiteral("Vexlor Print Admin Server");
inline const QString kReloadQuestion = QStringLiteral("Connection problem. Are you want to restart VPAConsole?");

// What the window does to the connection: say goodbye, or mark it lost so
// nothing more is sent.
struct ConnectionHooks {
  std::function<void()> disconnect;
  std::function<void()> markLost;
  // Ends the console after a failed reload: restart it (true) or not.
  std::function<void(bool restart)> endConsole;
};

// The skins of View > "Form Style": menu text and stored name.
struct Skin {
  QString text;
  QString name;
  bool dark;
};
const std::vector<Skin>& Skins();

class TfrmMain : public QMainWindow, public RefreshView {
  Q_OBJECT

 public:
  TfrmMain(ServerCalls& server, Prompts& prompts, QSettings& settings, ConnectionHooks hooks,
           QWidget* parent = nullptr);
  ~TfrmMain() override;

  // The window's show after logon: settings, toolbars, the full reload, the
  // status bar; then the window is shown and both timers run. False when a
  // step failed (its message was shown and the window closed).
  bool ShowAfterLogon(int permissionMask);

  // The full reload of printers, groups and users; on failure the restart question.
  bool ReloadPrintersAndGroups();
  void UpdateCommandStates();
  void UpdateUserCommandStates();
  void RefreshQueueView();
  // `known` (index = PrnPos): facts just read, which spare asking again.
  void RefreshPrinterTreeStates(const std::vector<PrinterFacts>* known = nullptr);
  void ApplyTheme(const QString& name);

  // For tests and pages: what the window holds.
  const ServerMirror& Mirror() const { return mirror_; }
  PrinterTreeModel& PrinterModel() { return printerModel_; }
  UserTreeModel& UserModel() { return userModel_; }
  RefreshMachine& Machine() { return machine_; }
  QAction* Action(const QString& command) const;
  const CommandStates& LastCommandStates() const { return lastStates_; }
  QString StatusPanelText(int panel) const;
  int PermissionMask() const { return permissionMask_; }
  QString SelectedGroupName() const { return selectedGroupName_; }
  QString SelectedPrinterName() const { return selectedPrinterName_; }
  bool JobViewActive() const { return jobViewActive_; }
  // Selects a printer-navigator node by its text and runs the navigation; false when none has it.
  bool SelectPrinterNode(const QString& text);

  // RefreshView
  void SetCaptionSuffix(const QString& suffix) override;
  void SetPollTimerEnabled(bool enabled) override;
  void SetDisconnectTimerEnabled(bool enabled) override;
  bool DisconnectTimerEnabled() const override;
  void ReloadAndReselect() override;
  void RefreshAfterChange() override;
  void PauseForReconnect() override;
  void ConnectionLost() override;
  void CloseWindow() override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void CreateActions();
  void CreateMenus();
  void CreateToolBars();
  void CreateSides();
  void CreateStatusMonitor();
  void CreateStatusBar();
  void RestorePanels();
  QAction* AddAction(QMenu* menu, const QString& command);
  void NavigatePrinters();
  void NavigateUsers();
  void FillPrinterList(const std::vector<PrinterFacts>* known = nullptr);
  void ShowPrinterJobs();
  void WaitOutReconnect();
  // The first page tab reads "Print Queue" for a printer, "Printers" otherwise; "Print Device" only for a printer.
  void ShowQueueTabFor(bool printer);
  void ShowPagesPrintedToday();
  void SetNavigatorShown(bool shown);
  void SetStatusMonitorShown(bool shown);
  void UpdateMinimumWidth();
  void OpenHelp(const QString& anchor);
  void ShowAbout();
  void Back();
  CommandContext GatherContext() const;

  ServerCalls& server_;
  Prompts& prompts_;
  QSettings& settings_;
  ConnectionHooks hooks_;
  RefreshMachine machine_;
  ServerMirror mirror_;
  PrinterTreeModel printerModel_;
  UserTreeModel userModel_;
  ViewSettings view_;
  CommandStates lastStates_;
  int permissionMask_ = 0;
  bool lost_ = false;
  bool closing_ = false;
  bool navigating_ = false;  // tree changes made by the window itself are not navigation
  QString selectedGroupName_ = kAllPrinters;
  QString selectedPrinterName_;
  bool jobViewActive_ = false;
  QString captionSuffix_;

  std::map<QString, QAction*> actions_;
  std::map<QString, QToolBar*> toolbars_;  // flag name → toolbar
  QMenu* clearDocumentsMenu_ = nullptr;
  QMenu* formStyleMenu_ = nullptr;
  QAction* navigatorAction_ = nullptr;
  QAction* statusMonitorAction_ = nullptr;
  QAction* statusBarAction_ = nullptr;
  QTabWidget* pcGeneral_ = nullptr;
  QTabWidget* pcAll_ = nullptr;
  QTabWidget* pgctrlUsers_ = nullptr;
  QSplitter* splitter1_ = nullptr;
  QSplitter* splitter5_ = nullptr;
  QWidget* pLeft_ = nullptr;
  QWidget* pnlLeftUsr_ = nullptr;
  QTreeView* tviewPrinters_ = nullptr;
  QTreeView* tviewGUsers_ = nullptr;
  QTableWidget* lvQueue_ = nullptr;
  QLabel* newsLabel_ = nullptr;
  QDockWidget* pRight_ = nullptr;
  std::map<QString, QWidget*> monitorSections_;  // flag name → section body
  QLabel* panels_[4] = {};
  QProgressBar* pbActivity_ = nullptr;
  QTimer* timerProccess_ = nullptr;
  QTimer* timerDisconnect_ = nullptr;
};

}  // namespace vpas::console
