// The controller directives' certificates signed by a real openssl CA (a Debian peer).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "agent/host/doors/controller_directives.h"
#include "agent/host/doors/controller_directives_test_fixture.h"
#include "testing/openssl_ca.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using std::chrono::hours;
using ::testing::HasSubstr;

// The certificate that comes back, signed by a real openssl CA for the held request.
class ControllerCertPeerTest : public ControllerDirectivesTest {
 protected:
  // The request comes before keyFor because the key exists only once a request has been made. key_
  // keeps it so a test can compare it with what reaches the writer, or check that a refusal left
  // it in place.
  void SetUp() override {
    ca_ = testing::OpensslCa::ForTest(dir_.path());
    if (!ca_) return;
    ASSERT_TRUE(cr_.request("oak.example"));
    key_ = cr_.keyFor("oak.example");
  }
  // A failed signing is recorded without ending the test, and the empty string then stands in for
  // the certificate. The error is read only when the check fails, since the streamed message is
  // evaluated only then.
  std::string SignFor(const std::string& csr, const std::vector<std::string>& names) {
    auto cert = ca_->Sign(csr, names);
    EXPECT_TRUE(cert) << cert.error().message();
    return cert.value_or("");
  }

  testing::TempDir dir_;
  std::optional<testing::OpensslCa> ca_;
  std::string key_;
};

TEST_F(ControllerCertPeerTest, ACertificateForTheHeldKeyIsWritten) {
  std::string cert = SignFor(cr_.pending(), {"oak.example"});
  EXPECT_EQ(Apply(D("cert", Bundle("oak.example", cert))), api::Done("d1"));
  ASSERT_EQ(up_.writes.size(), 1u);
  EXPECT_EQ(up_.writes[0].first, cert);
  EXPECT_EQ(up_.writes[0].second, key_);
  ASSERT_TRUE(up_.left.has_value());
  // Apply passes a background context, which has no deadline, so the time left must come from the
  // bound applyDirective sets. The fake measures it on entry: just under 30 seconds is normal, and
  // the lower limit of 25 leaves five seconds for a slow machine.
  EXPECT_GT(*up_.left, std::chrono::seconds(25));
  EXPECT_LE(*up_.left, kCertWriteBudget);
  EXPECT_TRUE(n_.Got().empty());
  EXPECT_THAT(log_.Lines().back(),
              "directive cert applied: renewed cert for oak.example written to the volume");
}

TEST_F(ControllerCertPeerTest, AFailedWriteIsEscalated) {
  // The fake records the write before it returns this error, so what is tested is the handling of
  // the answer, not whether the writer was reached.
  up_.fail = base::Error("cert.write: no space left on device");
  std::string cert = SignFor(cr_.pending(), {"oak.example"});
  EXPECT_EQ(Apply(D("cert", Bundle("oak.example", cert))),
            api::Failed("d1", "cert.write: no space left on device"));
  EXPECT_EQ(log_.Lines().back(),
            "directive cert (oak.example) failed: cert.write: no space left on device");
  auto got = n_.Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key, "upgrade-rolled-back:cert-renewal");
  EXPECT_EQ(got[0].body,
            "oak.example: cert renewal to oak.example failed \u2014 cert.write: no space left on "
            "device");
}

TEST_F(ControllerCertPeerTest, ACertificateThatCannotServeReplacesNothing) {
  // A second requester has a key of its own, so a certificate signed for its request carries the
  // right name but the wrong public key.
  CertRequester other;
  ASSERT_TRUE(other.request("oak.example"));
  const base::Time now = std::chrono::system_clock::now();
  // Name and key are right here; only the window, which opens in 24 hours and closes in 48, can
  // cause the refusal.
  auto later = ca_->Sign(cr_.pending(), {"oak.example"}, now + hours(24), now + hours(48));
  ASSERT_TRUE(later) << later.error().message();
  struct Case {
    std::string what, cert, detail;
  } cases[] = {
      {"another key", SignFor(other.pending(), {"oak.example"}),
       "the certificate from the controller does not match the key this machine holds for "
       "oak.example; the certificate in use stays"},
      {"another name", SignFor(cr_.pending(), {"elm.example"}),
       "the certificate from the controller does not cover the name oak.example (x509: "
       "certificate is valid for elm.example, not oak.example); the certificate in use stays"},
      {"not yet valid", *later,
       "the certificate from the controller for oak.example is not valid yet; the certificate in "
       "use stays"},
      {"no certificate", "garbage",
       "the certificate from the controller for oak.example cannot be read (x509: no certificate "
       "in PEM text); the certificate in use stays"},
  };
  for (const Case& c : cases) {
    log_.Clear();
    // The notifier is not cleared between cases as the log is, so each case compares with the
    // count before it: 0, 1, 2 and 3 alerts, each growing by exactly one.
    const size_t raised = n_.Got().size();
    EXPECT_EQ(Apply(D("cert", Bundle("oak.example", c.cert))), api::Failed("d1", c.detail))
        << c.what;
    EXPECT_THAT(log_.Lines().front(), HasSubstr("directive cert (oak.example) failed: ")) << c.what;
    auto got = n_.Got();
    ASSERT_EQ(got.size(), raised + 1) << c.what;
    EXPECT_EQ(got.back().key, "upgrade-rolled-back:cert-renewal") << c.what;
  }
  // Checked once after the loop, since a write made by any of the four cases would still be in the
  // list.
  EXPECT_TRUE(up_.writes.empty());
  // The key stays for the right certificate.
  EXPECT_EQ(cr_.keyFor("oak.example"), key_);
}

}  // namespace
}  // namespace pelmor::host
