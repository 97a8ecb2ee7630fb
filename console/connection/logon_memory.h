// What the logon window remembers between runs: the server name in the console's settings, the password in the desktop keyring.
//
// Design note. The password never lands on disk in a reversible form: it goes
// to the desktop keyring (the secret service) or is not remembered at all.
// "cboxPW" says whether the keyring took it, so a console whose keyring is
// gone shows an empty password box with "Remember password" unticked.
#pragma once

#include <QSettings>
#include <QString>
#include <optional>

namespace vpas::console {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret kept under key; nullopt when there is none or no keyring answered.
  virtual std::optional<QString> Read(const QString& key) = 0;
  // False when no keyring took it.
  virtual bool Write(const QString& key, const QString& secret) = 0;
  virtual void Remove(const QString& key) = 0;
};

// The desktop keyring through QtKeychain; each request waits at most `timeout` ms
// (the keyring may prompt to unlock), the event loop turning meanwhile.
class KeychainSecretStore : public SecretStore {
 public:
  explicit KeychainSecretStore(int timeoutMs = 10000) : timeoutMs_(timeoutMs) {}
  std::optional<QString> Read(const QString& key) override;
  bool Write(const QString& key, const QString& secret) override;
  void Remove(const QString& key) override;

 private:
  int timeoutMs_;
};

class LogonMemory {
 public:
  struct Remembered {
    QString server;
    QString password;
    bool passwordRestored = false;
  };

  LogonMemory(QSettings& settings, SecretStore& secrets) : settings_(settings), secrets_(secrets) {}

  // The values for the logon window: the stored server name ("localhost"
  // shown as this computer's name) and, when one was remembered, its password.
  Remembered Load(const QString& localComputerName) const;
  // After a successful connect: the server name as typed, and the password in
  // the keyring when `remember` is set and it is not empty (else any old one
  // is forgotten).
  void Store(const QString& server, const QString& password, bool remember);

 private:
  QSettings& settings_;
  SecretStore& secrets_;
};

// QSettings of the console: organisation "Vexlor", application "VexlorPrintAdmin4.0".
inline constexpr const char* kOrganisation = "Vexlor";
inline constexpr const char* kApplication = "VexlorPrintAdmin4.0";

}  // namespace vpas::console
