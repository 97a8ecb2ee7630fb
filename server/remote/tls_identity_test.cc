// The server's TLS identity: made once and kept, what the certificate says, and the files it refuses.
#include "server/remote/tls_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <filesystem>
#include <memory>
#include <set>

#include "tests/support/temp_dir.h"

namespace vpas::remote {
namespace {

using vpas::testing::ReadFileText;
using vpas::testing::TempDir;
using vpas::testing::WriteFileText;

// Made with `openssl req -x509 -newkey ec ...`; its fingerprint as `openssl
// x509 -noout -fingerprint -sha256` printed it.
constexpr const char* kFixtureCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBeDCCAR+gAwIBAgIUVnd9QNz3I7Wjhd7IluIU3E0WPKwwCgYIKoZIzj0EAwIw
EjEQMA4GA1UEAwwHZml4dHVyZTAeFw0yNjEyMTMxMDAyNTlaFw0zNjEyMTAxMDAy
NTlaMBIxEDAOBgNVBAMMB2ZpeHR1cmUwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNC
AATd595d0M0LFJjSN6f6wurTfdhtR6sl7dbUeQ6P+tqxQ2njAnf2JQfkuZ7LRm0a
c4zWTNJ4aiKvfiyDiBaxV+Szo1MwUTAdBgNVHQ4EFgQU6tVuQorQZWOcJJySHV5M
WEG/bAAwHwYDVR0jBBgwFoAU6tVuQorQZWOcJJySHV5MWEG/bAAwDwYDVR0TAQH/
BAUwAwEB/zAKBggqhkjOPQQDAgNHADBEAiBYhdFHYov1QQp3cd97qq7GRgQfVfN8
eOBj7rmLDW2kKAIgeUd+MQqat+tVTQHw0WVmSjDos/ign2rB5ijqTHUOsUM=
-----END CERTIFICATE-----
)";
constexpr const char* kFixtureFingerprint =
    "C5:D3:5E:74:73:B9:30:38:7B:7C:ED:16:C7:E6:F8:68:CB:CE:42:8D:E0:C6:6E:BE:61:4F:F8:78:04:1B:C3:E5";

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};

std::unique_ptr<X509, X509Free> Parse(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string HostName() {
  std::array<char, 256> name{};
  ::gethostname(name.data(), name.size() - 1);
  return name[0] != '\0' ? name.data() : "localhost";
}

TEST(TlsIdentityTest, IsMadeOnceWithAPrivateKeyAndKeptAcrossStarts) {
  TempDir dir("tls");
  const std::string cert = dir / "vpas.crt";
  const std::string key = dir / "vpas.key";
  std::string error;
  // a permissive umask must not open the key to others
  const mode_t previous = ::umask(0);
  const auto made = LoadOrCreateTlsIdentity(cert, key, error);
  ::umask(previous);
  ASSERT_TRUE(made) << error;
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(ModeOf(cert), 0644u);
  EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{"vpas.crt", "vpas.key"})) << "temporary files left";
  EXPECT_EQ(made->fingerprint.size(), 95u);
  EXPECT_EQ(made->fingerprint, FingerprintOfPem(made->certificatePem));
  EXPECT_EQ(ReadFileText(cert), made->certificatePem);
  EXPECT_EQ(ReadFileText(key), made->keyPem);

  const auto again = LoadOrCreateTlsIdentity(cert, key, error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(again->fingerprint, made->fingerprint);
  EXPECT_EQ(again->certificatePem, made->certificatePem);
  EXPECT_EQ(again->keyPem, made->keyPem);
}

