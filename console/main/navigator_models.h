// The two navigator trees as item models: printer groups with their printers, user groups with their users.
#pragma once

#include <QIcon>
#include <QSet>
#include <QStandardItemModel>
#include <vector>

#include "console/main/server_mirror.h"

namespace vpas::console {

// Data roles of navigator items.
inline constexpr int kNodeKindRole = Qt::UserRole + 1;  // NavigatorItemKind
inline constexpr int kStateRole = Qt::UserRole + 2;     // PrinterState of a printer, as int
inline constexpr int kPrnPosRole = Qt::UserRole + 3;    // a printer's PrnPos

enum class NavigatorItemKind { kAllPrinters, kPrinterGroup, kPrinter, kAllGroups, kUserGroup, kUser };

// The icon of a printer state, of a group node, of the server's local group and of users.
QIcon PrinterStateIcon(PrinterState state);
QIcon GroupIcon(bool serverLocal);
QIcon UserIcon(bool overQuota);

class PrinterTreeModel : public QStandardItemModel {
  Q_OBJECT
 public:
  using QStandardItemModel::QStandardItemModel;

  // Root "All Printers", one root node per printer group, each printer a child
  // of the first group node whose text is its group's name (a printer whose
  // group has no node is left out). states[i] is printer i's icon.
  void Build(const ServerMirror& mirror, const std::vector<PrinterState>& states);
  // The node of printer prnPos (PrinterTreeNodes); null when it has none.
  QStandardItem* PrinterNode(int prnPos) const;
  // Sets a printer's icon; true when it changed.
  bool SetState(int prnPos, PrinterState state);
  // The first node whose text is `text`, in tree order; null when none.
  QStandardItem* FindByText(const QString& text) const;

 private:
  std::vector<QStandardItem*> printerNodes_;
};

class UserTreeModel : public QStandardItemModel {
  Q_OBJECT
 public:
  using QStandardItemModel::QStandardItemModel;

  // One root node per user group, each user under the node whose text is its
  // group's name; users in overQuota get the over-quota icon. With
  // onlyOverQuota only those users are added (groups always are). With
  // allGroupsRoot an "All Groups" node comes first.
  void Build(const ServerMirror& mirror, const QSet<QString>& overQuota, bool onlyOverQuota, bool allGroupsRoot);
};

// The users over their quota (OverLoadLimit gives a count or an over-cost above
// zero). Throws ServerCallError.
QSet<QString> UsersOverQuota(ServerCalls& server, const QStringList& users);

}  // namespace vpas::console
