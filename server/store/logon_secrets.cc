// Logon secrets: Argon2id hashing and verification through libsodium.
#include "server/store/logon_secrets.h"

#include <sodium.h>

#include <string>

namespace vpas::store {
namespace {

bool KnownSecret(std::string_view which) { return which == setting::kAdmin || which == setting::kUser; }

// sodium_init is safe to call from several threads, but a static keeps it to one call.
bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

bool SetLogonSecret(SettingsStore& store, std::string_view which, std::string_view password) {
  if (!KnownSecret(which)) return false;
  if (password.empty()) return store.WriteSettingString("", kProductKey, which);
  if (!SodiumReady()) return false;
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return false;
  }
  return store.WriteSettingString(hash, kProductKey, which);
}

bool VerifyLogonSecret(SettingsStore& store, std::string_view which, std::string_view password) {
  // an empty password only ever clears a secret, so it never matches one
  if (!KnownSecret(which) || password.empty() || !SodiumReady()) return false;
  std::string hash = store.ReadSettingString(kProductKey, which);
  // crypto_pwhash_str_verify reads a C string: a value with a NUL inside or no
  // room for one is no hash of ours
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES || hash.find('\0') != std::string::npos) {
    return false;
  }
  if (hash.rfind(crypto_pwhash_argon2id_STRPREFIX, 0) != 0) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool HasLogonSecret(SettingsStore& store, std::string_view which) {
  return KnownSecret(which) && !store.ReadSettingString(kProductKey, which).empty();
}

}  // namespace vpas::store
