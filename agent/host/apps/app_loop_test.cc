/*
 * Feeds `appLoop` a series of replication states and counts the guest calls they cause, since the
 * loop's own flags are private. Counts add up over a test, so an unchanged count means that a tick
 * asked nothing.
 */
#include "agent/host/apps/app_loop.h"

#include <gtest/gtest.h>

#include "agent/host/apps/app_records.h"
#include "agent/host/apps/app_test_support.h"
#include "agent/host/doors/lane.h"

namespace pelmor::host {
namespace {

using apptest::jsonText;
using testing::GuestAnswer;
using V = std::vector<std::string>;

guestagent::Cluster cluster(bool primary, bool quorate) {
  guestagent::Cluster c;
  c.primary = primary;
  c.quorate = quorate;
  return c;
}

class AppLoopTest : public apptest::AppRoadTest {
 protected:
  AppLoopTest() {
    guest->On("app.list", GuestAnswer::Ok(R"(["a"])"));
    guest->On("app.installed", GuestAnswer::Ok(jsonText(apptest::text(apptest::app("a", "1")))));
    // A failing answer keeps the undo unsettled, so primary ticks go on asking until a test
    // changes it.
    guest->On("app.pending", GuestAnswer::Fail("busy"));
  }
  size_t count(const std::string& verb) { return guest->Payloads(verb).size(); }
  appLoop loop;
};

TEST_F(AppLoopTest, AdoptsTheVolumeEachTimeTheNodeTurnsToServing) {
  const guestagent::Cluster serving = cluster(true, true);
  const guestagent::Cluster waiting = cluster(false, true);
  EXPECT_FALSE(loop.tick(cfg, base::Context::Background(), slot, &waiting, logf));
  EXPECT_EQ(count("app.list"), 0u);
  EXPECT_TRUE(loop.tick(cfg, base::Context::Background(), slot, &serving, logf));
  EXPECT_FALSE(loop.tick(cfg, base::Context::Background(), slot, &serving, logf));
  EXPECT_EQ(count("app.list"), 1u);
  ASSERT_EQ(cfg.apps.size(), 1u);
  // The unread tick alone would not lead to another adoption; it is the waiting tick after it that
  // ends the serving period, so the next serving tick counts as a turn.
  loop.tick(cfg, base::Context::Background(), slot, nullptr, logf);  // unread: nothing changes
  loop.tick(cfg, base::Context::Background(), slot, &waiting, logf);
  loop.tick(cfg, base::Context::Background(), slot, &serving, logf);
  EXPECT_EQ(count("app.list"), 2u);
  // A new connected period adopts again on its first pass.
  appLoop next;
  next.tick(cfg, base::Context::Background(), slot, &serving, logf);
  EXPECT_EQ(count("app.list"), 3u);
}

TEST_F(AppLoopTest, AsksForPendingInstallsWhilePrimaryUntilNothingIsLeft) {
  // Primary without quorum: pending installs depend on `primary` alone.
  const guestagent::Cluster primary = cluster(true, false);
  loop.tick(cfg, base::Context::Background(), slot, &primary, logf);
  loop.tick(cfg, base::Context::Background(), slot, &primary, logf);
  EXPECT_EQ(count("app.pending"), 2u);  // the guest could not answer: asked again
  guest->On("app.pending", GuestAnswer::Ok("[]"));
  loop.tick(cfg, base::Context::Background(), slot, &primary, logf);
  loop.tick(cfg, base::Context::Background(), slot, &primary, logf);
  EXPECT_EQ(count("app.pending"), 3u);  // settled for this stint as primary
  // Losing the primary role clears the settled mark, so the fourth request comes on the next
  // primary tick although the guest had already answered with an empty list.
  const guestagent::Cluster secondary = cluster(false, true);
  loop.tick(cfg, base::Context::Background(), slot, &secondary, logf);
  loop.tick(cfg, base::Context::Background(), slot, &primary, logf);
  EXPECT_EQ(count("app.pending"), 4u);
}

TEST_F(AppLoopTest, ReadsTheCacheAgainAfterAnAppAct) {
  // Writing the cache is only the preparation; the checks below look at what `finished` read back
  // from it into `cfg`, both the app and its rendered unit names.
  ASSERT_TRUE(cacheApp(cfg, "a", apptest::text(apptest::app("a", "1"))).has_value());
  loop.finished(cfg, {"1", "app-install", "a"}, api::Done("1"), logf);
  ASSERT_EQ(cfg.apps.size(), 1u);
  EXPECT_EQ(cfg.app_rendered.container_units, (V{"pelmor-a-web.service"}));
}

}  // namespace
}  // namespace pelmor::host
