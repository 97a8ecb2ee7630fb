// Trusted server fingerprints in the console's settings.
#include "console/connection/trust_store.h"

namespace vpas::console {

namespace {

// Host names may hold characters QSettings treats as separators; the key is the name's hex form.
QString KeyOf(const QString& hostPort) {
  return QStringLiteral("KnownServers/") + QString::fromLatin1(hostPort.toLower().toUtf8().toHex());
}

}  // namespace

QString SettingsTrustStore::Find(const QString& hostPort) const { return settings_.value(KeyOf(hostPort)).toString(); }

bool SettingsTrustStore::Trust(const QString& hostPort, const QString& fingerprint) {
  settings_.setValue(KeyOf(hostPort), fingerprint);
  settings_.sync();
  return settings_.status() == QSettings::NoError;
}

}  // namespace vpas::console
