#include "agent/host/doors/controller_directives.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "agent/host/core_kinds.h"
#include "agent/host/doors/dispatch.h"
#include "base/json.h"
#include "testing/log_capture.h"
#include "testing/openssl_ca.h"
#include "testing/peer.h"
#include "testing/probe_notifier.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using std::chrono::hours;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps every certificate written, with the time left on the write's context.
class FakeCertWriter : public CertWriter {
 public:
  base::Status WriteCert(const base::Context& ctx, const std::string& cert,
                         const std::string& key) override {
    writes.push_back({cert, key});
    if (auto d = ctx.Deadline()) left = *d - std::chrono::steady_clock::now();
    if (fail) return base::Fail(*fail);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> writes;
  std::optional<base::Duration> left;
  std::optional<base::Error> fail;
};

api::Directive D(std::string kind, std::string payload = {}) {
  return {"d1", std::move(kind), std::move(payload)};
}

std::string Bundle(std::string name, std::string cert) {
  return base::EncodeJson(api::CertBundle{std::move(name), std::move(cert)}).value();
}

class ControllerDirectivesTest : public ::testing::Test {
 protected:
  api::DirectiveOutcome Apply(const api::Directive& d) {
    return applyDirective(base::Context::Background(), d, &cr_, &up_, &n_, log_.log(), nullptr);
  }

  CertRequester cr_;
  FakeCertWriter up_;
  testing::ProbeNotifier n_;
  testing::LogCapture log_;
};

TEST_F(ControllerDirectivesTest, LogNoopAndTheUnhandled) {
  EXPECT_EQ(Apply(D("log", "hello \"there\"")), api::Done("d1"));
  EXPECT_EQ(Apply(D("noop", "ignored")), api::Done("d1"));
  // Kinds that come with later work stay unhandled until then.
  for (const char* kind : {"rescue", "agent-update", "frob", "Log", ""}) {
    EXPECT_EQ(Apply(D(kind)), api::Failed("d1", std::string("unhandled kind ") + kind));
  }
  EXPECT_THAT(
      log_.Lines(),
      ElementsAre("directive kind=log payload=\"hello \\\"there\\\"\"", "directive kind=noop acked",
                  "directive kind=\"rescue\" unhandled",
                  "directive kind=\"agent-update\" unhandled", "directive kind=\"frob\" unhandled",
                  "directive kind=\"Log\" unhandled", "directive kind=\"\" unhandled"));
}

TEST_F(ControllerDirectivesTest, CertRequestMakesTheRequestTheNextReportCarries) {
  EXPECT_EQ(Apply(D("cert-request", "oak.example")), api::Done("d1"));
  EXPECT_NE(cr_.keyFor("oak.example"), "");
  EXPECT_NE(cr_.pending(), "");
  EXPECT_THAT(log_.Lines(), ElementsAre("directive cert-request: generated a keypair + CSR for "
                                        "oak.example (uploads on the next report)"));
}

TEST_F(ControllerDirectivesTest, CertRequestWithoutATargetKeepsWhatIsPending) {
  ASSERT_TRUE(cr_.request("oak.example"));
  const std::string pending = cr_.pending();
  const std::string ignored =
      "directive kind=cert-request ignored (no payload/target on this node)";
  EXPECT_EQ(Apply(D("cert-request", "")), api::Failed("d1", "no target on this machine"));
  EXPECT_EQ(applyDirective(base::Context::Background(), D("cert-request", "elm.example"), &cr_,
                           nullptr, &n_, log_.log(), nullptr),
            api::Failed("d1", "no target on this machine"));
  EXPECT_EQ(applyDirective(base::Context::Background(), D("cert-request", "elm.example"), nullptr,
                           &up_, &n_, log_.log(), nullptr),
            api::Failed("d1", "no target on this machine"));
  EXPECT_EQ(cr_.pending(), pending);
  EXPECT_NE(cr_.keyFor("oak.example"), "");
  EXPECT_THAT(log_.Lines(), ElementsAre(ignored, ignored, ignored));
}

TEST_F(ControllerDirectivesTest, OnlyTheLastRequestIsHeld) {
  EXPECT_EQ(Apply(D("cert-request", "a.example")), api::Done("d1"));
  EXPECT_EQ(Apply(D("cert-request", "b.example")), api::Done("d1"));
  EXPECT_NE(cr_.pending().find("b.example"), std::string::npos);
  EXPECT_EQ(cr_.pending().find("a.example"), std::string::npos);
  log_.Clear();
  EXPECT_EQ(Apply(D("cert", Bundle("a.example", "whatever"))),
            api::Failed("d1", "no matching key held"));
  EXPECT_TRUE(up_.writes.empty());
  EXPECT_THAT(log_.Lines(), ElementsAre("directive cert (a.example): no matching key held -- "
                                        "awaiting a fresh cert-request"));
}

TEST_F(ControllerDirectivesTest, CertRefusalsWriteNothing) {
  EXPECT_EQ(Apply(D("cert", "")), api::Failed("d1", "no target on this machine"));
  EXPECT_EQ(applyDirective(base::Context::Background(), D("cert", Bundle("a", "c")), &cr_, nullptr,
                           &n_, log_.log(), nullptr),
            api::Failed("d1", "no target on this machine"));
  EXPECT_EQ(Apply(D("cert", "{\"name\":")), api::Failed("d1", "bad payload"));
  // No requester: no key.
  EXPECT_EQ(applyDirective(base::Context::Background(), D("cert", Bundle("a", "c")), nullptr, &up_,
                           &n_, log_.log(), nullptr),
            api::Failed("d1", "no matching key held"));
  EXPECT_TRUE(up_.writes.empty());
  EXPECT_TRUE(n_.Got().empty());
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "directive kind=cert ignored (no payload/target on this node)");
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_EQ(lines[2].rfind("directive cert: bad payload: ", 0), 0u) << lines[2];
}

