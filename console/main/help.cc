// Opening the bundled help.
#include "console/main/help.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace vpas::console {

QString HelpPagePath() {
  const QString dir = QCoreApplication::applicationDirPath();
  // The build-tree location beside the executable is tried first, then the installed share folder
  // relative to it; the first existing file wins.
  for (const QString& candidate : {dir + QStringLiteral("/help/vpac.html"),
                                   dir + QStringLiteral("/../share/vpas/help/vpac.html")})
    if (QFileInfo::exists(candidate)) return QFileInfo(candidate).absoluteFilePath();
  return {};
}

void OpenHelp(const QString& anchor) {
  const QString path = HelpPagePath();
  // With no help file the call does nothing and reports nothing.
  if (path.isEmpty()) return;
  QUrl url = QUrl::fromLocalFile(path);
  if (!anchor.isEmpty()) url.setFragment(anchor);
  QDesktopServices::openUrl(url);
}

}  // namespace vpas::console
