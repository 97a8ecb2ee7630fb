// Trust and secret stores kept in memory, for tests and tools that must not touch the user's settings or keyring.
#pragma once

#include <QString>
#include <map>
#include <optional>

#include "console/connection/logon_memory.h"
#include "console/connection/trust_store.h"

namespace vpas::console::testing {

class MemoryTrustStore : public TrustStore {
 public:
  QString Find(const QString& hostPort) const override {
    auto found = known.find(hostPort);
    return found == known.end() ? QString() : found->second;
  }
  bool Trust(const QString& hostPort, const QString& fingerprint) override {
    known[hostPort] = fingerprint;
    return true;
  }
  std::map<QString, QString> known;
};

// With `answers` false it behaves as a desktop without a keyring.
class MemorySecretStore : public SecretStore {
 public:
  std::optional<QString> Read(const QString& key) override {
    if (!answers) return std::nullopt;
    auto found = secrets.find(key);
    return found == secrets.end() ? std::nullopt : std::optional<QString>(found->second);
  }
  bool Write(const QString& key, const QString& secret) override {
    if (!answers) return false;
    secrets[key] = secret;
    return true;
  }
  void Remove(const QString& key) override { secrets.erase(key); }

  std::map<QString, QString> secrets;
  bool answers = true;
};

}  // namespace vpas::console::testing
