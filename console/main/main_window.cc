// The console's main window.
#include "console/main/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDate>
#include <QDockWidget>
#include <QEventLoop>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QPalette>
#include <QProgressBar>
#include <QRegularExpression>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "console/main/help.h"

namespace vpas::console {

using nlohmann::json;

namespace {

// Toolbars: settings flag, object name, title, commands.
struct ToolbarLayout {
  // Settings key of the toolbar's visibility; toolbars_ is keyed by it for restoring and saving.
  const char* flag;
  const char* name;
  const char* title;
  // Command keys; AddAction reuses a menu's action for the same key.
  std::vector<QString> commands;
};

// The vector order is the order of the toolbars; tbarJobs also starts a second row.
const std::vector<ToolbarLayout>& ToolbarLayouts() {
  static const std::vector<ToolbarLayout> layouts = {
      {"PrinterManagementGroup", "tbarPrinters", "Printer Management",
       {"Start Look Up", "Stop Look Up", kPrinterPause, "Cancel All Documents", "Properties"}},
      {"PrinterGroups", "tbarGroups", "Printer Groups",
       {"Create Printer Group", "Delete Printer Group", "Rename Printer Group"}},
      {"JobManagementGroup", "tbarJobs", "Document Management",
       {kDocumentPause, kDocumentResume, "Cancel", "Restart", "Preview"}},
      {"ToolsGroup", "tbarOptions", "Tools", {"Options", "Events History", "Configuration Wizard"}},
      {"BackGroup", "tbarBack", "Back", {"Back"}},
  };
  return layouts;
}

// Status monitor sections: settings flag (empty: none kept), title.
const std::vector<std::pair<QString, QString>>& MonitorSections() {
  // The last section has no flag: its label is named pnlMonEvents and whether it is open is never
  // saved.
  static const std::vector<std::pair<QString, QString>> sections = {{"pnlMonPrn", "Printers"},
                                                                    {"pnlMonServ", "Print Servers"},
                                                                    {"pnlMonUsr", "Users"},
                                                                    {"pnlMonSystem", "VPAServer"},
                                                                    {"", "Last Events"}};
  return sections;
}

// Help anchors of the pages.
const std::map<QString, QString>& HelpAnchors() {
  // Keys are page object names; a page without an entry opens the help at its top.
  static const std::map<QString, QString> anchors = {
      {"tPrintQueue", "_Toc150142268"},     {tabs::kPrintDevice, "_Toc150142269"},
      {tabs::kPrintActivity, "_Toc150142270"}, {tabs::kStatistics, "_Toc150142271"},
      {tabs::kSearch, "_Toc150142272"},     {tabs::kPrintRules, "_Toc150142273"},
      {tabs::kPaperCosts, "_Toc150142274"}, {"tGeneralUsr", "_Toc150142278"},
      {"tPrintQuota", "_Toc150142279"},     {tabs::kPrintActivityUsr, "_Toc150142280"},
      {tabs::kStatisticsUsr, "_Toc150142281"}, {tabs::kSearchUsr, "_Toc150142282"}};
  return anchors;
}

QPalette LightPalette() {
  // Light skins use Fusion's standard palette; if the style can't be made, a default QPalette.
  std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
  return fusion ? fusion->standardPalette() : QPalette();
}

QPalette DarkPalette() {
  QPalette p;
  // Dark skins use these fixed colours; link, placeholder and disabled colours are derived from
  // them.
  const QColor window(0x2b, 0x2d, 0x30), base(0x1e, 0x1f, 0x22), text(0xdf, 0xe1, 0xe5), accent(0x35, 0x74, 0xf0);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::ToolTipBase, window);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, window);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::red);
  p.setColor(QPalette::Link, accent.lighter(130));
  p.setColor(QPalette::Highlight, accent);
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::PlaceholderText, text.darker(160));
  // Disabled text uses a darker factor than placeholder text, 180 against 160, so disabled items
  // read dimmer still.
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, text.darker(180));
  return p;
}

// A page tab waiting for its content.
QWidget* Page(const QString& objectName, const QString& title) {
  // A tab holding only a greyed, centred label whose object name is the page name plus
  // "Placeholder".
  auto* page = new QWidget;
  page->setObjectName(objectName);
  auto* layout = new QVBoxLayout(page);
  auto* label = new QLabel(title);
  label->setObjectName(objectName + QStringLiteral("Placeholder"));
  label->setAlignment(Qt::AlignCenter);
  label->setEnabled(false);
  layout->addWidget(label);
  return page;
}

// A bold "Navigator" title over the tree, with no margins; SetNavigatorShown hides the panel as a
// whole.
QWidget* SidePanel(const QString& objectName, QTreeView* tree) {
  auto* panel = new QWidget;
  panel->setObjectName(objectName);
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  auto* title = new QLabel(QStringLiteral("Navigator"));
  title->setObjectName(objectName + QStringLiteral("Title"));
  title->setMargin(3);
  QFont font = title->font();
  font.setBold(true);
  title->setFont(font);
  layout->addWidget(title);
  layout->addWidget(tree);
  return panel;
}

QTreeView* NavigatorTree(const QString& objectName, QAbstractItemModel* model) {
  auto* tree = new QTreeView;
  tree->setObjectName(objectName);
  tree->setHeaderHidden(true);
  tree->setModel(model);
  return tree;
}

// One side of the window: its navigator panel beside its page tabs, as a tab of `top`.
QSplitter* AddSide(QTabWidget* top, const QString& sideName, const QString& title, const QString& splitterName,
                   QWidget* navigator, QTabWidget* pages) {
  // Stretch goes only to the pages, so on a resize the navigator keeps its width.
  auto* splitter = new QSplitter;
  splitter->setObjectName(splitterName);
  splitter->addWidget(navigator);
  splitter->addWidget(pages);
  splitter->setStretchFactor(1, 1);
  auto* side = new QWidget;
  side->setObjectName(sideName);
  (new QVBoxLayout(side))->addWidget(splitter);
  top->addTab(side, title);
  return splitter;
}

// Finds a tab by its widget's object name, -1 when none matches.
int TabIndex(QTabWidget* tabs, const QString& objectName) {
  for (int i = 0; i < tabs->count(); ++i)
    if (tabs->widget(i)->objectName() == objectName) return i;
  return -1;
}

}  // namespace

