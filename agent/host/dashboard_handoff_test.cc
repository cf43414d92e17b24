/*
 * Tests the dashboard hand-off against a fake guest that records what it is given, then two
 * neighbouring rules: a dashboard directive from the cloud is refused by the dispatcher, and the
 * debug console kinds fail without a monitor. The hand-off tests compare the code the guest
 * received with the one in the answer's URL, since the code is random and cannot be written down
 * in advance.
 */
#include "agent/host/dashboard_handoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/host/doors/dispatch.h"
#include "agent/host/machine/debug_console.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/regex_matchers.h"

namespace pelmor::host {
namespace {

using ::testing::ElementsAre;

// Records each hand-off before it answers, so a call that is told to fail still shows up in `got`.
class FakeHandoffGuest final : public handoffWriter {
 public:
  base::Status DashboardHandoff(const base::Context&, const dashboard::Handoff& h) override {
    got.push_back(h);
    return fail ? base::Status(base::Fail(base::Error("guest: gone"))) : base::Status{};
  }
  std::vector<dashboard::Handoff> got;
  bool fail = false;
};

// An empty payload and "{}" are different cases: the first skips JSON decoding altogether, the
// second decodes to a record with empty fields.
api::Directive dashboardDirective(std::string payload) {
  api::Directive d;
  d.id = "d7";
  d.kind = "dashboard";
  d.payload = std::move(payload);
  return d;
}

TEST(Dashboard, TwoAsksMintTwoCodesAndEachAnswerCarriesItsOwn) {
  Config cfg;
  cfg.flock_name = "brave-otter";
  FakeHandoffGuest guest;
  testing::LogCapture log;
  testing::FakeClock clock;
  const auto ctx = base::Context::Background();
  api::DirectiveOutcome a =
      applyDashboard(cfg, ctx, guest, {}, log.log(), dashboardDirective("{}"), clock);
  // The payload brings a code of its own, "x". The URL checked below must carry the 64-character
  // code the guest got instead, which shows that a requester cannot choose it.
  api::DirectiveOutcome b = applyDashboard(
      cfg, ctx, guest, {}, log.log(),
      dashboardDirective(R"({"name":"Ann","username":"ann","language":"fi","code":"x"})"), clock);
  ASSERT_EQ(guest.got.size(), 2u);
  EXPECT_NE(guest.got[0].code, guest.got[1].code);
  EXPECT_THAT(guest.got[0].code, testing::FullyMatches("[0-9a-f]{64}"));
  EXPECT_EQ(a.detail, "http://pelmor.local/?code=" + guest.got[0].code);
  EXPECT_EQ(b.detail, "http://pelmor.local/?code=" + guest.got[1].code);
  EXPECT_EQ(guest.got[0].name, "");
  EXPECT_EQ(guest.got[1].name, "Ann");
  EXPECT_EQ(guest.got[1].language, "fi");
  // The fake clock is not advanced in this test, so the issue time must equal its present reading
  // exactly.
  EXPECT_EQ(guest.got[1].issued.time, clock.Now());
  // The code is never logged.
  EXPECT_THAT(log.Lines(), ElementsAre("dashboard: code handed to the guest (valid 10m0s)",
                                       "dashboard: code handed to the guest (valid 10m0s)"));
}

// Both lines of the answer must carry one and the same code, whichever address the browser opens.
TEST(Dashboard, TheRemoteNameComesFirstWhenTheNameServiceVouchesForIt) {
  Config cfg;
  cfg.flock_name = "brave-otter";
  FakeHandoffGuest guest;
  testing::LogCapture log;
  api::DirectiveOutcome o = applyDashboard(
      cfg, base::Context::Background(), guest,
      [] { return std::optional<std::string>("brave-otter.example.net"); }, log.log(),
      dashboardDirective(""));
  // at(0) throws if nothing was handed over, where an index would read past the end.
  const std::string& code = guest.got.at(0).code;
  EXPECT_EQ(o.detail, "https://brave-otter.example.net/?code=" + code +
                          "\nhttp://pelmor.local/?code=" + code);
}

TEST(Dashboard, RefusalsMintNothing) {
  FakeHandoffGuest guest;
  testing::LogCapture log;
  Config cfg;
  const auto ctx = base::Context::Background();
  EXPECT_EQ(applyDashboard(cfg, ctx, guest, {}, log.log(), dashboardDirective("{}")).detail,
            "this machine has no name yet, so the Pelmor dashboard has no address");
  // From here the name check passes, so the remaining failures come from the payload and from the
  // guest.
  cfg.flock_name = "brave-otter";
  EXPECT_EQ(applyDashboard(cfg, ctx, guest, {}, log.log(), dashboardDirective("not json")).detail,
            "dashboard payload does not parse: invalid character 'o' in literal null (expecting "
            "'u')");
  // This must stand before the last case, because there the guest does receive a record and only
  // then fails.
  EXPECT_TRUE(guest.got.empty());
  guest.fail = true;
  EXPECT_EQ(applyDashboard(cfg, ctx, guest, {}, log.log(), dashboardDirective("{}")).detail,
            "hand the code to the VM: guest: gone");
}

// The handler is registered, so the refusal comes from the origin check and not from an unknown
// kind; `ran` proves that it was turned away before the handler.
TEST(Dashboard, AControllerDirectiveIsRefused) {
  testing::LogCapture log;
  Dispatcher dsp(nullptr, log.log());
  bool ran = false;
  dsp.Register("dashboard", [&](const DirectiveCall& c) {
    ran = true;
    return api::Done(c.d.id);
  });
  Config cfg;
  api::DirectiveOutcome o = dsp.dispatch(base::Context::Background(), cfg, dashboardDirective("{}"),
                                         Origin::kCloud, nullptr);
  EXPECT_FALSE(ran);
  EXPECT_EQ(o.state, "failed");
  EXPECT_EQ(o.detail, "kind dashboard is accepted only on this machine's local admin socket");
}

TEST(DebugConsole, WithoutAMonitorBothKindsFailAndNothingIsLogged) {
  testing::LogCapture log;
  Config cfg;
  for (const char* kind : {"debug-arm", "debug-disarm"}) {
    api::Directive d;
    d.id = "d1";
    d.kind = kind;
    api::DirectiveOutcome o = applyDebugConsole(cfg, base::Context::Background(), d, log.log());
    EXPECT_EQ(o.state, "failed");
    EXPECT_EQ(o.detail, "no QMP monitor on this machine");
  }
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace pelmor::host
