/*
 * Runs the policy over pairs of before and after lists and checks the outcome together with the
 * whole Reason text, which pins down which findings were kept, their order and their wording. A
 * second test goes through the free Assess and looks at the findings as structures, including the
 * fields that the text leaves out.
 */
#include "agent/guest/entry_gate.h"

#include <gtest/gtest.h>

namespace pelmor::guest::entrygate {
namespace {

struct Case {
  std::string name;
  std::vector<Entry> before, after;
  std::string outcome;
  std::string reason;
  // Last and with a default, so a row can leave it out and run with the same limit as
  // kDefaultPolicy.
  int64_t limit = 2;
};

TEST(EntryGate, Cases) {
  // Entries read {id, domain, state}; the id pairs the two lists. In "one regression keeps the
  // unsettled ones", zwave is the single regression and 1 is below the limit of 2, so the result
  // is a hold that lists hue as well, and sorting puts hue first. In "two regressions roll back",
  // 2 reaches the limit and mqtt's not_loaded is dropped from the details.
  const std::vector<Case> cases = {
      {"two empty lists", {}, {}, "pass", "pass"},
      {"loaded again", {{"1", "mqtt", "loaded"}}, {{"1", "mqtt", "loaded"}}, "pass", "pass"},
      {"a state outside the table",
       {{"1", "mqtt", "loaded"}},
       {{"1", "mqtt", "failed_unload"}},
       "pass",
       "pass"},
      {"not loaded before is ignored",
       {{"1", "mqtt", "setup_retry"}},
       {{"1", "mqtt", "setup_error"}},
       "pass",
       "pass"},
      {"missing from the current list is not looked at",
       {{"1", "mqtt", "loaded"}},
       {},
       "pass",
       "pass"},
      {"one not settled",
       {{"1", "mqtt", "loaded"}},
       {{"1", "mqtt", "setup_retry"}},
       "hold",
       "hold: mqtt(loaded→setup_retry: was loaded, did not settle back)"},
      {"each unsettled state",
       {{"1", "a", "loaded"}, {"2", "b", "loaded"}, {"3", "c", "loaded"}},
       {{"1", "a", "setup_in_progress"}, {"2", "b", "not_loaded"}, {"3", "c", "setup_retry"}},
       "hold",
       "hold: a(loaded→setup_in_progress: was loaded, did not settle back) b(loaded→not_loaded: "
       "was loaded, did not settle back) c(loaded→setup_retry: was loaded, did not settle back)"},
      {"one regression keeps the unsettled ones",
       {{"1", "zwave", "loaded"}, {"2", "hue", "loaded"}},
       {{"1", "zwave", "setup_error"}, {"2", "hue", "setup_retry"}},
       "hold",
       "hold: hue(loaded→setup_retry: was loaded, did not settle back) zwave(loaded→setup_error: "
       "was loaded, now terminally failed)"},
      {"two regressions roll back without the unsettled ones",
       {{"1", "zwave", "loaded"}, {"2", "hue", "loaded"}, {"3", "mqtt", "loaded"}},
       {{"1", "zwave", "setup_error"}, {"2", "hue", "setup_error"}, {"3", "mqtt", "not_loaded"}},
       "rollback",
       "rollback: hue(loaded→setup_error: was loaded, now terminally failed) "
       "zwave(loaded→setup_error: was loaded, now terminally failed)"},
      {"a migration error of a new entry",
       {},
       {{"9", "met", "migration_error"}},
       "rollback",
       "rollback: met(→migration_error: config-entry migration failed)"},
      {"a migration error whatever was, with a regression, not the unsettled",
       {{"1", "met", "setup_retry"}, {"2", "hue", "loaded"}, {"3", "mqtt", "loaded"}},
       {{"1", "met", "migration_error"}, {"2", "hue", "setup_error"}, {"3", "mqtt", "not_loaded"}},
       "rollback",
       "rollback: hue(loaded→setup_error: was loaded, now terminally failed) "
       "met(setup_retry→migration_error: config-entry migration failed)"},
      {"the later duplicate of the baseline wins",
       {{"1", "mqtt", "setup_retry"}, {"1", "mqtt", "loaded"}},
       {{"1", "mqtt", "setup_error"}},
       "hold",
       "hold: mqtt(loaded→setup_error: was loaded, now terminally failed)"},
      {"sorted by domain, then id",
       {{"y", "b", "loaded"}, {"x", "b", "loaded"}, {"z", "a", "loaded"}},
       {{"y", "b", "setup_retry"}, {"x", "b", "not_loaded"}, {"z", "a", "setup_retry"}},
       "hold",
       "hold: a(loaded→setup_retry: was loaded, did not settle back) b(loaded→not_loaded: was "
       "loaded, did not settle back) b(loaded→setup_retry: was loaded, did not settle back)"},
      {"a limit of 0 always rolls back", {}, {}, "rollback", "rollback", 0},
      {"a limit of 0 keeps the details of the rule",
       {{"1", "hue", "loaded"}, {"2", "mqtt", "loaded"}},
       {{"1", "hue", "setup_error"}, {"2", "mqtt", "setup_retry"}},
       "rollback",
       "rollback: hue(loaded→setup_error: was loaded, now terminally failed)",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit comes from the row. With 0 and two empty lists the test is 0 >= 0, so the outcome
    // is "rollback" without findings and Reason is the bare word.
    Result r = Policy{c.limit}.Assess(c.before, c.after);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.Reason(), c.reason);
    // A pass carries no findings, even where an entry went from "loaded" to a state the policy
    // does not sort, such as failed_unload.
    if (c.outcome == "pass") {
      EXPECT_TRUE(r.details.empty());
    }
  }
}

TEST(EntryGate, TheDefaultPolicyAndTheFindings) {
  EXPECT_EQ(kDefaultPolicy.regression_limit, 2);
  // One regression against the default limit of 2, so the update is held and not rolled back.
  Result r = Assess({{"1", "mqtt", "loaded"}}, {{"1", "mqtt", "setup_error"}});
  EXPECT_EQ(r.outcome, "hold");
  // Guards the index below: with no findings, details[0] would be undefined behaviour.
  ASSERT_EQ(r.details.size(), 1u);
  // Compares field by field through the defaulted operator==, which also covers the id, a field
  // that Reason does not print.
  EXPECT_EQ(r.details[0],
            (Finding{"1", "mqtt", "loaded", "setup_error", "was loaded, now terminally failed"}));
  // The entry is not in the baseline, so its earlier state is stored as an empty string, and
  // Reason would print nothing before the arrow.
  Result m = Assess({}, {{"9", "met", "migration_error"}});
  ASSERT_EQ(m.details.size(), 1u);
  EXPECT_EQ(m.details[0].was, "");
}

}  // namespace
}  // namespace pelmor::guest::entrygate