// The name is what ApplyTheme and the saved View/Sheme use, the text is the menu entry, and the
// flag picks the dark palette; Deep Blue and Protein are the only dark skins.
const std::vector<Skin>& Skins() {
  static const std::vector<Skin> skins = {{"Classic", "Classic", false},  {"XP Style", "XPStyle", false},
                                          {"Mac OS", "MacOS", false},     {"Deep Blue", "DeepBlue", true},
                                          {"Protein", "Protein", true},   {"Blue Glass", "BlueGlass", false}};
  return skins;
}

TfrmMain::TfrmMain(ServerCalls& server, Prompts& prompts, QSettings& settings, ConnectionHooks hooks, QWidget* parent)
    : QMainWindow(parent),
      server_(server),
      prompts_(prompts),
      settings_(settings),
      hooks_(std::move(hooks)),
      machine_(server, *this) {
  setObjectName(QStringLiteral("frmMain"));
  setWindowTitle(kWindowTitle);
  // The order is needed: CreateToolBars looks up the Toolbars menu that CreateMenus adds, the
  // status monitor's handler uses statusMonitorAction_, and RestorePanels needs the actions, dock
  // and status bar.
  CreateActions();
  CreateMenus();
  CreateToolBars();
  CreateSides();
  CreateStatusMonitor();
  CreateStatusBar();
  // Both timers take the machine's interval; neither starts here, the disconnect timer starting
  // with the logon and the poll timer after a reload.
  timerProccess_ = new QTimer(this);
  timerProccess_->setObjectName(QStringLiteral("timerProccess"));
  timerProccess_->setInterval(RefreshMachine::kTimerIntervalMs);
  connect(timerProccess_, &QTimer::timeout, this, [this] { machine_.Tick(); });
  timerDisconnect_ = new QTimer(this);
  timerDisconnect_->setObjectName(QStringLiteral("timerDisconnect"));
  timerDisconnect_->setInterval(RefreshMachine::kTimerIntervalMs);
  connect(timerDisconnect_, &QTimer::timeout, this, [this] { machine_.WatchDisconnect(); });

  // window creation: skin, placement, side panels
  const QString sheme = settings_.value(QStringLiteral("View/Sheme")).toString();
  // With no saved skin the window starts as Classic; ApplyTheme needs formStyleMenu_, so it comes
  // after CreateMenus.
  ApplyTheme(sheme.isEmpty() ? QStringLiteral("Classic") : sheme);
  // Without a saved placement the window takes 1100 by 720.
  if (!LoadFormPlacement(settings_, *this, QStringLiteral("frmMain"))) resize(1100, 720);
  RestorePanels();
}

TfrmMain::~TfrmMain() {
  // children emit signals (visibility, selection) while QWidget's destructor
  // takes them down, when this object is no longer a TfrmMain
  for (QObject* child : findChildren<QObject*>()) QObject::disconnect(child, nullptr, this, nullptr);
  // The navigators' selection handlers are connected from their selection models, so those links
  // are cut here as well.
  QObject::disconnect(tviewPrinters_->selectionModel(), nullptr, this, nullptr);
  QObject::disconnect(tviewGUsers_->selectionModel(), nullptr, this, nullptr);
}

// One QAction per command key: a repeated key returns the existing action, so a menu entry and a
// toolbar button share it and its enabled state. The object name is "act" plus the key's letters,
// e.g. "Remove Printer(s)" gives actRemovePrinters, "Open" gives actOpen and "Open " gives
// actOpenDocument.
QAction* TfrmMain::AddAction(QMenu* menu, const QString& command) {
  QAction* action = Action(command);
  if (!action) {
    action = new QAction(command, this);
    // "Open " (a document) and "Open" (a printer) are two commands
    action->setObjectName(QStringLiteral("act") + QString(command).remove(QRegularExpression("[^A-Za-z]")) +
                          (command.endsWith(u' ') ? QStringLiteral("Document") : QString()));
    actions_[command] = action;
  }
  // A null menu only registers the action, as for toolbar commands added before their menus.
  if (menu) menu->addAction(action);
  return action;
}

// nullptr for a key never added; callers check before use.
QAction* TfrmMain::Action(const QString& command) const {
  auto found = actions_.find(command);
  return found == actions_.end() ? nullptr : found->second;
}

void TfrmMain::CreateActions() {
  // document and printer pause share their menu text; the printer's reads "Resume" for a paused printer
  QAction* printerPause = AddAction(nullptr, kPrinterPause);
  // The key is not the menu text, so the visible text is set after the action is made.
  printerPause->setText(QStringLiteral("Pause"));
  AddAction(nullptr, kDocumentPause);
  AddAction(nullptr, kDocumentResume);
  QAction* back = AddAction(nullptr, QStringLiteral("Back"));
  connect(back, &QAction::triggered, this, &TfrmMain::Back);
}

