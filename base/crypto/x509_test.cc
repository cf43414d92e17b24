/*
 * Runs the certificate wrapper over a fixed three-level chain: reading fields, splitting PEM text,
 * matching hosts and verifying up to a root. Parse turns a constant into a Certificate, and
 * TempFile puts PEM text on disk because VerifyChain takes its roots by path. Verification times
 * are passed in as fixed instants, so the results do not depend on the day the tests run.
 */
#include "base/crypto/x509.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/crypto/pem.h"

namespace pelmor::crypto {
namespace {

// A root, an intermediate and a leaf for oak.example made with `openssl req` and `openssl x509`;
// the leaf is valid from 1797889617 to 1869169617 (Unix seconds), the others for ten years.
constexpr std::string_view kRootPem = R"(-----BEGIN CERTIFICATE-----
MIIBfDCCASOgAwIBAgIUWqyWxs/aWysJsSb1JB6+ujiPLigwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJVGVzdCBSb290MB4XDTI2MTIyMTIxNDY1NloXDTM2MTIxODIx
NDY1NlowFDESMBAGA1UEAwwJVGVzdCBSb290MFkwEwYHKoZIzj0CAQYIKoZIzj0D
AQcDQgAEanG/b2qgjsnAbw3LPn0v9POVWjR/eXUEXt342H08AAdx8L4M56LP6QJ8
yzxlp2P3p+a1oe5v+XBG7hVRTPgeTqNTMFEwHQYDVR0OBBYEFNvBh87bjAnqsCyn
nQM8G408tmsDMB8GA1UdIwQYMBaAFNvBh87bjAnqsCynnQM8G408tmsDMA8GA1Ud
EwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDRwAwRAIgOwQMABxriPFr6dOIh+Q84s+F
ZyQ4rlxQBnpnLOLKTq8CICCxTzn/UVH7cR15cBzI+uFHo+Vay+4T6P+zG5/ZVFgO
-----END CERTIFICATE-----
)";
constexpr std::string_view kIntermediatePem = R"(-----BEGIN CERTIFICATE-----
MIIBljCCATugAwIBAgIUUqC0wuAMo+0+Ka70WiZV8lzMT7wwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJVGVzdCBSb290MB4XDTI2MTIyMTIxNDY1NloXDTM2MTIxODIx
NDY1NlowHDEaMBgGA1UEAwwRVGVzdCBJbnRlcm1lZGlhdGUwWTATBgcqhkjOPQIB
BggqhkjOPQMBBwNCAARI8xMZOLuDOtyzEASN7C8yK5r+aVrhoJGe+e784gYTZdKf
a9kJtftKQvUtRZD3pUK0qS83X5DBmYGuIMZyl8s6o2MwYTAPBgNVHRMBAf8EBTAD
AQH/MA4GA1UdDwEB/wQEAwIBBjAdBgNVHQ4EFgQUyrg7pr4En8b+vfPUTv9QVy7w
2fowHwYDVR0jBBgwFoAU28GHztuMCeqwLKedAzwbjTy2awMwCgYIKoZIzj0EAwID
SQAwRgIhAIwDfOtRNhjSOC+b5IrPIiY5k71JlY0CZGab6K+ENlpiAiEAslt1FGuc
uzR8z53gMTf0azuUZ/18ySLrw+QE3NE2HCk=
-----END CERTIFICATE-----
)";
constexpr std::string_view kLeafPem = R"(-----BEGIN CERTIFICATE-----
MIIBtzCCAV2gAwIBAgIUNJ0BsJmfhl/97pXXJD8KrLYQSHEwCgYIKoZIzj0EAwIw
HDEaMBgGA1UEAwwRVGVzdCBJbnRlcm1lZGlhdGUwHhcNMjYxMjIxMjE0NjU3WhcN
MjkwMzI1MjE0NjU3WjAqMRIwEAYDVQQKDAlIb3VzZWhvbGQxFDASBgNVBAMMC29h
ay5leGFtcGxlMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEAjeTamwEye+WIZzl
pcln7eXtNVSku0D3NFWepKi9OHN71IpVn/M1jIig5uPmq9zwsYw2U4EhsIOBdBRc
kd2i/qNvMG0wKwYDVR0RBCQwIoILb2FrLmV4YW1wbGWCDSoub2FrLmV4YW1wbGWH
BH8AAAEwHQYDVR0OBBYEFKQPxAhwvIZvhxNN6scB68I/cpkrMB8GA1UdIwQYMBaA
FMq4O6a+BJ/G/r3z1E7/UFcu8Nn6MAoGCCqGSM49BAMCA0gAMEUCICHUNorpE/0o
iGl9VkB2V9ZiBIz7ge0X6cNGzgTQa3msAiEAyXk2qdlfMHDg78AdwOsZw9+dXDAK
xDl6W8fs0IIpFlo=
-----END CERTIFICATE-----
)";

base::Time At(int64_t unix_seconds) { return base::Time(std::chrono::seconds(unix_seconds)); }

Certificate Parse(std::string_view pem) {
  auto certs = Certificate::ParsePem(pem);
  // EXPECT rather than ASSERT, which needs a function returning void. Indexing below is in range
  // after a success, because ParsePem refuses a text without certificates.
  EXPECT_TRUE(certs.has_value()) << certs.error().message();
  return certs->at(0);
}