TEST_F(ControllerDirectivesTest, TheDispatcherHandsKindsWithoutAHandlerToIt) {
  Config cfg;
  Dispatcher dsp = coreDispatcher(&n_, log_.log());
  auto cr = std::make_shared<CertRequester>();
  PassTools tools{cr, std::make_shared<FakeCertWriter>()};
  EXPECT_EQ(dsp.dispatch(base::Context::Background(), cfg, D("cert-request", "oak.example"),
                         Origin::kCloud, nullptr, tools),
            api::Done("d1"));
  EXPECT_NE(cr->keyFor("oak.example"), "");
  EXPECT_EQ(dsp.dispatch(base::Context::Background(), cfg, D("frob"), Origin::kLocal, nullptr),
            api::Failed("d1", "unhandled kind frob"));
  EXPECT_EQ(log_.Lines().back(), "directive kind=\"frob\" unhandled");
}

// The certificate that comes back, signed by a real openssl CA for the held request.
class ControllerCertPeerTest : public ControllerDirectivesTest {
 protected:
  void SetUp() override {
    if (!testing::OpensslCa::Available()) {
      PELMOR_SKIP_WITHOUT_PEER("the openssl command is missing");
    }
    auto ca = testing::OpensslCa::Create(dir_.path());
    ASSERT_TRUE(ca) << ca.error().message();
    ca_.emplace(std::move(*ca));
    ASSERT_TRUE(cr_.request("oak.example"));
    key_ = cr_.keyFor("oak.example");
  }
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
  EXPECT_GT(*up_.left, std::chrono::seconds(25));
  EXPECT_LE(*up_.left, kCertWriteBudget);
  EXPECT_TRUE(n_.Got().empty());
  EXPECT_THAT(log_.Lines().back(),
              "directive cert applied: renewed cert for oak.example written to the volume");
}

TEST_F(ControllerCertPeerTest, AFailedWriteIsEscalated) {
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
  CertRequester other;
  ASSERT_TRUE(other.request("oak.example"));
  const base::Time now = std::chrono::system_clock::now();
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
    const size_t raised = n_.Got().size();
    EXPECT_EQ(Apply(D("cert", Bundle("oak.example", c.cert))), api::Failed("d1", c.detail))
        << c.what;
    EXPECT_THAT(log_.Lines().front(), HasSubstr("directive cert (oak.example) failed: ")) << c.what;
    auto got = n_.Got();
    ASSERT_EQ(got.size(), raised + 1) << c.what;
    EXPECT_EQ(got.back().key, "upgrade-rolled-back:cert-renewal") << c.what;
  }
  EXPECT_TRUE(up_.writes.empty());
  // The key stays for the right certificate.
  EXPECT_EQ(cr_.keyFor("oak.example"), key_);
}

}  // namespace
}  // namespace pelmor::host