void TfrmMain::CreateMenus() {
  QMenu* document = menuBar()->addMenu(QStringLiteral("Document"));
  document->setObjectName(QStringLiteral("mnuDocument"));
  for (const char* command : {"Pause", "Resume", "Cancel", "Restart"}) AddAction(document, command);
  document->addSeparator();
  for (const char* command : {"Copy", "Cut", "Paste"}) AddAction(document, command);
  document->addSeparator();
  for (const char* command : {"Open ", "Open With...", "Preview", "Save to file", "Load from file"})
    AddAction(document, command);
  document->addSeparator();
  for (const char* command : {"Increase Priority", "Decrease Priority", "Owner Details"}) AddAction(document, command);
  document->addSeparator();
  // UpdateCommandStates shows or hides this submenu.
  clearDocumentsMenu_ = document->addMenu(QStringLiteral("Clear Documents Older Then..."));
  clearDocumentsMenu_->setObjectName(QStringLiteral("mnuClearDocuments"));

  QMenu* printer = menuBar()->addMenu(QStringLiteral("Printer"));
  printer->setObjectName(QStringLiteral("mnuPrinter"));
  AddAction(printer, "Start Look Up");
  AddAction(printer, "Stop Look Up");
  AddAction(printer, kPrinterPause);
  AddAction(printer, "Cancel All Documents");
  printer->addSeparator();
  for (const char* command : {"Add Printer", "Remove Printer(s)", "Cut Printer(s)", "Paste Printer(s)"})
    AddAction(printer, command);
  printer->addSeparator();
  for (const char* command : {"Properties", "Print Test Page", "Print Device", "Print Server Properties", "Open",
                              "Connect Via...", "Spool Directory"})
    AddAction(printer, command);

  QMenu* group = menuBar()->addMenu(QStringLiteral("Group"));
  group->setObjectName(QStringLiteral("mnuGroup"));
  for (const char* command : {"Create Printer Group", "Delete Printer Group", "Rename Printer Group"})
    AddAction(group, command);
  group->addSeparator();
  for (const char* command : {"Create User Group", "Delete User Group", "Rename User Group", "Reset Print Quota"})
    AddAction(group, command);
  group->addSeparator();
  for (const char* command : {"Cut User(s)", "Paste User(s)", "View Details"}) AddAction(group, command);

  QMenu* view = menuBar()->addMenu(QStringLiteral("View"));
  view->setObjectName(QStringLiteral("mnuView"));
  // The three view toggles are checkable; RestorePanels sets them from settings and closeEvent
  // saves what they show.
  navigatorAction_ = AddAction(view, "Navigator");
  statusMonitorAction_ = AddAction(view, "Status Monitor");
  statusBarAction_ = AddAction(view, "StatusBar");
  for (QAction* toggle : {navigatorAction_, statusMonitorAction_, statusBarAction_}) toggle->setCheckable(true);
  connect(navigatorAction_, &QAction::toggled, this, &TfrmMain::SetNavigatorShown);
  connect(statusMonitorAction_, &QAction::toggled, this, &TfrmMain::SetStatusMonitorShown);
  connect(statusBarAction_, &QAction::toggled, this, [this](bool shown) {
    statusBar()->setVisible(shown);
    UpdateMinimumWidth();
  });
  // CreateToolBars fills this menu with each toolbar's own toggle action.
  QMenu* toolbarsMenu = view->addMenu(QStringLiteral("Toolbars"));
  toolbarsMenu->setObjectName(QStringLiteral("mnuToolbars"));
  formStyleMenu_ = view->addMenu(QStringLiteral("Form Style"));
  formStyleMenu_->setObjectName(QStringLiteral("mnuFormStyle"));
  // Each entry carries its skin's name as data; ApplyTheme checks the entry with matching data,
  // and closeEvent saves the checked one.
  for (const Skin& skin : Skins()) {
    QAction* entry = formStyleMenu_->addAction(skin.text);
    entry->setCheckable(true);
    entry->setData(skin.name);
    connect(entry, &QAction::triggered, this, [this, name = skin.name] { ApplyTheme(name); });
  }
  view->addSeparator();
  QAction* refreshAll = AddAction(view, "Refresh All");
  // The result is ignored: on failure the reload has already ended the console.
  connect(refreshAll, &QAction::triggered, this, [this] { ReloadPrintersAndGroups(); });

  QMenu* tools = menuBar()->addMenu(QStringLiteral("Tools"));
  tools->setObjectName(QStringLiteral("mnuTools"));
  for (const char* command : {"Options", "Events History", "Configuration Wizard", "Search Printed Documents",
                              "Print Rules", "Print Activity", "Repair and Compact the Database"})
    AddAction(tools, command);
  tools->addSeparator();
  QAction* exit = AddAction(tools, "Exit");
  // Closing runs closeEvent, which disconnects and saves the layout.
  connect(exit, &QAction::triggered, this, &QWidget::close);

  QMenu* help = menuBar()->addMenu(QStringLiteral("Help"));
  help->setObjectName(QStringLiteral("mnuHelp"));
  for (const char* command : {"Getting Started", "ReadMe", "Help", "Check for Updates", "Print Adviser", "Feedback",
                              "Vexlor On Line"})
    AddAction(help, command);
  help->addSeparator();
  // Action("Help") exists here because the loop above has just added it.
  connect(Action("Help"), &QAction::triggered, this, [this] { OpenHelp(QString()); });
  // Added to the window so the platform's help-contents key works wherever focus is in the window.
  QAction* helpKey = new QAction(this);
  helpKey->setShortcut(QKeySequence::HelpContents);
  addAction(helpKey);
  connect(helpKey, &QAction::triggered, this, [this] { OpenHelp(QString()); });
  // the help of the page in front
  QAction* pageHelp = new QAction(QStringLiteral("Help on this page"), this);
  pageHelp->setObjectName(QStringLiteral("actPageHelp"));
  pageHelp->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F1));
  addAction(pageHelp);
  connect(pageHelp, &QAction::triggered, this, [this] {
    // pcGeneral_ index 0 is the printers side and any other index the users side; the anchor comes
    // from the object name of that side's front page.
    QTabWidget* side = pcGeneral_->currentIndex() == 0 ? pcAll_ : pgctrlUsers_;
    auto anchor = HelpAnchors().find(side->currentWidget()->objectName());
    OpenHelp(anchor == HelpAnchors().end() ? QString() : anchor->second);
  });
  QAction* about = AddAction(help, "About");
  connect(about, &QAction::triggered, this, &TfrmMain::ShowAbout);
}

// Toolbars reuse actions by key, so a toolbar button enables and disables with its menu entry;
// their toggle actions also go to the Toolbars menu.
void TfrmMain::CreateToolBars() {
  QMenu* toolbarsMenu = menuBar()->findChild<QMenu*>(QStringLiteral("mnuToolbars"));
  for (const ToolbarLayout& layout : ToolbarLayouts()) {
    // text buttons need two rows at the usual window widths
    if (QLatin1String(layout.name) == QLatin1String("tbarJobs")) addToolBarBreak();
    QToolBar* bar = addToolBar(QString::fromLatin1(layout.title));
    bar->setObjectName(QString::fromLatin1(layout.name));
    bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    for (const QString& command : layout.commands) bar->addAction(AddAction(nullptr, command));
    toolbars_[QString::fromLatin1(layout.flag)] = bar;
    if (toolbarsMenu) toolbarsMenu->addAction(bar->toggleViewAction());
  }
}

