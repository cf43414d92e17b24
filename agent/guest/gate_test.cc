/*
 * Checks the gate against a scripted assessor and a captured log. The capture test covers the gate
 * without an assessor, with a working one and with a failing one; the judge test is a table over
 * the flag, the assessment error and the verdict. Both compare the complete list of log lines, so
 * an unexpected extra line fails as well.
 */
#include "agent/guest/gate.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "agent/guestagent/client/records_integrations.h"
#include "testing/log_capture.h"

namespace pelmor::guest {
namespace {

// An assessor that answers from its public fields and counts its calls. A test keeps its own
// shared pointer to it, so it can change the script after the gate was built and read the counters
// afterwards.
class ScriptedAssessor : public ReadinessAssessor {
 public:
  base::Result<guest::Baseline> Baseline(const base::Context&) override {
    ++baselines;
    if (baseline_error) return base::Fail(base::Error(*baseline_error));
    return guest::Baseline(std::string("token"));
  }
  base::Result<Assessment> Assess(const base::Context&, const guest::Baseline& b) override {
    ++assessments;
    // any_cast throws unless the baseline holds a std::string, so this also checks that the gate
    // passes the baseline through with its type intact. It runs before the scripted error, so
    // `seen` is set on failures too.
    seen = std::any_cast<std::string>(b);
    if (assess_error) return base::Fail(base::Error(*assess_error));
    return Assessment{verdict, reason};
  }

  std::optional<std::string> baseline_error, assess_error;
  Verdict verdict = "pass";
  std::string reason;
  int baselines = 0, assessments = 0;
  std::string seen;
};

TEST(GateCapture, Cases) {
  pelmor::testing::LogCapture log;
  Gate none{nullptr, log.log()};
  EXPECT_FALSE(none.Capture(base::Context::Background()).on);

  auto a = std::make_shared<ScriptedAssessor>();
  Gate gate{a, log.log()};
  Readiness r = gate.Capture(base::Context::Background());
  EXPECT_TRUE(r.on);
  EXPECT_EQ(std::any_cast<std::string>(r.base), "token");
  EXPECT_TRUE(log.Lines().empty());

  // The gate shares this assessor, so the next Capture fails without building a new gate.
  a->baseline_error = "readiness: mosquitto did not store the probe token";
  EXPECT_FALSE(gate.Capture(base::Context::Background()).on);
  // The log holds this one line because the successful capture before it logged nothing.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "readiness: baseline capture failed (readiness: mosquitto did not "
                             "store the probe token) -> floor-only gate"});
}

TEST(GateJudge, DecisionTable) {
  struct Case {
    std::string name;
    bool on;
    std::optional<std::string> assess_error;
    Verdict verdict;
    std::string want_error;  // empty: kept
    std::vector<std::string> want_log;
    int want_assessments;
  };
  // The rows that fail or are off still script "rollback", which shows that the verdict is not
  // acted on there. "maybe" stands for any unknown word, which keeps the update without a log
  // line.
  const std::vector<Case> cases = {
      {"off: not asked", false, std::nullopt, "rollback", "", {}, 0},
      {"assessment fails",
       true,
       "boom",
       "rollback",
       "",
       {"readiness: assess failed (boom) -> keep (floor stood)"},
       1},
      {"hold",
       true,
       std::nullopt,
       "hold",
       "",
       {"readiness: HOLD -- why (kept; awaiting review)"},
       1},
      {"rollback", true, std::nullopt, "rollback", "readiness gate: why", {}, 1},
      {"pass", true, std::nullopt, "pass", "", {}, 1},
      {"another word keeps", true, std::nullopt, "maybe", "", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pelmor::testing::LogCapture log;
    auto a = std::make_shared<ScriptedAssessor>();
    a->assess_error = c.assess_error;
    a->verdict = c.verdict;
    a->reason = "why";
    Gate gate{a, log.log()};
    // Built by hand and not through Capture, so the "off" row has a usable baseline too and only
    // the flag can keep the assessor from being asked.
    Readiness r{guest::Baseline(std::string("token")), c.on};
    base::Status s = gate.Judge(base::Context::Background(), r);
    EXPECT_EQ(base::MessageOf(s), c.want_error);
    EXPECT_EQ(log.Lines(), c.want_log);
    EXPECT_EQ(a->assessments, c.want_assessments);
    // `seen` stays empty when the assessor was not asked, so it is compared only for the other
    // rows.
    if (c.want_assessments > 0) {
      EXPECT_EQ(a->seen, "token");
    }
  }
}

TEST(GateJudge, WithoutALogNothingIsLogged) {
  auto a = std::make_shared<ScriptedAssessor>();
  // A hold is a verdict that logs, so Judge really does reach the empty log function here.
  a->verdict = "hold";
  Gate gate{a, {}};
  EXPECT_TRUE(gate.Judge(base::Context::Background(), {guest::Baseline(std::string("t")), true}));
}

TEST(BaselineTypeName, NamesTheKinds) {
  EXPECT_EQ(baselineTypeName(Baseline()), "<nil>");
  EXPECT_EQ(baselineTypeName(Baseline(std::string("x"))), "string");
  EXPECT_EQ(baselineTypeName(Baseline(std::vector<guestagent::hass::Entry>{})), "[]hass.Entry");
  // int has no name of its own in baselineTypeName, so this goes through the demangler.
  EXPECT_EQ(baselineTypeName(Baseline(42)), "int");
}

}  // namespace
}  // namespace pelmor::guest
