// The server's TLS identity: its certificate and key files, made self-signed on first start, and their fingerprint.
//
// Design note. Consoles trust the server by pinning the SHA-256 fingerprint
// of its certificate, so the identity must stay the same from one start to
// the next: it is made once, when neither file exists, and never replaced.
// The key is created with mode 0600 (never loosened afterwards) and both
// files appear whole or not at all (temporary file, fsync, rename that
// refuses to replace). A pair with one half missing, a file that cannot be
// read or parsed, or a key that does not belong to the certificate stops
// the start with a message that names the file; nothing is overwritten, so
// an administrator's own certificate is never lost.
#pragma once

#include <optional>
#include <string>

namespace vpas::remote {

struct TlsIdentity {
  std::string certificatePem;  // the certificate file's text (the server's certificate first)
  std::string keyPem;          // the private key file's text
  std::string fingerprint;     // SHA-256 of the certificate's DER form, "AB:CD:..." (95 characters)
};

// Loads the identity from certPath and keyPath, or creates both files when
// neither exists: an EC P-256 key and a self-signed certificate (subject CN =
// this host's name; subjectAltName DNS:localhost, DNS:<host name>,
// IP:127.0.0.1, IP:::1; valid for ten years from now), the key 0600 and the
// certificate 0644. nullopt with `error` naming the file when only one file
// exists, a file cannot be read or is not PEM of its kind, the key does not
// match the certificate, or the files cannot be written.
std::optional<TlsIdentity> LoadOrCreateTlsIdentity(const std::string& certPath, const std::string& keyPath,
                                                   std::string& error);

// The SHA-256 fingerprint of the first certificate in `certificatePem` as
// uppercase hex pairs joined by ":" (what `openssl x509 -noout -fingerprint
// -sha256` prints after "="); empty when the text holds no certificate.
std::string FingerprintOfPem(const std::string& certificatePem);

}  // namespace vpas::remote