void TfrmMain::CreateSides() {
  // Tab order matters: Back, GatherContext, the page help and UpdateUserCommandStates take index 0
  // as the printers side and 1 as the users side.
  pcGeneral_ = new QTabWidget;
  pcGeneral_->setObjectName(QStringLiteral("pcGeneral"));
  setCentralWidget(pcGeneral_);

  tviewPrinters_ = NavigatorTree(QStringLiteral("tviewPrinters"), &printerModel_);
  pLeft_ = SidePanel(QStringLiteral("pLeft"), tviewPrinters_);
  pcAll_ = new QTabWidget;
  pcAll_->setObjectName(QStringLiteral("pcAll"));
  auto* queuePage = new QWidget;
  queuePage->setObjectName(QStringLiteral("tPrintQueue"));
  // The same list shows either the printers, three columns, or a printer's documents, one column,
  // as jobViewActive_ decides.
  lvQueue_ = new QTableWidget(queuePage);
  lvQueue_->setObjectName(QStringLiteral("lvQueue"));
  lvQueue_->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvQueue_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvQueue_->verticalHeader()->hide();
  lvQueue_->horizontalHeader()->setStretchLastSection(true);
  auto* queueLayout = new QVBoxLayout(queuePage);
  queueLayout->setContentsMargins(0, 0, 0, 0);
  queueLayout->addWidget(lvQueue_);
  // This tab must stay first: ShowQueueTabFor renames tab 0 between Print Queue and Printers.
  pcAll_->addTab(queuePage, QStringLiteral("Print Queue"));
  pcAll_->addTab(Page(tabs::kPrintDevice, "Print Device"), QStringLiteral("Print Device"));
  pcAll_->addTab(Page(tabs::kStatistics, "Statistics"), QStringLiteral("Statistics"));
  pcAll_->addTab(Page(tabs::kSearch, "Search"), QStringLiteral("Search"));
  pcAll_->addTab(Page(tabs::kPrintRules, "Print Rules"), QStringLiteral("Print Rules"));
  pcAll_->addTab(Page(tabs::kPrintActivity, "Print Activity"), QStringLiteral("Print Activity"));
  pcAll_->addTab(Page(tabs::kPaperCosts, "Paper Costs"), QStringLiteral("Paper Costs"));
  splitter1_ = AddSide(pcGeneral_, QStringLiteral("tPrnCtrlPnl"), QStringLiteral("Printers && Groups"),
                       QStringLiteral("Splitter1"), pLeft_, pcAll_);

  tviewGUsers_ = NavigatorTree(QStringLiteral("tviewGUsers"), &userModel_);
  pnlLeftUsr_ = SidePanel(QStringLiteral("pnlLeftUsr"), tviewGUsers_);
  pgctrlUsers_ = new QTabWidget;
  pgctrlUsers_->setObjectName(QStringLiteral("pgctrlUsers"));
  pgctrlUsers_->addTab(Page("tGeneralUsr", "General"), QStringLiteral("General"));
  pgctrlUsers_->addTab(Page("tPrintQuota", "Print Quota"), QStringLiteral("Print Quota"));
  pgctrlUsers_->addTab(Page(tabs::kStatisticsUsr, "Statistics"), QStringLiteral("Statistics"));
  pgctrlUsers_->addTab(Page(tabs::kSearchUsr, "Search"), QStringLiteral("Search"));
  pgctrlUsers_->addTab(Page(tabs::kPrintActivityUsr, "Print Activity"), QStringLiteral("Print Activity"));
  splitter5_ = AddSide(pcGeneral_, tabs::kUsersPage, QStringLiteral("Users && Groups"), QStringLiteral("Splitter5"),
                       pnlLeftUsr_, pgctrlUsers_);

  newsLabel_ = new QLabel(QStringLiteral("<a href=\"news\">Vexlor Direct News</a>"));
  newsLabel_->setObjectName(QStringLiteral("pnlVexlorDirect"));
  newsLabel_->setContentsMargins(6, 0, 6, 0);
  connect(newsLabel_, &QLabel::linkActivated, this, [this] { ShowAbout(); });
  pcGeneral_->setCornerWidget(newsLabel_, Qt::TopRightCorner);

  // both navigators keep one width
  connect(splitter1_, &QSplitter::splitterMoved, this, [this] {
    splitter5_->setSizes(splitter1_->sizes());
    UpdateMinimumWidth();
  });
  connect(splitter5_, &QSplitter::splitterMoved, this, [this] {
    splitter1_->setSizes(splitter5_->sizes());
    UpdateMinimumWidth();
  });
  // navigating_ mutes these handlers while a reload or navigation moves the selection or refills
  // the list; the code that set it updates the command states itself once done.
  connect(tviewPrinters_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] {
    if (!navigating_) NavigatePrinters();
  });
  connect(tviewGUsers_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] {
    if (!navigating_) NavigateUsers();
  });
  connect(pcAll_, &QTabWidget::currentChanged, this, [this] {
    if (!navigating_) UpdateCommandStates();
  });
  connect(pcGeneral_, &QTabWidget::currentChanged, this, [this] {
    if (navigating_) return;
    UpdateCommandStates();
    UpdateUserCommandStates();
  });
  connect(lvQueue_, &QTableWidget::itemSelectionChanged, this, [this] {
    if (!navigating_) UpdateCommandStates();
  });
}

void TfrmMain::CreateStatusMonitor() {
  pRight_ = new QDockWidget(QStringLiteral("Status Monitor"), this);
  pRight_->setObjectName(QStringLiteral("pRight"));
  // The dock can be closed and moved but not floated.
  pRight_->setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable);
  auto* body = new QWidget;
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(4, 4, 4, 4);
  // Each section is a checkable header over a label; unchecking hides the label and turns the
  // arrow right.
  for (const auto& [flag, title] : MonitorSections()) {
    auto* header = new QToolButton;
    // The header name is "hdr" plus the title without spaces, e.g. hdrPrintServers; RestorePanels
    // finds headers by the same rule.
    header->setObjectName(QStringLiteral("hdr") + QString(title).remove(u' '));
    header->setText(title);
    header->setCheckable(true);
    header->setChecked(true);
    header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    header->setArrowType(Qt::DownArrow);
    header->setAutoRaise(true);
    auto* content = new QLabel(QStringLiteral("—"));
    content->setObjectName(flag.isEmpty() ? QStringLiteral("pnlMonEvents") : flag);
    content->setIndent(14);
    connect(header, &QToolButton::toggled, content, [header, content](bool open) {
      content->setVisible(open);
      header->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    });
    layout->addWidget(header);
    layout->addWidget(content);
    monitorSections_[flag.isEmpty() ? QStringLiteral("pnlMonEvents") : flag] = content;
  }
  layout->addStretch(1);
  pRight_->setWidget(body);
  addDockWidget(Qt::RightDockWidgetArea, pRight_);
  // isHidden rather than the signal's value, so a dock merely out of view, e.g. tabbed behind
  // another, keeps its menu check.
  connect(pRight_, &QDockWidget::visibilityChanged, this, [this](bool) {
    statusMonitorAction_->setChecked(!pRight_->isHidden());
  });
}

