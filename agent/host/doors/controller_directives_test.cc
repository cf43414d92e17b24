/*
 * Checks how applyDirective answers log, noop, the certificate kinds and unknown kinds, up to the
 * point where a real signed certificate would be needed. The fixture's Apply hands over one
 * requester, one fake writer, a notifier and a log capture, and the tests read the effects back
 * from these after the outcome. Cases that need a null requester or writer call applyDirective
 * directly. The last test enters through the dispatcher instead, to show that kinds missing from
 * its table end up in the same function.
 */
#include "agent/host/doors/controller_directives.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "agent/host/core_kinds.h"
#include "agent/host/doors/controller_directives_test_fixture.h"
#include "agent/host/doors/dispatch.h"
#include "base/json.h"
#include "testing/log_capture.h"

namespace pelmor::host {
namespace {

using ::testing::ElementsAre;

// Kinds match by exact case, so "Log" is unhandled although "log" is answered. The log line quotes
// and escapes the payload, while the one for noop leaves its payload out.
TEST_F(ControllerDirectivesTest, LogNoopAndTheUnhandled) {
  EXPECT_EQ(Apply(D("log", "hello \"there\"")), api::Done("d1"));
  EXPECT_EQ(Apply(D("noop", "ignored")), api::Done("d1"));
  // Kinds that come with later work stay unhandled until then.
  for (const char* kind : {"rescue", "agent-update", "frob", "Log", ""}) {
    // For the empty kind the expected detail is "unhandled kind " with its trailing space.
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
  // A request is already held, so a refused directive that replaced or dropped it would show in
  // the comparisons at the end.
  ASSERT_TRUE(cr_.request("oak.example"));
  const std::string pending = cr_.pending();
  const std::string ignored =
      "directive kind=cert-request ignored (no payload/target on this node)";
  // Three causes share one answer and one log line: an empty payload, then no writer, then no
  // requester. The last two carry a valid name, so only the missing collaborator can refuse them.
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
  // The held key is looked up before the certificate is read: "whatever" is no certificate, yet
  // the answer speaks only of the key.
  EXPECT_EQ(Apply(D("cert", Bundle("a.example", "whatever"))),
            api::Failed("d1", "no matching key held"));
  EXPECT_TRUE(up_.writes.empty());
  EXPECT_THAT(log_.Lines(), ElementsAre("directive cert (a.example): no matching key held -- "
                                        "awaiting a fresh cert-request"));
}

// The calls follow the order of the checks: payload and writer first, then the JSON, then the key.
// None of these refusals raises an alert, unlike a certificate that is rejected or cannot be
// written while its key is held.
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
  // Only the start is compared, because the rest of the line is the JSON parser's own text.
  EXPECT_EQ(lines[2].rfind("directive cert: bad payload: ", 0), 0u) << lines[2];
}

TEST_F(ControllerDirectivesTest, TheDispatcherHandsKindsWithoutAHandlerToIt) {
  Config cfg;
  Dispatcher dsp = coreDispatcher(&n_, log_.log());
  // The test keeps its own share of the requester, so it can look for the key after the dispatcher
  // has used it.
  auto cr = std::make_shared<CertRequester>();
  PassTools tools{cr, std::make_shared<FakeCertWriter>()};
  EXPECT_EQ(dsp.dispatch(base::Context::Background(), cfg, D("cert-request", "oak.example"),
                         Origin::kCloud, nullptr, tools),
            api::Done("d1"));
  EXPECT_NE(cr->keyFor("oak.example"), "");
  // This call leaves the tools at their default, so requester and writer are both null; an unknown
  // kind is answered without either.
  EXPECT_EQ(dsp.dispatch(base::Context::Background(), cfg, D("frob"), Origin::kLocal, nullptr),
            api::Failed("d1", "unhandled kind frob"));
  EXPECT_EQ(log_.Lines().back(), "directive kind=\"frob\" unhandled");
}

}  // namespace
}  // namespace pelmor::host