TEST(TlsIdentityTest, TheCertificateNamesThisHostAndLoopbackForTenYears) {
  TempDir dir("tls");
  std::string error;
  const auto identity = LoadOrCreateTlsIdentity(dir / "vpas.crt", dir / "vpas.key", error);
  ASSERT_TRUE(identity) << error;
  auto certificate = Parse(identity->certificatePem);
  ASSERT_TRUE(certificate);

  std::array<char, 256> commonName{};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, commonName.data(),
                            commonName.size());
  EXPECT_EQ(std::string(commonName.data()), HostName().substr(0, 64));

  EVP_PKEY* key = X509_get0_pubkey(certificate.get());
  ASSERT_NE(key, nullptr);
  std::array<char, 64> group{};
  size_t length = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key, group.data(), group.size(), &length), 1);
  EXPECT_EQ(std::string(group.data()), "prime256v1");
  EXPECT_EQ(X509_verify(certificate.get(), key), 1) << "not self-signed";

  std::set<std::string> names;
  auto* alternatives = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(alternatives, nullptr);
  for (int i = 0; i < sk_GENERAL_NAME_num(alternatives); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives, i);
    const int type = name->type;
    const ASN1_STRING* value = type == GEN_DNS ? name->d.dNSName : name->d.iPAddress;
    const std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value));
    names.insert((type == GEN_DNS ? "DNS:" : "IP:") + bytes);
  }
  GENERAL_NAMES_free(alternatives);
  std::string v6Loopback(16, '\0');
  v6Loopback[15] = 1;
  EXPECT_TRUE(names.count("DNS:localhost"));
  EXPECT_TRUE(names.count("DNS:" + HostName()));
  EXPECT_TRUE(names.count(std::string("IP:") + std::string("\x7f\0\0\x01", 4)));
  EXPECT_TRUE(names.count("IP:" + v6Loopback));

  int days = 0;
  int seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate.get()),
                           X509_get0_notAfter(certificate.get())),
            1);
  EXPECT_EQ(days, 3650);
  EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(certificate.get())), 0);
}

TEST(TlsIdentityTest, TheFingerprintReadsAsOpensslPrintsIt) {
  EXPECT_EQ(FingerprintOfPem(kFixtureCertificate), kFixtureFingerprint);
  EXPECT_EQ(FingerprintOfPem(""), "");
  EXPECT_EQ(FingerprintOfPem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), "");
}

TEST(TlsIdentityTest, BrokenOrHalfPairsAreRefusedAndLeftAsTheyAre) {
  TempDir source("tls-source");
  std::string error;
  const auto mine = LoadOrCreateTlsIdentity(source / "a.crt", source / "a.key", error);
  const auto other = LoadOrCreateTlsIdentity(source / "b.crt", source / "b.key", error);
  ASSERT_TRUE(mine && other) << error;
  struct Case {
    const char* name;
    const char* certificate;  // null: no file
    const char* key;          // null: no file; "/": a directory
    const char* expected;     // in the error, besides the file's path
    bool namesKey;            // the error names the key file (else the certificate)
  };
  const std::string garbage = "-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n";
  const std::vector<Case> cases = {
      {"only the certificate", "mine", nullptr, "is missing", true},
      {"only the key", nullptr, "mine", "is missing", false},
      {"a corrupt key", "mine", "garbage", "holds no unencrypted PEM private key", true},
      {"a corrupt certificate", "garbage", "mine", "holds no PEM certificate", false},
      {"the key of another pair", "mine", "other", "does not belong to the certificate", true},
      {"a directory where the key should be", "mine", "/", "is not a regular file", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("tls");
    const std::string cert = dir / "vpas.crt";
    const std::string key = dir / "vpas.key";
    const auto text = [&](const char* which, bool isKey) -> std::string {
      if (std::string(which) == "garbage") return garbage;
      const auto& pair = std::string(which) == "mine" ? *mine : *other;
      return isKey ? pair.keyPem : pair.certificatePem;
    };
    if (c.certificate) WriteFileText(cert, text(c.certificate, false));
    if (c.key && std::string(c.key) == "/") {
      std::filesystem::create_directory(key);
    } else if (c.key) {
      WriteFileText(key, text(c.key, true));
    }
    const std::string certBefore = ReadFileText(cert);
    const std::string keyBefore = c.key && std::string(c.key) != "/" ? ReadFileText(key) : "";

    std::string refused;
    EXPECT_FALSE(LoadOrCreateTlsIdentity(cert, key, refused));
    EXPECT_NE(refused.find(c.expected), std::string::npos) << refused;
    EXPECT_NE(refused.find(c.namesKey ? key : cert), std::string::npos) << refused;
    EXPECT_EQ(ReadFileText(cert), certBefore);
    if (c.key && std::string(c.key) != "/") {
      EXPECT_EQ(ReadFileText(key), keyBefore);
    }
    EXPECT_EQ(::access(c.certificate ? key.c_str() : cert.c_str(), F_OK) == 0, c.certificate && c.key)
        << "the missing half was made";
  }
}

TEST(TlsIdentityTest, AFolderThatCannotTakeTheFilesIsAClearError) {
  TempDir dir("tls");
  const std::string missing = dir / "no-such-folder";
  std::string error;
  EXPECT_FALSE(LoadOrCreateTlsIdentity(missing + "/vpas.crt", missing + "/vpas.key", error));
  EXPECT_NE(error.find(missing + "/vpas."), std::string::npos) << error;
  EXPECT_TRUE(Entries(dir.path()).empty());
}

}  // namespace
}  // namespace vpas::remote