void TfrmMain::CreateStatusBar() {
  // Panel 0 shows the selected group, 1 the selected printer or user, 2 the access mode and 3 the
  // pages printed today; only the last stretches.
  static constexpr int kWidths[4] = {187, 200, 130, 250};
  for (int i = 0; i < 4; ++i) {
    panels_[i] = new QLabel;
    panels_[i]->setObjectName(QStringLiteral("sbarPanel%1").arg(i));
    panels_[i]->setMinimumWidth(kWidths[i]);
    statusBar()->addWidget(panels_[i], i == 3 ? 1 : 0);
  }
  pbActivity_ = new QProgressBar;
  pbActivity_->setObjectName(QStringLiteral("pbActivity"));
  pbActivity_->setMaximumWidth(200);
  pbActivity_->hide();
  statusBar()->addPermanentWidget(pbActivity_);
  statusBar()->setObjectName(QStringLiteral("sbarStatus"));
}

void TfrmMain::RestorePanels() {
  navigatorAction_->setChecked(ReadFlag(settings_, "Navigator"));
  // Called directly because setChecked emits no toggled signal when the value doesn't change.
  SetNavigatorShown(navigatorAction_->isChecked());
  const bool monitor = ReadFlag(settings_, "StatusMonitor");
  statusMonitorAction_->setChecked(monitor);
  pRight_->setVisible(monitor);
  const bool bar = ReadFlag(settings_, "StatusBar");
  statusBarAction_->setChecked(bar);
  statusBar()->setVisible(bar);
  for (const auto& [flag, title] : MonitorSections()) {
    if (flag.isEmpty()) continue;
    // a collapsed section keeps its flag set; a new user sees every section collapsed
    const bool collapsed = ReadFlag(settings_, flag);
    auto* header = findChild<QToolButton*>(QStringLiteral("hdr") + QString(title).remove(u' '));
    if (header) header->setChecked(!collapsed);
    // The flag means collapsed: closeEvent writes 1 for a hidden section and 0 for an open one.
    monitorSections_[flag]->setVisible(!collapsed);
  }
}

// Called after a successful connect; false means the window isn't shown. A false reload returns at
// once, its own handler having ended the console, while any other std::exception is reported and
// closes the window.
bool TfrmMain::ShowAfterLogon(int permissionMask) {
  permissionMask_ = permissionMask;
  try {
    view_ = LoadViewSettings(settings_);
    machine_.RefreshRate = view_.refreshTime;
    // Toolbar positions return first, then each toolbar's saved flag decides whether it shows.
    restoreState(settings_.value(QStringLiteral("TCoolBarSettings/State")).toByteArray());
    for (const auto& [flag, bar] : toolbars_) bar->setVisible(ReadFlag(settings_, flag));
    if (!ReloadPrintersAndGroups()) return false;
    // Both navigators get the saved width and the pages the rest, e.g. width 1100 with widthNav
    // 200 gives 200 and 900.
    splitter1_->setSizes({view_.widthNav, width() - view_.widthNav});
    splitter5_->setSizes({view_.widthNav, width() - view_.widthNav});
    SetNavigatorShown(navigatorAction_->isChecked());
    ShowPagesPrintedToday();
    // A mask below 256 is shown as custom access, 256 or more as administrative.
    panels_[2]->setText(permissionMask_ < 256 ? QStringLiteral("Custom access mode")
                                              : QStringLiteral("Administrative mode"));
    panels_[1]->clear();
    UpdateCommandStates();
    UpdateUserCommandStates();
  } catch (const std::exception& error) {
    // the window closes as after any failure at show, which says goodbye to the server
    prompts_.Show(PromptIcon::kError, kWindowTitle, QString::fromStdString(error.what()));
    close();
    return false;
  }
  show();
  timerDisconnect_->start();
  return true;
}

void TfrmMain::ShowPagesPrintedToday() {
  // Today as a day count from 30 Dec 1899, e.g. 31 Dec 1899 counts as 1; the count goes to the
  // daily statistics query.
  const double today = static_cast<double>(QDate(1899, 12, 30).daysTo(QDate::currentDate()));
  const std::vector<json> rows = server_.Rows("dqryStByDay", json::array({today}));
  double pages = 0;
  // No row, no SumPages or a non-numeric value all show 0 pages.
  if (!rows.empty() && rows.front().contains("SumPages") && rows.front()["SumPages"].is_number())
    pages = rows.front()["SumPages"].get<double>();
  // The cast drops any fraction, e.g. 12.7 shows as 12.
  panels_[3]->setText(QStringLiteral(" %1 pages printed today").arg(static_cast<qlonglong>(pages)));
}

bool TfrmMain::ReloadPrintersAndGroups() {
  // The timers stop and the tree is disabled for the rebuild, so no poll or click runs against
  // half-built models; they restart only on success.
  timerProccess_->stop();
  timerDisconnect_->stop();
  tviewPrinters_->setEnabled(false);
  navigating_ = true;
  try {
    ReloadMirror(server_, mirror_);
    // one reading of every printer serves the tree, the list and the icon refresh of this reload
    std::vector<PrinterFacts> facts;
    std::vector<PrinterState> states;
    for (int prnPos = 0; prnPos < mirror_.PrinterNames.size(); ++prnPos) {
      facts.push_back(QueryPrinterFacts(server_, prnPos));
      states.push_back(StateOf(facts.back(), /*initialBuild=*/true));
    }
    printerModel_.Build(mirror_, states);
    userModel_.Build(mirror_, UsersOverQuota(server_, mirror_.UserNames), false, false);
    tviewPrinters_->expandAll();
    tviewGUsers_->expandToDepth(0);
    // The first row is selected and the view state reset to all printers to go with it, while
    // navigating_ keeps that from starting a navigation.
    tviewPrinters_->setCurrentIndex(printerModel_.index(0, 0));
    if (userModel_.rowCount() > 0) tviewGUsers_->setCurrentIndex(userModel_.index(0, 0));
    selectedGroupName_ = kAllPrinters;
    selectedPrinterName_.clear();
    jobViewActive_ = false;
    ShowQueueTabFor(false);
    panels_[0]->setText(QStringLiteral(" Selected Group - ") + kAllPrinters);
    FillPrinterList(&facts);
    RefreshPrinterTreeStates(&facts);
  } catch (const std::exception&) {
    navigating_ = false;
    // The answer only decides whether endConsole restarts the console; either way the console
    // ends.
    const PromptAnswer answer =
        prompts_.Show(PromptIcon::kQuestion, kServerCaption, kReloadQuestion, PromptButtons::kYesNo);
    // the console ends: it says goodbye when the server still answers, so it is not counted on
    if (hooks_.disconnect) hooks_.disconnect();
    // lost_ is set first so the closeEvent that follows skips its own disconnect.
    lost_ = true;
    if (hooks_.markLost) hooks_.markLost();
    if (hooks_.endConsole) hooks_.endConsole(answer == PromptAnswer::kYes);
    return false;
  }
  navigating_ = false;
  tviewPrinters_->setEnabled(true);
  timerProccess_->start();
  timerDisconnect_->start();
  return true;
}

