// The TLS identity on OpenSSL 3: key and self-signed certificate made in memory, written whole, read back strictly.
#include "server/remote/tls_identity.h"

#include "shared/wire/wire.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace vpas::remote {
namespace {

constexpr long kValidDays = 3650;
constexpr size_t kMaxPemBytes = size_t{1} << 20;
constexpr size_t kMaxCommonName = 64;  // the X.509 upper bound of a common name

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
struct ExtensionFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct BignumFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The oldest OpenSSL error as text (the queue is emptied), or `fallback`.
std::string OpenSslError(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

std::string ErrnoText(int error) { return std::strerror(error); }

X509Ptr ReadCertificate(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// An encrypted key would make OpenSSL ask for a pass phrase on the terminal;
// the server has no one to ask.
int NoPassPhrase(char*, int, int, void*) { return -1; }

KeyPtr ReadKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassPhrase, nullptr));
}

std::string Fingerprint(X509* certificate) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest.data(), &length) != 1) return {};
  return wire::FingerprintText(digest.data(), length);
}

enum class FileState { kMissing, kPresent, kError };

FileState Probe(const std::string& path, std::string& error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return FileState::kPresent;
  if (errno == ENOENT) return FileState::kMissing;
  error = path + ": " + ErrnoText(errno);
  return FileState::kError;
}

// The whole regular file; false with `error` naming it otherwise.
bool ReadPemFile(const std::string& path, const char* what, std::string& text, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = std::string("Cannot read ") + what + " " + path + ": " + ErrnoText(errno);
    return false;
  }
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0;
  if (!ok || !S_ISREG(info.st_mode) || static_cast<size_t>(info.st_size) > kMaxPemBytes) {
    error = std::string(what) + " " + path + " is not a regular file of at most 1 MiB";
    ::close(fd);
    return false;
  }
  text.clear();
  std::array<char, 8192> buffer{};
  while (text.size() <= kMaxPemBytes) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::string("Cannot read ") + what + " " + path + ": " + ErrnoText(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool AddExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
  std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(X509V3_EXT_conf_nid(nullptr, context, nid, value));
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

bool AddName(GENERAL_NAMES* names, int type, const unsigned char* bytes, int length) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();  // an IA5STRING is the same structure
  if (name == nullptr || value == nullptr || ASN1_OCTET_STRING_set(value, bytes, length) != 1) {
    GENERAL_NAME_free(name);
    ASN1_OCTET_STRING_free(value);
    return false;
  }
  GENERAL_NAME_set0_value(name, type, value);
  if (sk_GENERAL_NAME_push(names, name) == 0) {
    GENERAL_NAME_free(name);
    return false;
  }
  return true;
}

bool AddDnsName(GENERAL_NAMES* names, const std::string& host) {
  return AddName(names, GEN_DNS, reinterpret_cast<const unsigned char*>(host.data()), static_cast<int>(host.size()));
}

