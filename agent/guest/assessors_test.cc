/*
 * Drives both assessors on a fake clock against a scripted probe, so a minute of settling takes no
 * real time and the moment of each probe can be checked exactly. ScriptedProbe answers from queues
 * and records when and with what it was called; the fixture gives one probe and one clock to the
 * assessors it gets from AssessorFor. Tests fill the queues, take a baseline or make one by hand,
 * then check verdict, reason and elapsed time. The last test covers heldProbe, which passes calls
 * on to the client held at that moment.
 */
#include "agent/guest/assessors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>

#include "testing/fake_clock.h"

namespace pelmor::guest {
namespace {

using namespace std::chrono_literals;
using guestagent::hass::Entry;
using guestagent::mosquitto::Sample;

// Answers from scripts; the last answer repeats. A stored token is kept, as a broker would.
class ScriptedProbe : public readinessProbe {
 public:
  // The probe reads the clock but doesn't advance it, so the gaps between recorded times come from
  // the assessors' own sleeps.
  explicit ScriptedProbe(pelmor::testing::FakeClock& clock) : clock_(clock) {}

  base::Result<std::vector<Entry>> HassReadiness(const base::Context& ctx, int64_t port) override {
    ports.push_back(port);
    deadlines.push_back(ctx.Deadline());
    at.push_back(clock_.SteadyNow());
    // An empty queue stands for a failing call. It is recorded first, so failed calls show up in
    // the lists too.
    if (hass.empty()) return base::Fail(base::Error("app.home-assistant.readiness: refused"));
    base::Result<std::vector<Entry>> out = hass.front();
    if (hass.size() > 1) hass.pop_front();
    return out;
  }
  base::Result<Sample> MosquittoProbe(const base::Context& ctx, std::string_view token) override {
    tokens.emplace_back(token);
    deadlines.push_back(ctx.Deadline());
    at.push_back(clock_.SteadyNow());
    // An empty token leaves the held one alone, which is what makes a call read-only. With keeps
    // off, the script acts like a broker that takes a token and drops it.
    if (!token.empty() && keeps) held = token;
    if (serving.empty()) return base::Fail(base::Error("app.mosquitto.probe: refused"));
    bool s = serving.front();
    if (serving.size() > 1) serving.pop_front();
    // The held token is returned even when not serving, so an assessor has to look at serving
    // first.
    return Sample{s, held};
  }

  std::deque<base::Result<std::vector<Entry>>> hass;
  std::deque<bool> serving;
  bool keeps = true;
  std::string held;
  std::vector<int64_t> ports;
  std::vector<std::string> tokens;
  // Empty for a call whose context had no deadline, which lets tests tell bounded calls from
  // unbounded ones.
  std::vector<std::optional<base::SteadyTime>> deadlines;
  std::vector<base::SteadyTime> at;

 private:
  pelmor::testing::FakeClock& clock_;
};

class AssessorTest : public ::testing::Test {
 protected:
  // The default settle is zero, which AssessorFor takes as unset, so the 30 s of the probe
  // assessor apply.
  std::shared_ptr<ReadinessAssessor> Mosquitto(base::Duration settle = {}) {
    return AssessorFor("mosquitto", probe_, 0, settle, clock_);
  }
  std::shared_ptr<ReadinessAssessor> HomeAssistant(base::Duration settle = {}) {
    return AssessorFor("home-assistant", probe_, 8123, settle, clock_);
  }
  base::Duration Elapsed() { return clock_.SteadyNow() - start_; }

