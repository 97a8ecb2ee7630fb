// Reading and writing the console's per-user settings.
#include "console/main/view_settings.h"

namespace vpas::console {

namespace {

// The slash makes name a key inside group in QSettings, so a product value stored under name N
// sits at N/N.
QString Key(const QString& group, const QString& name) { return group + u'/' + name; }

// An absent key gives fallback. A value that reads as an integer is true when it is not zero, so a
// stored 0 or 1 round-trips; anything else is left to QVariant's own boolean conversion.
bool ReadBool(const QSettings& settings, const QString& key, bool fallback) {
  const QVariant value = settings.value(key);
  if (!value.isValid()) return fallback;
  bool ok = false;
  const int number = value.toInt(&ok);
  return ok ? number != 0 : value.toBool();
}

}  // namespace

int ReadProductInt(const QSettings& settings, const QString& name) {
  bool ok = false;
  const int value = settings.value(Key(name, name)).toInt(&ok);
  return ok ? value : -1;
}

void WriteProductInt(QSettings& settings, int value, const QString& name) { settings.setValue(Key(name, name), value); }

QString ReadProductString(const QSettings& settings, const QString& name) {
  return settings.value(Key(name, name)).toString();
}

void WriteProductString(QSettings& settings, const QString& value, const QString& name) {
  settings.setValue(Key(name, name), value);
}

// An absent key reads as -1, which is not 0, so only a stored 0 clears the flag.
bool ReadFlag(const QSettings& settings, const QString& name) { return ReadProductInt(settings, name) != 0; }

const QStringList& PrinterColumnSettings() {
  // Built once, on the first call; the loops that load the columns follow this order.
  static const QStringList names = {"cboxPName",  "cboxPStatus", "cboxPDisplay",  "cboxPQueue",
                                    "cboxPPort",  "cboxPDriver", "cboxPLocation", "cboxPComment"};
  return names;
}

const QStringList& JobColumnSettings() {
  static const QStringList names = {"cboxJName",  "cboxJStatus", "cboxJOwner",     "cboxJComputer", "cboxJPages",
                                    "cboxJSize",  "cboxJPaper",  "cboxJSubmitted", "cboxJCopies",   "cboxJColor"};
  return names;
}

// Each column and each flag defaults to true when absent. A width that is missing, not a number or
// not positive gives 185. The refresh time is clamped to 1..60 (0 gives 1, 90 gives 60) and is 5
// only when missing or not a number.
ViewSettings LoadViewSettings(const QSettings& settings) {
  ViewSettings view;
  for (const QStringList* names : {&PrinterColumnSettings(), &JobColumnSettings()})
    for (const QString& name : *names) view.columns[name] = ReadBool(settings, Key("View", name), true);
  view.showWelcome = ReadBool(settings, "View/cboxShowme", true);
  view.showWizard = ReadBool(settings, "View/cboxShowmeW", true);
  view.stayonNav = ReadBool(settings, "View/stayonNav", true);
  // toInt sets ok on every call, so the one flag serves both reads.
  bool ok = false;
  const int width = settings.value("View/widthNav").toInt(&ok);
  view.widthNav = ok && width > 0 ? width : 185;
  const int refresh = settings.value("Program/RefreshTime").toInt(&ok);
  view.refreshTime = ok ? qBound(1, refresh, 60) : 5;
  view.askPurging = ReadBool(settings, "Program/cboxAskPurging", true);
  view.pauseJob = ReadBool(settings, "Program/cboxPauseJob", true);
  view.resumeJob = ReadBool(settings, "Program/cboxResumeJob", true);
  view.sheme = settings.value("View/Sheme").toString();
  return view;
}

void SaveViewSettings(QSettings& settings, const ViewSettings& view) {
  // Booleans are written as 1 or 0, which ReadBool reads back through its integer path; only
  // columns present in the map are written.
  for (const auto& [name, shown] : view.columns) settings.setValue(Key("View", name), shown ? 1 : 0);
  settings.setValue("View/cboxShowme", view.showWelcome ? 1 : 0);
  settings.setValue("View/cboxShowmeW", view.showWizard ? 1 : 0);
  settings.setValue("View/stayonNav", view.stayonNav ? 1 : 0);
  settings.setValue("View/widthNav", view.widthNav);
  settings.setValue("Program/RefreshTime", view.refreshTime);
  settings.setValue("Program/cboxAskPurging", view.askPurging ? 1 : 0);
  settings.setValue("Program/cboxPauseJob", view.pauseJob ? 1 : 0);
  settings.setValue("Program/cboxResumeJob", view.resumeJob ? 1 : 0);
  // An empty skin name is not written, so a name saved earlier stays in the settings.
  if (!view.sheme.isEmpty()) settings.setValue("View/Sheme", view.sheme);
}

// Only the width key decides whether a placement was saved; a missing height, left or top then
// reads as 0.
bool LoadFormPlacement(const QSettings& settings, QWidget& window, const QString& windowName) {
  const QVariant width = settings.value(Key(windowName, "_FormWidth"));
  if (!width.isValid()) return false;
  window.resize(width.toInt(), settings.value(Key(windowName, "_FormHeight")).toInt());
  window.move(settings.value(Key(windowName, "_FormLeft")).toInt(), settings.value(Key(windowName, "_FormTop")).toInt());
  return true;
}

void SaveFormPlacement(QSettings& settings, const QWidget& window, const QString& windowName) {
  // All four keys are written, so the next load finds the width and applies the rest.
  settings.setValue(Key(windowName, "_FormWidth"), window.width());
  settings.setValue(Key(windowName, "_FormHeight"), window.height());
  settings.setValue(Key(windowName, "_FormTop"), window.y());
  settings.setValue(Key(windowName, "_FormLeft"), window.x());
}

}  // namespace vpas::console