// The subject alternative names are built as values, not as a configuration
// string, so a host name with a comma or a colon cannot add names of its own.
bool AddAlternativeNames(X509* certificate, const std::string& hostName) {
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(sk_GENERAL_NAME_new_null());
  if (!names) return false;
  const std::array<unsigned char, 4> v4Loopback = {127, 0, 0, 1};
  std::array<unsigned char, 16> v6Loopback{};
  v6Loopback[15] = 1;
  bool ok = AddDnsName(names.get(), "localhost");
  if (ok && hostName != "localhost") ok = AddDnsName(names.get(), hostName);
  ok = ok && AddName(names.get(), GEN_IPADD, v4Loopback.data(), 4) &&
       AddName(names.get(), GEN_IPADD, v6Loopback.data(), 16);
  return ok && X509_add1_ext_i2d(certificate, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

std::string ThisHostName() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "localhost";
  return name.data();
}

std::string PemOf(X509* certificate, EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  const bool written = certificate ? PEM_write_bio_X509(bio.get(), certificate) == 1
                                   : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (!written) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// A new key and certificate in PEM; false with `error` when OpenSSL failed.
bool MakeSelfSigned(std::string& certificatePem, std::string& keyPem, std::string& error) {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  X509Ptr certificate(X509_new());
  if (!key || !certificate) {
    error = "Cannot make a TLS key: " + OpenSslError("key generation failed");
    return false;
  }
  std::string hostName = ThisHostName();
  std::string commonName = hostName.substr(0, kMaxCommonName);
  std::array<unsigned char, 16> serialBytes{};
  std::unique_ptr<BIGNUM, BignumFree> serial;
  if (RAND_bytes(serialBytes.data(), serialBytes.size()) == 1) {
    serialBytes[0] &= 0x7F;  // a positive serial number
    serialBytes[0] |= 0x01;  // of the full 16 bytes
    serial.reset(BN_bin2bn(serialBytes.data(), serialBytes.size(), nullptr));
  }
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  bool ok = serial && X509_set_version(certificate.get(), 2) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) != nullptr &&
            X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(certificate.get()), kValidDays, 0, nullptr) != nullptr &&
            X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1 &&
            X509_set_issuer_name(certificate.get(), subject) == 1 &&
            X509_set_pubkey(certificate.get(), key.get()) == 1;
  if (ok) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
    ok = AddExtension(certificate.get(), &context, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(certificate.get(), &context, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(certificate.get(), &context, NID_ext_key_usage, "serverAuth") &&
         AddExtension(certificate.get(), &context, NID_subject_key_identifier, "hash") &&
         AddAlternativeNames(certificate.get(), hostName) &&
         X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0;
  }
  if (ok) {
    certificatePem = PemOf(certificate.get(), nullptr);
    keyPem = PemOf(nullptr, key.get());
    ok = !certificatePem.empty() && !keyPem.empty();
  }
  if (!ok) error = "Cannot make a self-signed TLS certificate: " + OpenSslError("certificate creation failed");
  return ok;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void SyncDirectory(const std::string& path) {
  const int fd = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Writes `text` to a new temporary file beside `path`; the file has `mode`
// before its first byte is written (mkstemp creates it 0600). Returns the
// temporary name, or empty with `error`.
std::string WriteTemporary(const std::string& path, const std::string& text, mode_t mode, std::string& error) {
  std::string name = path + ".XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "Cannot create a file beside " + path + ": " + ErrnoText(errno);
    return {};
  }
  int failure = 0;
  if (mode != 0600 && ::fchmod(fd, mode) != 0) failure = errno;
  size_t done = 0;
  while (failure == 0 && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failure = n < 0 ? errno : EIO;
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    error = "Cannot write " + path + ": " + ErrnoText(failure);
    ::unlink(name.c_str());
    return {};
  }
  return name;
}

// Gives the temporary file its final name unless that name exists already.
bool InstallNoReplace(const std::string& temporary, const std::string& path, std::string& error) {
  int result = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // file systems without the no-replace rename: a hard link also refuses an existing name
    result = ::link(temporary.c_str(), path.c_str());
    if (result == 0) ::unlink(temporary.c_str());
  }
  if (result != 0) {
    error = "Cannot create " + path + ": " + ErrnoText(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

std::optional<TlsIdentity> Create(const std::string& certPath, const std::string& keyPath, std::string& error) {
  TlsIdentity identity;
  if (!MakeSelfSigned(identity.certificatePem, identity.keyPem, error)) return std::nullopt;
  identity.fingerprint = FingerprintOfPem(identity.certificatePem);
  const std::string keyTemporary = WriteTemporary(keyPath, identity.keyPem, 0600, error);
  if (keyTemporary.empty()) return std::nullopt;
  const std::string certTemporary = WriteTemporary(certPath, identity.certificatePem, 0644, error);
  if (certTemporary.empty()) {
    ::unlink(keyTemporary.c_str());
    return std::nullopt;
  }
  if (!InstallNoReplace(keyTemporary, keyPath, error)) {
    ::unlink(certTemporary.c_str());
    return std::nullopt;
  }
  if (!InstallNoReplace(certTemporary, certPath, error)) {
    // the key was made a moment ago by this call; without its certificate it is of no use
    ::unlink(keyPath.c_str());
    return std::nullopt;
  }
  SyncDirectory(keyPath);
  if (DirectoryOf(certPath) != DirectoryOf(keyPath)) SyncDirectory(certPath);
  return identity;
}

std::optional<TlsIdentity> Load(const std::string& certPath, const std::string& keyPath, std::string& error) {
  TlsIdentity identity;
  if (!ReadPemFile(certPath, "TLS certificate", identity.certificatePem, error) ||
      !ReadPemFile(keyPath, "TLS key", identity.keyPem, error)) {
    return std::nullopt;
  }
  X509Ptr certificate = ReadCertificate(identity.certificatePem);
  if (!certificate) {
    error = "TLS certificate " + certPath + " holds no PEM certificate: " + OpenSslError("unreadable");
    return std::nullopt;
  }
  KeyPtr key = ReadKey(identity.keyPem);
  if (!key) {
    error = "TLS key " + keyPath + " holds no unencrypted PEM private key: " + OpenSslError("unreadable");
    return std::nullopt;
  }
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    ERR_clear_error();
    error = "TLS key " + keyPath + " does not belong to the certificate " + certPath;
    return std::nullopt;
  }
  identity.fingerprint = Fingerprint(certificate.get());
  return identity;
}

}  // namespace

std::optional<TlsIdentity> LoadOrCreateTlsIdentity(const std::string& certPath, const std::string& keyPath,
                                                   std::string& error) {
  ERR_clear_error();
  const FileState cert = Probe(certPath, error);
  if (cert == FileState::kError) return std::nullopt;
  const FileState key = Probe(keyPath, error);
  if (key == FileState::kError) return std::nullopt;
  if (cert == FileState::kMissing && key == FileState::kMissing) return Create(certPath, keyPath, error);
  if (cert == FileState::kMissing) {
    error = "TLS certificate " + certPath + " is missing but its key " + keyPath +
            " exists; restore the certificate, or remove the key to have a new pair made";
    return std::nullopt;
  }
  if (key == FileState::kMissing) {
    error = "TLS key " + keyPath + " is missing but its certificate " + certPath +
            " exists; restore the key, or remove the certificate to have a new pair made";
    return std::nullopt;
  }
  return Load(certPath, keyPath, error);
}

std::string FingerprintOfPem(const std::string& certificatePem) {
  X509Ptr certificate = ReadCertificate(certificatePem);
  if (!certificate) {
    ERR_clear_error();
    return {};
  }
  return Fingerprint(certificate.get());
}

}  // namespace vpas::remote
