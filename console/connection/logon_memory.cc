// Remembered logon values: server name in the settings, password in the keyring.
#include "console/connection/logon_memory.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>
#include <QTimer>

namespace vpas::console {

namespace {

constexpr const char* kKeychainService = "VexlorPrintAdmin4.0";

// Every remembered password lives under one keyring entry per server name.
QString KeyringKey(const QString& server) { return QStringLiteral("console password for ") + server.toLower(); }

// Runs a keychain job to its end or until the timeout; true when it ended without error.
bool RunJob(QKeychain::Job& job, int timeoutMs) {
  QEventLoop loop;
  bool finished = false;
  QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
    finished = true;
    loop.quit();
  });
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  job.setAutoDelete(false);
  job.start();
  if (!finished) loop.exec();
  return finished && job.error() == QKeychain::NoError;
}

}  // namespace

std::optional<QString> KeychainSecretStore::Read(const QString& key) {
  QKeychain::ReadPasswordJob job(QString::fromLatin1(kKeychainService));
  job.setKey(key);
  if (!RunJob(job, timeoutMs_)) return std::nullopt;
  return job.textData();
}

bool KeychainSecretStore::Write(const QString& key, const QString& secret) {
  QKeychain::WritePasswordJob job(QString::fromLatin1(kKeychainService));
  job.setKey(key);
  job.setTextData(secret);
  return RunJob(job, timeoutMs_);
}

void KeychainSecretStore::Remove(const QString& key) {
  QKeychain::DeletePasswordJob job(QString::fromLatin1(kKeychainService));
  job.setKey(key);
  RunJob(job, timeoutMs_);
}

LogonMemory::Remembered LogonMemory::Load(const QString& localComputerName) const {
  Remembered remembered;
  const QString stored = settings_.value(QStringLiteral("View/ServName")).toString();
  remembered.server = stored.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ? localComputerName : stored;
  if (settings_.value(QStringLiteral("View/cboxPW"), false).toBool() && !stored.isEmpty()) {
    if (std::optional<QString> password = secrets_.Read(KeyringKey(stored)); password && !password->isEmpty()) {
      remembered.password = *password;
      remembered.passwordRestored = true;
    }
  }
  return remembered;
}

void LogonMemory::Store(const QString& server, const QString& password, bool remember) {
  const bool kept = remember && !password.isEmpty() && secrets_.Write(KeyringKey(server), password);
  if (!kept) secrets_.Remove(KeyringKey(server));
  settings_.setValue(QStringLiteral("View/ServName"), server);
  settings_.setValue(QStringLiteral("View/cboxPW"), kept);
  // the scrambled password of older consoles is reversible: it never stays on disk
  settings_.remove(QStringLiteral("View/PW"));
  settings_.sync();
}

}  // namespace vpas::console
