// Remembered logon values: server name in the settings, password in the keyring.
#include "console/connection/logon_memory.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>
#include <memory>
#include <QTimer>

namespace vpas::console {

namespace {

constexpr const char* kKeychainService = "VexlorPrintAdmin4.0";

// Every remembered password lives under one keyring entry per server name.
QString KeyringKey(const QString& server) { return QStringLiteral("console password for ") + server.toLower(); }

// What a keychain job left when it ended; shared with the job, which may end after the wait gave up.
struct JobOutcome {
  bool finished = false;
  bool ok = false;
  QString text;
};

// Starts a heap job that deletes itself when it ends (the keyring answers even
// after a wait gave up, and its answer must find the job alive) and waits for it
// at most `timeoutMs`, the event loop turning.
std::shared_ptr<JobOutcome> RunJob(QKeychain::Job* job, int timeoutMs) {
  auto outcome = std::make_shared<JobOutcome>();
  QEventLoop loop;
  QObject::connect(job, &QKeychain::Job::finished, job, [outcome, job](QKeychain::Job*) {
    outcome->finished = true;
    outcome->ok = job->error() == QKeychain::NoError;
    if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job)) outcome->text = read->textData();
  });
  QObject::connect(job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  job->setAutoDelete(true);
  job->start();
  if (!outcome->finished) loop.exec();
  return outcome;
}

}  // namespace

std::optional<QString> KeychainSecretStore::Read(const QString& key) {
  auto* job = new QKeychain::ReadPasswordJob(QString::fromLatin1(kKeychainService));
  job->setKey(key);
  const std::shared_ptr<JobOutcome> outcome = RunJob(job, timeoutMs_);
  if (!outcome->finished || !outcome->ok) return std::nullopt;
  return outcome->text;
}

bool KeychainSecretStore::Write(const QString& key, const QString& secret) {
  auto* job = new QKeychain::WritePasswordJob(QString::fromLatin1(kKeychainService));
  job->setKey(key);
  job->setTextData(secret);
  const std::shared_ptr<JobOutcome> outcome = RunJob(job, timeoutMs_);
  return outcome->finished && outcome->ok;
}

void KeychainSecretStore::Remove(const QString& key) {
  auto* job = new QKeychain::DeletePasswordJob(QString::fromLatin1(kKeychainService));
  job->setKey(key);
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
