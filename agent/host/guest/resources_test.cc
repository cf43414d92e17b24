/*
 * Checks the resource reading from both ends: what is sent to the guest, captured by a recording
 * fake, and what survives of its answer. The status text is compared whole, so a change to any
 * label, space or number of decimals in it shows up here.
 */
#include "agent/host/guest/resources.h"

#include <gtest/gtest.h>

namespace pelmor::host {
namespace {

// Implements both interfaces, so the cast inside resources finds it. It keeps the arguments of the
// latest call for the tests to inspect.
class FakeResources : public GuestReader, public ResourcesReader {
 public:
  base::Status Resources(const base::Context& ctx, const std::map<std::string, std::string>& apps,
                         std::string_view data_dir, bool soak,
                         telemetry::NodeResources& out) override {
    asked_apps = apps;
    asked_dir = std::string(data_dir);
    asked_soak = soak;
    had_deadline = ctx.Deadline().has_value();
    // Filled before the failure is decided, so a failing call still leaves values in out. The test
    // of failed readings needs this to show that they are thrown away.
    out = reply;
    if (fail) return base::Fail(base::Error("sys.resources: i/o timeout"));
    return {};
  }
  telemetry::NodeResources reply;
  bool fail = false;
  std::map<std::string, std::string> asked_apps;
  std::string asked_dir;
  bool asked_soak = false;
  bool had_deadline = false;
};

AppSpec App(std::string name, std::string data_dir, std::string unit) {
  AppSpec app;
  app.name = std::move(name);
  app.data_dir = std::move(data_dir);
  app.unit = std::move(unit);
  return app;
}

// The order matters: files comes last here but sorts first in the map of units. An expected folder
// of /vol/files therefore proves that the configuration's order decides, not the map's.
Config WithApps() {
  Config cfg;
  cfg.apps = {App("mealie", "/vol/mealie", "pelmor-app-mealie.service"),
              App("files", "/vol/files", "pelmor-app-files.service")};
  return cfg;
}

// Compares a whole reading as one text. The tests expect an all-zero reading to encode as {}, so a
// leftover non-zero figure would show.
std::string Json(const telemetry::NodeResources& r) { return *base::EncodeJson(r); }

TEST(Resources, AsksForTheAppsUnitsWithTheLastAppsFolderAndZeroesTheAgentFigures) {
  FakeResources guest;
  guest.reply.agent_rss_kb = 900;
  guest.reply.agent_fds = 12;
  guest.reply.load1 = 0.5;
  Config cfg = WithApps();
  telemetry::NodeResources res = resources(cfg, base::Context::Background(), &guest);
  EXPECT_EQ(guest.asked_apps,
            (std::map<std::string, std::string>{{"files", "pelmor-app-files.service"},
                                                {"mealie", "pelmor-app-mealie.service"}}));
  EXPECT_EQ(guest.asked_dir, "/vol/files");
  EXPECT_FALSE(guest.asked_soak);
  EXPECT_TRUE(guest.had_deadline);
  EXPECT_EQ(res.agent_rss_kb, 0);
  EXPECT_EQ(res.agent_fds, 0);
  EXPECT_EQ(res.load1, 0.5);

  cfg.telemetry_path = "/tmp/t.json";
  resources(cfg, base::Context::Background(), &guest);
  EXPECT_TRUE(guest.asked_soak);
}

TEST(Resources, AFailedOrMissingReadingIsAllZero) {
  FakeResources guest;
  guest.reply.volume_used_kb = 5;  // decoded before the failure: still not a reading
  guest.fail = true;
  EXPECT_EQ(Json(resources(WithApps(), base::Context::Background(), &guest)), "{}");
  // Has no ResourcesReader side, so the cast gives null and the zero reading comes back without a
  // call.
  GuestReader bare;
  EXPECT_EQ(Json(resources(WithApps(), base::Context::Background(), &bare)), "{}");
  // Without apps the guest is still asked. The fake holds two apps and a folder from the failed
  // call above, so empty values here prove that a new call replaced them.
  Config none;
  guest.fail = false;
  resources(none, base::Context::Background(), &guest);
  EXPECT_TRUE(guest.asked_apps.empty());
  EXPECT_EQ(guest.asked_dir, "");
}

TEST(ResourceLog, ReadsAsTheStatusLineWantsIt) {
  EXPECT_EQ(resourceLog(nullptr), "");
  // A zero reading still prints every fixed figure; only the per-app blocks disappear.
  telemetry::NodeResources zero;
  EXPECT_EQ(resourceLog(&zero),
            " agentRSS=0k agentFDs=0 vol=0k snaps=0 load1=0.00 kerr=0"
            " mem=0/0k anon=0k zram=0/0k swpin=0 psi=0.00/0.00");
  telemetry::NodeResources r;
  r.volume_used_kb = 2048;
  r.snapshot_count = 3;
  r.load1 = 0.125;  // Go's %.2f rounds the exact tie to even: 0.12
  r.kernel_errors = {"a", "b"};
  r.mem_available_kb = 100;
  r.mem_total_kb = 400;
  r.anon_kb = 50;
  r.zram_orig_kb = 7;
  r.zram_used_kb = 2;
  r.pswpin = 9;
  // The nearest binary values to 2.675 and 1.005 lie just below them, so two decimals give 2.67
  // and 1.00 instead of rounding up.
  r.mem_psi_some60 = 2.675;  // 2.67 in Go
  r.mem_psi_full60 = 1.005;  // 1.00 in Go
  // Apps are printed in the order of this list, unsorted, and one with all zeros still gets its
  // block.
  r.payloads = {{"mealie", 300, 20, 1}, {"files", 0, 0, 0}};
  EXPECT_EQ(resourceLog(&r),
            " agentRSS=0k agentFDs=0 vol=2048k snaps=3 load1=0.12 kerr=2"
            " mem=100/400k anon=50k zram=7/2k swpin=9 psi=2.67/1.00"
            " mealie[rss=300k fds=20 restarts=1] files[rss=0k fds=0 restarts=0]");
}

}  // namespace
}  // namespace pelmor::host
