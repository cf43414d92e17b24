// CheckCertificate against certificates signed by a CA of the real openssl command line.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/crypto/cert_check.h"
#include "base/crypto/ecdsa_p256.h"
#include "base/crypto/x509.h"
#include "base/rfc3339.h"
#include "testing/openssl_ca.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::crypto {
namespace {

using std::chrono::hours;

struct Held {
  std::string key_pem;
  std::string csr;
};

Held MakeKey(const std::string& name) {
  auto key = EcdsaP256Key::Generate();
  EXPECT_TRUE(key);
  auto pem = key->Sec1Pem();
  auto csr = key->CreateCsr(name, {name});
  EXPECT_TRUE(pem && csr);
  return Held{*pem, *csr};
}

class CertCheckPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testing::OpensslCa::ForTest(dir_.path());
    if (!ca_) return;
    now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  }

  std::string SignFor(const Held& held, const std::vector<std::string>& names) {
    auto cert = ca_->Sign(held.csr, names, now_ - hours(1), now_ + hours(24));
    EXPECT_TRUE(cert) << cert.error().message();
    return cert.value_or("");
  }

  testing::TempDir dir_;
  std::optional<testing::OpensslCa> ca_;
  base::Time now_;
};

TEST_F(CertCheckPeerTest, AcceptsACertificateForTheHeldKeyAndName) {
  Held held = MakeKey("oak.example");
  std::string cert = SignFor(held, {"oak.example"});
  EXPECT_TRUE(CheckCertificate(cert, held.key_pem, "oak.example", now_));
  // A chain after the leaf is fine: only the leaf is held against the key.
  Held other = MakeKey("ca.example");
  EXPECT_TRUE(
      CheckCertificate(cert + SignFor(other, {"ca.example"}), held.key_pem, "oak.example", now_));
}

TEST_F(CertCheckPeerTest, RefusesACertificateForAnotherKey) {
  Held held = MakeKey("oak.example");
  Held other = MakeKey("oak.example");
  base::Status s =
      CheckCertificate(SignFor(other, {"oak.example"}), held.key_pem, "oak.example", now_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrCertKeyMismatch)) << s.error().message();
}

TEST_F(CertCheckPeerTest, NamesAsTlsMatchesThem) {
  Held held = MakeKey("oak.example");
  struct Case {
    std::vector<std::string> sans;
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {{"oak.example"}, "oak.example", true},
      {{"elm.example", "oak.example"}, "oak.example", true},
      {{"OAK.Example"}, "oak.example", true},
      {{"*.home.example"}, "oak.home.example", true},
      {{"*.home.example"}, "a.oak.home.example", false},
      {{"*.home.example"}, "home.example", false},
      {{"o*.home.example"}, "oak.home.example", false},
      {{"elm.example"}, "oak.example", false},
      // The common name alone does not count: the request's CN is oak.example.
      {{}, "oak.example", false},
  };
  for (const Case& c : cases) {
    std::string cert = SignFor(held, c.sans);
    base::Status s = CheckCertificate(cert, held.key_pem, c.name, now_);
    EXPECT_EQ(s.has_value(), c.ok) << c.name << " against " << ::testing::PrintToString(c.sans);
    if (!c.ok && !s) {
      EXPECT_TRUE(s.error().Is(kErrCertName)) << s.error().message();
    }
  }
  base::Status s =
      CheckCertificate(SignFor(held, {"elm.example"}), held.key_pem, "oak.example", now_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "x509: certificate is valid for elm.example, not oak.example");
}

TEST_F(CertCheckPeerTest, NowMustLieWithinTheValidity) {
  Held held = MakeKey("oak.example");
  std::string cert = SignFor(held, {"oak.example"});
  // The bounds themselves count as valid.
  EXPECT_TRUE(CheckCertificate(cert, held.key_pem, "oak.example", now_ - hours(1)));
  EXPECT_TRUE(CheckCertificate(cert, held.key_pem, "oak.example", now_ + hours(24)));

  base::Status early = CheckCertificate(cert, held.key_pem, "oak.example", now_ - hours(2));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(kErrCertNotYetValid)) << early.error().message();
  base::Status late = CheckCertificate(cert, held.key_pem, "oak.example",
                                       now_ + hours(24) + std::chrono::seconds(1));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kErrCertExpired)) << late.error().message();
}

TEST_F(CertCheckPeerTest, UnreadableInputsFail) {
  Held held = MakeKey("oak.example");
  std::string cert = SignFor(held, {"oak.example"});
  EXPECT_EQ(
      CheckCertificate("not a certificate", held.key_pem, "oak.example", now_).error().message(),
      "x509: no certificate in PEM text");
  EXPECT_FALSE(CheckCertificate(cert, "no key", "oak.example", now_));
}

// A certificate that never expires carries RFC 5280's 9999-12-31T23:59:59Z, which must read as
// itself and lie ahead of every instant it is checked at.
TEST_F(CertCheckPeerTest, ANotAfterOfYear9999IsThatInstant) {
  Held held = MakeKey("oak.example");
  const base::Result<base::Time> never = base::ParseRFC3339("9999-12-31T23:59:59Z");
  ASSERT_TRUE(never) << never.error().message();
  auto cert = ca_->Sign(held.csr, {"oak.example"}, now_ - hours(1), *never);
  ASSERT_TRUE(cert) << cert.error().message();
  auto parsed = Certificate::ParsePem(*cert);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(base::FormatRFC3339(parsed->at(0).NotAfter()), "9999-12-31T23:59:59Z");
  EXPECT_EQ(parsed->at(0).NotAfter(), *never);
  EXPECT_TRUE(CheckCertificate(*cert, held.key_pem, "oak.example", now_ + hours(24 * 365 * 200)));
}

}  // namespace
}  // namespace pelmor::crypto
