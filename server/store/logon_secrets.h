// The console logon secrets `Admin` and `User`, kept only as salted Argon2id hashes.
//
// A secret is the string value at Software\VexlorPrintAdmin4.0\<which> (value
// <which>), holding a libsodium crypto_pwhash_str text. An unset (empty) secret
// means no logon of that kind is possible; setting an empty password clears the
// secret. Nothing here keeps a copy of a password: callers wipe their own buffers.
// Thread-safe. Hashing takes about 64 MiB and a tenth of a second per call.
#pragma once

#include <string_view>

#include "server/store/settings_store.h"

namespace vpas::store {

// Stores the hash of `password` as the secret `which` ("Admin" or "User"); an
// empty password clears the secret. False for another `which`, when libsodium
// cannot start or hash (out of memory), or when the value could not be stored.
bool SetLogonSecret(SettingsStore& store, std::string_view which, std::string_view password);

// True when the secret `which` is set and `password` matches it. False when it
// is unset, the stored text is not a hash, the password differs, or `which` is
// neither "Admin" nor "User".
bool VerifyLogonSecret(SettingsStore& store, std::string_view which, std::string_view password);

// True when the secret `which` holds something (a hash, or a damaged value that
// matches no password).
bool HasLogonSecret(SettingsStore& store, std::string_view which);

}  // namespace vpas::store