  // start_ and probe_ are initialized from the clock, so it must be declared before them.
  pelmor::testing::FakeClock clock_;
  base::SteadyTime start_ = clock_.SteadyNow();
  std::shared_ptr<ScriptedProbe> probe_ = std::make_shared<ScriptedProbe>(clock_);
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(AssessorTest, OnlyTwoAppsHaveAnAssessor) {
  EXPECT_NE(Mosquitto(), nullptr);
  EXPECT_NE(HomeAssistant(), nullptr);
  EXPECT_EQ(AssessorFor("mealie", probe_, 0, {}, clock_), nullptr);
}

TEST_F(AssessorTest, ProbePassesAtTheSecondProbeWithoutWaitingOutTheSettle) {
  probe_->serving = {true};
  auto a = Mosquitto();
  base::Result<Baseline> token = a->Baseline(ctx_);
  ASSERT_TRUE(token) << token.error().message();
  ASSERT_EQ(probe_->tokens.size(), 1u);
  // The baseline is the very token that was sent, not something derived from it.
  EXPECT_EQ(std::any_cast<std::string>(*token), probe_->tokens[0]);
  ASSERT_TRUE(probe_->deadlines[0].has_value());
  // The context's deadline runs on the real steady clock, not the fake one, so it is compared with
  // real time. Some of that has passed since the call, hence at most 30 s.
  EXPECT_LE(*probe_->deadlines[0] - std::chrono::steady_clock::now(), 30s);

  // Down at 0 s and up at 2 s: one retry, then a pass with 28 s of the settle time unused. The
  // token from Baseline is still held, as the probe object is the same.
  probe_->serving = {false, true};
  base::Result<Assessment> r = a->Assess(ctx_, *token);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->verdict, "pass");
  EXPECT_EQ(r->reason, "");
  EXPECT_EQ(Elapsed(), 2s);
  EXPECT_EQ(probe_->tokens.back(), "");  // read only
  EXPECT_EQ(clock_.Sleeps(), std::vector<base::Duration>{2s});
}

TEST_F(AssessorTest, ProbeWithoutTheTokenRollsBackAtOnce) {
  probe_->serving = {true};
  probe_->held = "";
  base::Result<Assessment> r = Mosquitto()->Assess(ctx_, Baseline(std::string("pelmor-gone")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->verdict, "rollback");
  EXPECT_EQ(r->reason,
            "mosquitto came back without the state it had (its retained messages are gone)");
  // No time passes, because a broker that serves without the token is not asked again.
  EXPECT_EQ(Elapsed(), 0s);
}

TEST_F(AssessorTest, ProbeNeverServingRollsBackAfterTheDeadline) {
  probe_->serving = {false};
  base::Result<Assessment> r = Mosquitto()->Assess(ctx_, Baseline(std::string("pelmor-x")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->verdict, "rollback");
  EXPECT_EQ(r->reason, "mosquitto answers its health endpoint but accepts no clients");
  // Probes at 0, 2, ... 30 s are within the settle; the one at 32 s is the first past it.
  EXPECT_EQ(probe_->at.back() - start_, 32s);
  // Sixteen probes from 0 to 30 s, and the one at 32 s that ends it.
  EXPECT_EQ(probe_->tokens.size(), 17u);
}

TEST_F(AssessorTest, ProbeBaselineFailures) {
  probe_->serving = {false};
  base::Result<Baseline> r = Mosquitto()->Baseline(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "readiness: mosquitto was not serving clients before the change; nothing to compare "
            "against");

  probe_->serving = {true};
  // The token of the first call is still held here, since the script stores it even when not
  // serving. The newly minted one differs from it, so reading back some token is not enough to
  // pass.
  probe_->keeps = false;
  r = Mosquitto()->Baseline(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "readiness: mosquitto did not store the probe token");

  // The probe's own error comes through without a "readiness:" prefix.
  probe_->serving = {};
  r = Mosquitto()->Baseline(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "app.mosquitto.probe: refused");
}

TEST_F(AssessorTest, WrongBaselinesAndCancellation) {
  // The right type but empty: it is refused like a wrong type, and the message still names the
  // type it found.
  base::Result<Assessment> r = Mosquitto()->Assess(ctx_, Baseline(std::string()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "readiness: baseline is string, not a probe token");
  r = Mosquitto()->Assess(ctx_, Baseline(std::vector<Entry>{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "readiness: baseline is []hass.Entry, not a probe token");
  r = HomeAssistant()->Assess(ctx_, Baseline(std::string("pelmor-x")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "readiness: baseline is string, not a config-entry sample");

  auto [ended, cancel] = base::WithCancel(ctx_);
  cancel();
  // The script has no entries queued, so a sample would have failed with "refused". Getting the
  // settle error shows that the sleep comes first and ends the assessment.
  r = HomeAssistant()->Assess(ended, Baseline(std::vector<Entry>{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "readiness: no time left to settle: context canceled");
  // It must not be serving to reach the sleep: the script ignores the ended context, and a serving
  // answer would give a verdict before any wait.
  probe_->serving = {false};
  r = Mosquitto()->Assess(ended, Baseline(std::string("pelmor-x")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "readiness: no time left to settle: context canceled");
}

TEST_F(AssessorTest, EntryAssessorWaitsTheWholeSettle) {
  // The first list answers Baseline, the second Assess. Only mqtt changes, so the reason names it
  // and leaves hue out.
  probe_->hass = {std::vector<Entry>{{"1", "mqtt", "loaded"}, {"2", "hue", "loaded"}},
                  std::vector<Entry>{{"1", "mqtt", "setup_retry"}, {"2", "hue", "loaded"}}};
  auto a = HomeAssistant();
  base::Result<Baseline> before = a->Baseline(ctx_);
  ASSERT_TRUE(before);
  base::Result<Assessment> r = a->Assess(ctx_, *before);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->verdict, "hold");
  EXPECT_EQ(r->reason, "hold: mqtt(loaded→setup_retry: was loaded, did not settle back)");
  // The second sample comes exactly at the end of the 60 s window, not sooner.
  EXPECT_EQ(probe_->at.back() - start_, 60s);
  EXPECT_EQ(probe_->ports, (std::vector<int64_t>{8123, 8123}));
  for (const auto& d : probe_->deadlines) ASSERT_TRUE(d.has_value());
}

TEST_F(AssessorTest, EntryAssessorVerdicts) {
  const std::vector<Entry> loaded{{"1", "a", "loaded"}, {"2", "b", "loaded"}};
  // Both entries that were loaded now fail, which rolls back; the test above, with one of two
  // still retrying, only holds.
  probe_->hass = {std::vector<Entry>{{"1", "a", "setup_error"}, {"2", "b", "setup_error"}}};
  base::Result<Assessment> r = HomeAssistant()->Assess(ctx_, Baseline(loaded));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->verdict, "rollback");
  probe_->hass = {loaded};
  r = HomeAssistant()->Assess(ctx_, Baseline(loaded));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->verdict, "pass");
  // A pass carries the gate's text here, while the probe assessor gives an empty reason.
  EXPECT_EQ(r->reason, "pass");
  probe_->hass = {};
  r = HomeAssistant()->Assess(ctx_, Baseline(loaded));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "app.home-assistant.readiness: refused");
}

TEST_F(AssessorTest, ReadinessSettleReplacesBothSettleTimes) {
  probe_->hass = {std::vector<Entry>{}};
  ASSERT_TRUE(HomeAssistant(5s)->Assess(ctx_, Baseline(std::vector<Entry>{})));
  EXPECT_EQ(Elapsed(), 5s);

  // The clock has already moved 5 s and is not reset, so the starting point moves up to it.
  start_ = clock_.SteadyNow();
  probe_->serving = {false};
  base::Result<Assessment> r = Mosquitto(5s)->Assess(ctx_, Baseline(std::string("pelmor-x")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->verdict, "rollback");
  EXPECT_EQ(probe_->at.back() - start_, 6s);  // the first probe past 5 s
}

TEST(HeldProbe, AsksTheClientHeldAtEachCall) {
  pelmor::testing::FakeClock clock;
  auto first = std::make_shared<ScriptedProbe>(clock);
  auto second = std::make_shared<ScriptedProbe>(clock);
  first->serving = {true};
  second->serving = {false};
  auto held = std::make_shared<HeldClient>();
  // It is given the holder and not a client, so a client stored later is used without building a
  // new probe.
  heldProbe p(held);
  EXPECT_FALSE(p.MosquittoProbe(base::Context::Background(), ""));  // none held yet
  held->store(first);
  EXPECT_TRUE(p.MosquittoProbe(base::Context::Background(), "")->serving);
  held->store(second);  // the channel came back with a new client
  EXPECT_FALSE(p.MosquittoProbe(base::Context::Background(), "")->serving);
  second->hass = {std::vector<Entry>{{"1", "a", "loaded"}}};
  EXPECT_EQ(p.HassReadiness(base::Context::Background(), 8123)->size(), 1u);
  // One call each: the call made while none was held reached neither client, and after the swap
  // the first got no more.
  EXPECT_EQ(first->tokens.size(), 1u);
  EXPECT_EQ(second->tokens.size(), 1u);
}

}  // namespace
}  // namespace pelmor::guest