// Owns one file for the length of a test: the constructor creates and fills it, the destructor
// removes it.
class TempFile {
 public:
  explicit TempFile(std::string_view contents) {
    // A writable array, since mkstemp replaces the X characters in place with the name it chose.
    char name[] = "/tmp/x509_test_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    // Only the name is needed from here on; the file itself stays and is opened again by path.
    close(fd);
    path_ = name;
    // The temporary stream closes at the end of this statement, which flushes the text before
    // anyone reads the path.
    std::ofstream(path_) << contents;
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(CertificateTest, ReadsSubjectNamesAndValidity) {
  Certificate leaf = Parse(kLeafPem);
  EXPECT_EQ(leaf.Subject(), "CN=oak.example,O=Household");
  EXPECT_EQ(leaf.CommonName(), "oak.example");
  EXPECT_EQ(leaf.DnsNames(), (std::vector<std::string>{"oak.example", "*.oak.example"}));
  EXPECT_EQ(leaf.NotBefore(), At(1797889617));
  EXPECT_EQ(leaf.NotAfter(), At(1869169617));
  EXPECT_TRUE(Parse(kRootPem).DnsNames().empty());
}

TEST(CertificateTest, ParsesEveryCertificateOfAText) {
  // The middle block holds no key at all, yet causes no failure: it is passed over by its type
  // before its bytes are looked at. Two of the three blocks remain.
  std::string text = "a comment\n" + std::string(kLeafPem) + "\n" +
                     EncodePem("PRIVATE KEY", "not a certificate") + std::string(kIntermediatePem);
  auto certs = Certificate::ParsePem(text);
  ASSERT_TRUE(certs.has_value()) << certs.error().message();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[1].CommonName(), "Test Intermediate");
  // Encoding and parsing again must give an equivalent certificate, which exercises Der and
  // FromDer together.
  auto der = Certificate::FromDer((*certs)[0].Der());
  ASSERT_TRUE(der.has_value());
  EXPECT_EQ(der->Subject(), "CN=oak.example,O=Household");
}

TEST(CertificateTest, RefusesTextsWithoutGoodCertificates) {
  EXPECT_EQ(Certificate::ParsePem("nothing here").error().message(),
            "x509: no certificate in PEM text");
  // The PEM wrapping is sound, so the refusal comes from the DER parser. Only the start of the
  // message is compared, since OpenSSL's own reason may follow.
  auto broken = Certificate::ParsePem(EncodePem("CERTIFICATE", "\x30\x03\x02\x01"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("x509: malformed certificate"))
      << broken.error().message();
  std::string der = Parse(kLeafPem).Der();
  // The certificate before the added byte is complete and parses, so only the check for leftover
  // bytes can refuse it.
  EXPECT_EQ(Certificate::FromDer(der + "x").error().message(),
            "x509: trailing data after certificate");
}

TEST(CertificateTest, MatchesHostsAsGo) {
  Certificate leaf = Parse(kLeafPem);
  struct Case {
    std::string_view host;
    bool match;
  };
  // Answers of Go 1.19's VerifyHostname for the same certificate.
  const Case kCases[] = {
      {"oak.example", true},
      {"OAK.Example", true},
      {"www.oak.example", true},
      {"a.b.oak.example", false},
      {"oak.example.org", false},
      {"example", false},
      {"127.0.0.1", true},
      {"127.0.0.2", false},
      {"[127.0.0.1]", true},
      {"x.example", false},
      {"", false},
      {"oak.example.", true},
      {"www.oak.example.", true},
      {"::ffff:127.0.0.1", true},
      {"[oak.example]", false},
      {".oak.example", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(leaf.MatchesHost(c.host), c.match) << c.host;
  // The subject's common name is never consulted.
  EXPECT_FALSE(Parse(kRootPem).MatchesHost("Test Root"));
}

TEST(CertificateTest, VerifiesChainsAgainstACaFile) {
  TempFile root(kRootPem);
  TempFile other(kIntermediatePem);
  Certificate leaf = Parse(kLeafPem);
  std::vector<Certificate> intermediates = {Parse(kIntermediatePem)};
  // One day after the leaf's validity begins, well before its end.
  base::Time inside = At(1797889617 + 86400);

  EXPECT_TRUE(leaf.VerifyChain(intermediates, root.path(), inside).has_value());

  // The leaf was issued by the intermediate, which is now neither passed in nor present in the CA
  // file, so the chain breaks at its first step.
  auto no_intermediate = leaf.VerifyChain({}, root.path(), inside);
  ASSERT_FALSE(no_intermediate.has_value());
  EXPECT_EQ(no_intermediate.error().message(), "x509: unable to get local issuer certificate");

  // One second past the end of the leaf's validity; the case after it sits one second before the
  // start, so both bounds are tested closely.
  auto expired = leaf.VerifyChain(intermediates, root.path(), At(1869169617 + 1));
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().message(), "x509: certificate has expired");

  auto early = leaf.VerifyChain(intermediates, root.path(), At(1797889617 - 1));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), "x509: certificate is not yet valid");

  // An unreadable CA file ends the call before any verification, under a message of its own that
  // names the path.
  auto missing = leaf.VerifyChain(intermediates, "/nonexistent/ca.pem", inside);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("x509: load CA file /nonexistent/ca.pem"));
}

}  // namespace
}  // namespace pelmor::crypto
