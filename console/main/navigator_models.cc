// Navigator models and their icons.
#include "console/main/navigator_models.h"

#include <QPainter>
#include <QPixmap>

namespace vpas::console {

namespace {

// Icons drawn here rather than shipped: a shape in the state's colour.
QIcon Disc(const QColor& fill, const QColor& mark = QColor(), bool square = false) {
  // A 16×16 pixmap filled transparent, so only the drawn shape is visible in the tree.
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // The outline is the fill colour made darker with a factor of 150, so every shape gets a border
  // in its own hue.
  painter.setPen(QPen(fill.darker(150), 1));
  painter.setBrush(fill);
  if (square) {
    // The half-pixel offsets centre the one-pixel pen on pixel boundaries, so antialiased edges
    // stay crisp; the square is a 13×10 rounded rectangle.
    painter.drawRoundedRect(QRectF(1.5, 3.5, 13, 10), 2, 2);
  } else {
    painter.drawEllipse(QRectF(2.5, 2.5, 11, 11));
  }
  // The default QColor() is invalid, so no badge is drawn; a valid mark adds a 6×6 dot in the
  // bottom-right corner, at 9 to 15 on each axis.
  if (mark.isValid()) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(mark);
    painter.drawEllipse(QRectF(9, 9, 6, 6));
  }
  return QIcon(pixmap);
}

}  // namespace

QIcon PrinterStateIcon(PrinterState state) {
  // Every printer state gets the square shape; the two attention states reuse the idle or busy
  // colour and add the orange mark.
  switch (state) {
    case PrinterState::kNotWatched:
      return Disc(QColor(0xa0, 0xa0, 0xa0), QColor(), true);
    case PrinterState::kDeviceDown:
      return Disc(QColor(0xc6, 0x28, 0x28), QColor(), true);
    case PrinterState::kPaused:
      return Disc(QColor(0xf9, 0xa8, 0x25), QColor(), true);
    case PrinterState::kIdle:
      return Disc(QColor(0x43, 0xa0, 0x47), QColor(), true);
    case PrinterState::kIdleAttention:
      return Disc(QColor(0x43, 0xa0, 0x47), QColor(0xe6, 0x51, 0x00), true);
    case PrinterState::kBusy:
      return Disc(QColor(0x1e, 0x88, 0xe5), QColor(), true);
    case PrinterState::kBusyAttention:
      return Disc(QColor(0x1e, 0x88, 0xe5), QColor(0xe6, 0x51, 0x00), true);
  }
  // Reached only for a value outside the listed enumerators, which then gets an empty icon.
  return {};
}

// Groups and users get round discs, unlike the square printer icons.
QIcon GroupIcon(bool serverLocal) { return Disc(serverLocal ? QColor(0x5e, 0x35, 0xb1) : QColor(0x8d, 0x6e, 0x63)); }

QIcon UserIcon(bool overQuota) { return Disc(overQuota ? QColor(0xd8, 0x1b, 0x60) : QColor(0x00, 0x89, 0x7b)); }

void PrinterTreeModel::Build(const ServerMirror& mirror, const std::vector<PrinterState>& states) {
  // clear() deletes the old items, so every printerNodes_ pointer is replaced by the assign that
  // follows.
  clear();
  // One slot per printer, null until a node is placed; a printer whose group has no node keeps
  // null, which PrinterNode then returns.
  printerNodes_.assign(static_cast<std::size_t>(mirror.PrinterNames.size()), nullptr);
  // The "All Printers" root is always row 0, ahead of the groups in mirror order.
  auto* all = new QStandardItem(GroupIcon(false), kAllPrinters);
  all->setData(static_cast<int>(NavigatorItemKind::kAllPrinters), kNodeKindRole);
  all->setEditable(false);
  appendRow(all);
  for (const QString& group : mirror.PrinterGroupNames) {
    auto* node = new QStandardItem(GroupIcon(group == QLatin1String("Server Local Printer(s)")), group);
    node->setData(static_cast<int>(NavigatorItemKind::kPrinterGroup), kNodeKindRole);
    node->setEditable(false);
    appendRow(node);
  }
  for (int prnPos = 0; prnPos < mirror.PrinterNames.size(); ++prnPos) {
    // nodes are matched by name, so a renamed group still receives its printers
    QStandardItem* groupNode = nullptr;
    const QString group = mirror.GroupOfPrinter(prnPos);
    // The search starts at row 1, so a printer is never put under the All Printers root, and the
    // first group row with a matching name wins.
    for (int row = 1; row < rowCount() && !groupNode; ++row)
      if (item(row)->text() == group) groupNode = item(row);
    if (!groupNode) continue;
    // A states vector shorter than the printer list, such as the empty one the mirror test passes,
    // leaves the missing printers kNotWatched.
    const PrinterState state =
        static_cast<std::size_t>(prnPos) < states.size() ? states[static_cast<std::size_t>(prnPos)] : PrinterState::kNotWatched;
    auto* node = new QStandardItem(PrinterStateIcon(state), mirror.PrinterNames[prnPos]);
    node->setData(static_cast<int>(NavigatorItemKind::kPrinter), kNodeKindRole);
    node->setData(static_cast<int>(state), kStateRole);
    // Storing PrnPos lets a selected node lead back to its printer's position in the mirror.
    node->setData(prnPos, kPrnPosRole);
    node->setEditable(false);
    groupNode->appendRow(node);
    printerNodes_[static_cast<std::size_t>(prnPos)] = node;
  }
}