namespace {

// Uses facts read earlier in the same pass when the list covers prnPos; a null or short list asks
// the server.
PrinterFacts FactsOf(ServerCalls& server, int prnPos, const std::vector<PrinterFacts>* known) {
  return known && static_cast<std::size_t>(prnPos) < known->size() ? (*known)[static_cast<std::size_t>(prnPos)]
                                                                     : QueryPrinterFacts(server, prnPos);
}

}  // namespace

// Every printer's icon state is updated, but only a change into a watched, unpaused state repaints
// the tree and refreshes the command states and today's page count.
void TfrmMain::RefreshPrinterTreeStates(const std::vector<PrinterFacts>* known) {
  bool changed = false;
  for (int prnPos = 0; prnPos < mirror_.PrinterNames.size(); ++prnPos) {
    const PrinterState state = StateOf(FactsOf(server_, prnPos, known), false);
    const bool iconChanged = printerModel_.SetState(prnPos, state);
    if (iconChanged && state != PrinterState::kNotWatched && state != PrinterState::kPaused) changed = true;
  }
  if (changed) {
    tviewPrinters_->viewport()->update();
    UpdateCommandStates();
    ShowPagesPrintedToday();
  }
}

// Lists the printers of selectedGroupName_, or all of them for kAllPrinters; navigating_ is
// restored to its earlier value, not cleared, so a caller already navigating stays so.
void TfrmMain::FillPrinterList(const std::vector<PrinterFacts>* known) {
  const bool saved = navigating_;
  navigating_ = true;
  lvQueue_->clear();
  lvQueue_->setColumnCount(3);
  lvQueue_->setHorizontalHeaderLabels({QStringLiteral("Printer Name"), QStringLiteral("Status"),
                                       QStringLiteral("Queue")});
  int row = 0;
  lvQueue_->setRowCount(0);
  for (int prnPos = 0; prnPos < mirror_.PrinterNames.size(); ++prnPos) {
    // A printer outside the selected group is skipped, so row counts only the printers listed.
    if (selectedGroupName_ != kAllPrinters && mirror_.GroupOfPrinter(prnPos) != selectedGroupName_) continue;
    const PrinterFacts facts = FactsOf(server_, prnPos, known);
    lvQueue_->insertRow(row);
    // Each row shows name with state icon, status text and queue text.
    lvQueue_->setItem(row, 0, new QTableWidgetItem(PrinterStateIcon(StateOf(facts, false)), mirror_.PrinterNames[prnPos]));
    lvQueue_->setItem(row, 1, new QTableWidgetItem(facts.statusText));
    lvQueue_->setItem(row, 2, new QTableWidgetItem(facts.queueText));
    ++row;
  }
  lvQueue_->resizeColumnToContents(0);
  lvQueue_->resizeColumnToContents(1);
  navigating_ = saved;
}

// Sets up the one-column document view, left with no rows.
void TfrmMain::ShowPrinterJobs() {
  const bool saved = navigating_;
  navigating_ = true;
  lvQueue_->clear();
  lvQueue_->setColumnCount(1);
  lvQueue_->setHorizontalHeaderLabels({QStringLiteral("Document Name")});
  lvQueue_->setRowCount(0);
  navigating_ = saved;
}

// Each printer is read once, and the facts feed both the tree icons and, when no printer is
// selected, the printer list.
void TfrmMain::RefreshQueueView() {
  const bool saved = navigating_;
  navigating_ = true;
  // one reading of every printer serves the icons and the printer list
  std::vector<PrinterFacts> facts;
  for (int prnPos = 0; prnPos < mirror_.PrinterNames.size(); ++prnPos)
    facts.push_back(QueryPrinterFacts(server_, prnPos));
  RefreshPrinterTreeStates(&facts);
  if (jobViewActive_) {
    ShowPrinterJobs();
  } else {
    FillPrinterList(&facts);
  }
  navigating_ = saved;
}

void TfrmMain::ShowQueueTabFor(bool printer) {
  // Left alone while Print Device is in front, so the current page is never hidden from under the
  // user.
  if (pcAll_->currentWidget()->objectName() == tabs::kPrintDevice) return;
  pcAll_->setTabVisible(TabIndex(pcAll_, tabs::kPrintDevice), printer);
  pcAll_->setTabText(0, printer ? QStringLiteral("Print Queue") : QStringLiteral("Printers"));
}

// Asks GetReconnectFlag again after each pause of about 100 ms for as long as the server keeps it
// set.
void TfrmMain::WaitOutReconnect() {
  while (server_.Bool("GetReconnectFlag")) PauseForReconnect();
}

// Runs on a selection change in the printers tree: shows a printer's documents or a group's
// printers, marks every queue for rereading and waits out any reconnect; a ServerCallError ends
// the console through ConnectionLost.
void TfrmMain::NavigatePrinters() {
  const QModelIndex current = tviewPrinters_->currentIndex();
  if (!current.isValid()) return;
  const auto kind = static_cast<NavigatorItemKind>(current.data(kNodeKindRole).toInt());
  const bool printer = kind == NavigatorItemKind::kPrinter;
  navigating_ = true;
  try {
    ShowQueueTabFor(printer);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // the next document refresh reads every queue again
    for (int prnPos = 0; prnPos < mirror_.PrinterNames.size(); ++prnPos)
      server_.Return("SetJobChanged", json::array({prnPos}));
    const QString name = current.data(Qt::DisplayRole).toString();
    if (printer) {
      panels_[1]->setText(QStringLiteral(" Selected Printer - ") + name);
      selectedPrinterName_ = name;
      // A printer's group is the text of its parent node.
      selectedGroupName_ = current.parent().data(Qt::DisplayRole).toString();
      jobViewActive_ = true;
      WaitOutReconnect();
      ShowPrinterJobs();
    } else {
      panels_[0]->setText(QStringLiteral(" Selected Group - ") + name);
      panels_[1]->clear();
      selectedGroupName_ = name;
      selectedPrinterName_.clear();
      jobViewActive_ = false;
      WaitOutReconnect();
      FillPrinterList();
    }
    WaitOutReconnect();
    // The full refresh is skipped while the server's GetUpdateClientFlag is set.
    if (!server_.Bool("GetUpdateClientFlag")) RefreshQueueView();
    QApplication::restoreOverrideCursor();
  } catch (const ServerCallError&) {
    // The wait cursor is popped here too, because the normal pop above was skipped.
    QApplication::restoreOverrideCursor();
    navigating_ = false;
    // a failure while filling the list during navigation ends the console
    ConnectionLost();
    return;
  }
  navigating_ = false;
  // a click in the navigator wants the next tick to poll
  machine_.RequestRefresh();
  // Back is enabled on every node but the all-printers root.
  if (QAction* back = Action("Back")) back->setEnabled(kind != NavigatorItemKind::kAllPrinters);
  UpdateCommandStates();
  UpdateUserCommandStates();
}

