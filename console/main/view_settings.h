// The console's per-user settings: list columns, navigator, poll period, panel and toolbar flags, window placement.
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <map>

namespace vpas::console {

// The integer kept in key `name` (value `name`) of the console's settings; -1
// when absent or not a number.
int ReadProductInt(const QSettings& settings, const QString& name);
void WriteProductInt(QSettings& settings, int value, const QString& name);
QString ReadProductString(const QSettings& settings, const QString& name);
void WriteProductString(QSettings& settings, const QString& value, const QString& name);
// A panel or toolbar flag: absent (-1) counts as set.
bool ReadFlag(const QSettings& settings, const QString& name);

// The printer and document list columns, in their settings' order.
const QStringList& PrinterColumnSettings();
const QStringList& JobColumnSettings();

struct ViewSettings {
  std::map<QString, bool> columns;  // cboxPName ... cboxJColor
  bool showWelcome = true;          // cboxShowme
  bool showWizard = true;           // cboxShowmeW
  bool stayonNav = true;
  int widthNav = 185;
  int refreshTime = 5;              // seconds, 1..60
  bool askPurging = true;
  bool pauseJob = true;
  bool resumeJob = true;
  QString sheme;                    // the skin's name; empty when never chosen
};

ViewSettings LoadViewSettings(const QSettings& settings);
void SaveViewSettings(QSettings& settings, const ViewSettings& view);

// Window placement under key `windowName`: false (nothing changed) when never saved.
bool LoadFormPlacement(const QSettings& settings, QWidget& window, const QString& windowName);
void SaveFormPlacement(QSettings& settings, const QWidget& window, const QString& windowName);

}  // namespace vpas::console