QStandardItem* PrinterTreeModel::PrinterNode(int prnPos) const {
  // A negative or too-large position gives null instead of indexing the vector.
  return prnPos >= 0 && static_cast<std::size_t>(prnPos) < printerNodes_.size() ? printerNodes_[static_cast<std::size_t>(prnPos)]
                                                                                 : nullptr;
}

bool PrinterTreeModel::SetState(int prnPos, PrinterState state) {
  QStandardItem* node = PrinterNode(prnPos);
  // An unchanged state returns false without redrawing, so a caller can tell whether anything
  // changed; in the mirror test ink is already kPaused, so SetState(1, kPaused) is false.
  if (!node || node->data(kStateRole).toInt() == static_cast<int>(state)) return false;
  node->setData(static_cast<int>(state), kStateRole);
  node->setIcon(PrinterStateIcon(state));
  return true;
}

QStandardItem* PrinterTreeModel::FindByText(const QString& text) const {
  // Only roots and their direct children are searched, row by row with each root checked before
  // its children, so the first match in that order wins.
  for (int row = 0; row < rowCount(); ++row) {
    QStandardItem* top = item(row);
    if (top->text() == text) return top;
    for (int child = 0; child < top->rowCount(); ++child)
      if (top->child(child)->text() == text) return top->child(child);
  }
  return nullptr;
}

void UserTreeModel::Build(const ServerMirror& mirror, const QSet<QString>& overQuota, bool onlyOverQuota,
                          bool allGroupsRoot) {
  clear();
  // The "All Groups" root has a different kind, so the group search below skips it even if a group
  // had the same text.
  if (allGroupsRoot) {
    auto* all = new QStandardItem(GroupIcon(false), QStringLiteral("All Groups"));
    all->setData(static_cast<int>(NavigatorItemKind::kAllGroups), kNodeKindRole);
    all->setEditable(false);
    appendRow(all);
  }
  for (const QString& group : mirror.UserGroupNames) {
    auto* node = new QStandardItem(GroupIcon(false), group);
    node->setData(static_cast<int>(NavigatorItemKind::kUserGroup), kNodeKindRole);
    node->setEditable(false);
    appendRow(node);
  }
  for (int i = 0; i < mirror.UserNames.size(); ++i) {
    const QString& user = mirror.UserNames[i];
    const bool over = overQuota.contains(user);
    // Filtering drops users but never groups, so groups may end up empty.
    if (onlyOverQuota && !over) continue;
    // A user without a group entry gets an empty group name and lands only under a group whose
    // name is empty.
    const QString group = i < mirror.UserGroupOfUser.size() ? mirror.UserGroupOfUser[i] : QString();
    // A user whose group has no node, such as cid under "Gone" in the tests, is left out; the
    // break stops at the first matching group.
    for (int row = 0; row < rowCount(); ++row) {
      QStandardItem* groupNode = item(row);
      if (groupNode->data(kNodeKindRole).toInt() != static_cast<int>(NavigatorItemKind::kUserGroup) ||
          groupNode->text() != group)
        continue;
      auto* node = new QStandardItem(UserIcon(over), user);
      node->setData(static_cast<int>(NavigatorItemKind::kUser), kNodeKindRole);
      node->setEditable(false);
      groupNode->appendRow(node);
      break;
    }
  }
}

QSet<QString> UsersOverQuota(ServerCalls& server, const QStringList& users) {
  QSet<QString> over;
  for (const QString& user : users) {
    // One call per user, with the user name and 0 as arguments; a ServerCallError from any call
    // propagates and the partial set is dropped.
    const nlohmann::json result = server.Call("OverLoadLimit", nlohmann::json::array({user.toStdString(), 0}));
    // value() falls back to 0 when a key is missing, so an answer without OverCost counts as no
    // over-cost.
    const long long count = result.value("return", 0LL);
    const long long overCost = result.value("OverCost", 0LL);
    // Either number above zero is enough: in the tests bob's count of 2 marks him while OverCost
    // stays 0.
    if (count > 0 || overCost > 0) over.insert(user);
  }
  return over;
}

}  // namespace vpas::console