// Only updates the status panels and user commands; it makes no server calls.
void TfrmMain::NavigateUsers() {
  const QModelIndex current = tviewGUsers_->currentIndex();
  if (!current.isValid()) return;
  const auto kind = static_cast<NavigatorItemKind>(current.data(kNodeKindRole).toInt());
  const QString name = current.data(Qt::DisplayRole).toString();
  if (kind == NavigatorItemKind::kUser) {
    panels_[1]->setText(QStringLiteral(" Selected User - ") + name);
  } else {
    panels_[0]->setText(QStringLiteral(" Selected Group - ") + name);
    panels_[1]->clear();
  }
  UpdateUserCommandStates();
}

// Selecting the node starts NavigatePrinters through currentChanged unless navigating_ is set;
// false when no node has that text.
bool TfrmMain::SelectPrinterNode(const QString& text) {
  QStandardItem* node = printerModel_.FindByText(text);
  if (!node) return false;
  tviewPrinters_->setCurrentIndex(node->index());
  return true;
}

void TfrmMain::Back() {
  QTreeView* tree = pcGeneral_->currentIndex() == 0 ? tviewPrinters_ : tviewGUsers_;
  const QModelIndex current = tree->currentIndex();
  // From a top-level node it goes to the first root; on the printers side this starts a
  // navigation.
  tree->setCurrentIndex(current.parent().isValid() ? current.parent() : tree->model()->index(0, 0));
}

// Only a watched printer costs a server call for its jobs count, and a failing call counts as zero
// jobs rather than ending the console.
CommandContext TfrmMain::GatherContext() const {
  CommandContext context;
  context.page = pcGeneral_->currentIndex() == 0 ? TopPage::kPrinters : TopPage::kUsers;
  const QModelIndex current = tviewPrinters_->currentIndex();
  if (current.isValid()) {
    switch (static_cast<NavigatorItemKind>(current.data(kNodeKindRole).toInt())) {
      case NavigatorItemKind::kAllPrinters:
        context.node = NavigatorNode::kAllPrinters;
        break;
      case NavigatorItemKind::kPrinterGroup:
        context.node = NavigatorNode::kGroup;
        context.groupName = current.data(Qt::DisplayRole).toString();
        break;
      case NavigatorItemKind::kPrinter: {
        context.node = NavigatorNode::kPrinter;
        context.groupName = current.parent().data(Qt::DisplayRole).toString();
        const auto state = static_cast<PrinterState>(current.data(kStateRole).toInt());
        context.printerWatched = state != PrinterState::kNotWatched;
        context.printerIconPaused = state == PrinterState::kPaused;
        if (context.printerWatched) {
          try {
            context.jobsCount = server_.Int("GetJobsCount", json::array({current.data(kPrnPosRole).toInt()}));
          } catch (const ServerCallError&) {
            context.jobsCount = 0;
          }
        }
        break;
      }
      default:
        break;
    }
  }
  context.jobViewActive = jobViewActive_;
  context.listRows = lvQueue_->rowCount();
  context.selectedRows = static_cast<int>(lvQueue_->selectionModel()->selectedRows().size());
  return context;
}

void TfrmMain::UpdateCommandStates() {
  // The window's own method calls the free rules function of the same name, hence the qualified
  // call.
  lastStates_ = vpas::console::UpdateCommandStates(GatherContext(), permissionMask_);
  for (const auto& [command, enabled] : lastStates_.enabled)
    if (QAction* action = Action(command)) action->setEnabled(enabled);
  if (QAction* pause = Action(kPrinterPause)) {
    pause->setText(lastStates_.printerCommandSaysResume ? QStringLiteral("Resume") : QStringLiteral("Pause"));
    // One action stands for both commands, so its enabled state is looked up under kPrinterResume
    // whenever its text says Resume.
    pause->setEnabled(lastStates_.Enabled(lastStates_.printerCommandSaysResume ? kPrinterResume : kPrinterPause));
  }
  clearDocumentsMenu_->menuAction()->setVisible(lastStates_.clearDocumentsShown);
  for (QTabWidget* tabs : {pcGeneral_, pcAll_, pgctrlUsers_})
    for (int i = 0; i < tabs->count(); ++i) {
      const QString name = tabs->widget(i)->objectName();
      // Print Device is only ever hidden here; whether it shows is left to ShowQueueTabFor, so a
      // group's view keeps it hidden.
      if (name == tabs::kPrintDevice) {
        if (lastStates_.hiddenTabs.count(name)) tabs->setTabVisible(i, false);
        continue;
      }
      tabs->setTabVisible(i, lastStates_.hiddenTabs.count(name) == 0);
    }
}

void TfrmMain::UpdateUserCommandStates() {
  UserCommandContext context;
  const QModelIndex current = tviewGUsers_->currentIndex();
  if (current.isValid()) {
    switch (static_cast<NavigatorItemKind>(current.data(kNodeKindRole).toInt())) {
      case NavigatorItemKind::kUser:
        context.selection = UserCommandContext::Selection::kUser;
        break;
      case NavigatorItemKind::kUserGroup:
        context.selection = UserCommandContext::Selection::kGroup;
        break;
      case NavigatorItemKind::kAllGroups:
        context.selection = UserCommandContext::Selection::kAllGroups;
        break;
      default:
        break;
    }
  }
  context.onUserPage = pcGeneral_->currentIndex() == 1;
  const CommandStates states = vpas::console::UpdateUserCommandStates(context, permissionMask_);
  for (const auto& [command, enabled] : states.enabled)
    if (QAction* action = Action(command)) action->setEnabled(enabled);
  // Callers run this after UpdateCommandStates, so on the users side the printer group commands
  // end up disabled whatever the printer rules said.
  if (pcGeneral_->currentIndex() == 1) {
    for (const char* command : {"Create Printer Group", "Delete Printer Group", "Rename Printer Group"})
      if (QAction* action = Action(command)) action->setEnabled(false);
  }
}

