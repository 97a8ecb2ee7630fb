// The certificate fingerprints the user trusted, one per server, kept in the console's settings.
#pragma once

#include <QSettings>
#include <QString>

namespace vpas::console {

class TrustStore {
 public:
  virtual ~TrustStore() = default;
  // The trusted fingerprint of "host:port" ("AB:CD:..."); empty when none.
  virtual QString Find(const QString& hostPort) const = 0;
  // Keeps the fingerprint for "host:port"; false when it could not be kept.
  virtual bool Trust(const QString& hostPort, const QString& fingerprint) = 0;
};

// The trust kept in QSettings under "KnownServers".
class SettingsTrustStore : public TrustStore {
 public:
  explicit SettingsTrustStore(QSettings& settings) : settings_(settings) {}
  QString Find(const QString& hostPort) const override;
  bool Trust(const QString& hostPort, const QString& fingerprint) override;

 private:
  QSettings& settings_;
};

}  // namespace vpas::console