// An unknown name clears every Form Style check and changes nothing else; a known one checks its
// entry, switches to Fusion when needed and sets the light or dark palette for the whole
// application.
void TfrmMain::ApplyTheme(const QString& name) {
  const Skin* chosen = nullptr;
  for (const Skin& skin : Skins())
    if (skin.name == name) chosen = &skin;
  for (QAction* entry : formStyleMenu_->actions()) entry->setChecked(false);
  if (!chosen) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  for (QAction* entry : formStyleMenu_->actions()) entry->setChecked(entry->data().toString() == name);
  // the application owns the style it is given and deletes the one before
  if (QApplication::style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0)
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QApplication::setPalette(chosen->dark ? DarkPalette() : LightPalette());
  // a rich-text label keeps the link colour it was given, so the text carries the palette's
  if (newsLabel_)
    newsLabel_->setText(QStringLiteral("<a href=\"news\" style=\"color:%1\">Vexlor Direct News</a>")
                            .arg(QApplication::palette().color(QPalette::Link).name()));
  QApplication::restoreOverrideCursor();
}

// Both navigators hide and show together, as they share one width.
void TfrmMain::SetNavigatorShown(bool shown) {
  pLeft_->setVisible(shown);
  pnlLeftUsr_->setVisible(shown);
  UpdateMinimumWidth();
}

void TfrmMain::SetStatusMonitorShown(bool shown) {
  pRight_->setVisible(shown);
  UpdateMinimumWidth();
}

// Starts from 506 and adds each visible side panel's width, e.g. a 200 navigator and a 250 monitor
// give 956.
void TfrmMain::UpdateMinimumWidth() {
  int minimum = 506;
  // isVisibleTo(this) counts a panel that is shown even before the window itself is visible.
  if (pLeft_->isVisibleTo(this)) minimum += pLeft_->width();
  if (pRight_->isVisibleTo(this)) minimum += pRight_->width();
  setMinimumWidth(minimum);
}

void TfrmMain::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  UpdateMinimumWidth();
}

// A panel outside 0 to 3 gives an empty string.
QString TfrmMain::StatusPanelText(int panel) const {
  return panel >= 0 && panel < 4 ? panels_[panel]->text() : QString();
}

// The member hides the free function of the same name, so the call is qualified.
void TfrmMain::OpenHelp(const QString& anchor) { vpas::console::OpenHelp(anchor); }

void TfrmMain::ShowAbout() {
  prompts_.Show(PromptIcon::kInformation, QStringLiteral("About Vexlor Print Admin"),
                QStringLiteral("Vexlor Print Admin Console %1\nQt %2").arg(QCoreApplication::applicationVersion(),
                                                                           QString::fromLatin1(qVersion())));
}

void TfrmMain::SetCaptionSuffix(const QString& suffix) {
  captionSuffix_ = suffix;
  setWindowTitle(kWindowTitle + suffix);
}

void TfrmMain::SetPollTimerEnabled(bool enabled) {
  if (enabled) {
    timerProccess_->start();
  } else {
    timerProccess_->stop();
  }
}

void TfrmMain::SetDisconnectTimerEnabled(bool enabled) {
  if (enabled) {
    timerDisconnect_->start();
  } else {
    timerDisconnect_->stop();
  }
}

bool TfrmMain::DisconnectTimerEnabled() const { return timerDisconnect_->isActive(); }

// Reselects by display text after the rebuild, which starts a navigation because navigating_ is
// clear by then; if the name is gone the first row stays selected.
void TfrmMain::ReloadAndReselect() {
  const QModelIndex current = tviewPrinters_->currentIndex();
  const QString remembered = current.isValid() ? current.data(Qt::DisplayRole).toString() : QString();
  if (!ReloadPrintersAndGroups()) return;
  if (!remembered.isEmpty()) SelectPrinterNode(remembered);
}

void TfrmMain::RefreshAfterChange() { RefreshQueueView(); }

void TfrmMain::PauseForReconnect() {
  // the window keeps painting, but no click or key starts another reload or navigation inside the wait
  QEventLoop pause;
  // Each call pauses about 100 ms.
  QTimer::singleShot(100, &pause, &QEventLoop::quit);
  pause.exec(QEventLoop::ExcludeUserInputEvents);
}

// Stops polling and marks the connection lost before closing, so closeEvent saves settings without
// trying to disconnect.
void TfrmMain::ConnectionLost() {
  timerProccess_->stop();
  timerDisconnect_->stop();
  lost_ = true;
  if (hooks_.markLost) hooks_.markLost();
  close();
}

void TfrmMain::CloseWindow() { close(); }

// The body runs once; a later close is simply accepted. It disconnects only while the connection
// isn't lost, then saves placement, view settings, skin, panel, section and toolbar flags and
// toolbar positions, and marks the client lost.
void TfrmMain::closeEvent(QCloseEvent* event) {
  if (closing_) {
    event->accept();
    return;
  }
  closing_ = true;
  if (!lost_) {
    panels_[1]->clear();
    panels_[0]->setText(QStringLiteral("Disconnecting..."));
    if (hooks_.disconnect) hooks_.disconnect();
    machine_.TickCounter = 0;
  }
  timerProccess_->stop();
  timerDisconnect_->stop();
  SaveFormPlacement(settings_, *this, QStringLiteral("frmMain"));
  // A width of 0 keeps the earlier saved width.
  view_.widthNav = pLeft_->width() > 0 ? pLeft_->width() : view_.widthNav;
  SaveViewSettings(settings_, view_);
  for (QAction* entry : formStyleMenu_->actions())
    if (entry->isChecked()) settings_.setValue(QStringLiteral("View/Sheme"), entry->data().toString());
  WriteProductInt(settings_, pLeft_->isVisibleTo(this) ? 1 : 0, "Navigator");
  WriteProductInt(settings_, pRight_->isVisibleTo(this) ? 1 : 0, "StatusMonitor");
  for (const auto& [flag, body] : monitorSections_)
    if (flag != QLatin1String("pnlMonEvents")) WriteProductInt(settings_, body->isVisibleTo(pRight_) ? 0 : 1, flag);
  WriteProductInt(settings_, statusBar()->isVisibleTo(this) ? 1 : 0, "StatusBar");
  for (const auto& [flag, bar] : toolbars_) WriteProductInt(settings_, bar->isVisibleTo(this) ? 1 : 0, flag);
  settings_.setValue(QStringLiteral("TCoolBarSettings/State"), saveState());
  settings_.sync();
  lost_ = true;
  if (hooks_.markLost) hooks_.markLost();
  event->accept();
}

}  // namespace vpas::console
