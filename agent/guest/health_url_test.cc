/*
 * Checks which URL is chosen and also how often the guest was asked for it, since a configured URL
 * or a diskless node must cost no question. A second test covers how an address is cut at its
 * prefix length.
 */
#include "agent/guest/health_url.h"

#include <gtest/gtest.h>

#include "agent/guest/test_support.h"

namespace pelmor::guest {
namespace {

TEST(ResolveHealthURL, Cases) {
  struct Case {
    std::string name;
    bool diskless;
    std::string vip_dev;
    std::string configured;
    std::string want;
    size_t questions;  // how many times the guest was asked
  };
  const std::vector<Case> cases = {
      {"diskless has none", true, "eth1", "http://x/healthz", "", 0},
      {"configured wins", false, "eth1", "http://x/healthz", "http://x/healthz", 0},
      {"from the service address", false, "eth1", "", "http://192.168.1.50/healthz", 1},
      {"nothing held on the device", false, "eth2", "", "", 1},
      {"the question fails", false, "eth9", "", "", 1},
      {"no device, no URL", false, "", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts the questions and leaves the answers to the fake.
    struct Counting : testing::FakeControl {
      size_t asked = 0;
      base::Result<std::string> VIP(const base::Context& ctx, std::string_view dev) override {
        ++asked;
        return FakeControl::VIP(ctx, dev);
      }
    };
    Counting vips;
    vips.vips["eth1"] = "192.168.1.50/24";
    // eth2 answers with an empty address, while eth9 is left unset so that the question fails;
    // both must end in an empty URL after one question.
    vips.vips["eth2"] = "";
    EXPECT_EQ(
        ResolveHealthURL(base::Context::Background(), vips, c.diskless, c.vip_dev, c.configured),
        c.want);
    EXPECT_EQ(vips.asked, c.questions);
  }
}

TEST(HealthURLAt, TakesTheAddressBeforeThePrefix) {
  EXPECT_EQ(healthURLAt("192.168.1.50/24"), "http://192.168.1.50/healthz");
  EXPECT_EQ(healthURLAt("10.0.0.7"), "http://10.0.0.7/healthz");
  // The cut is at the first slash, so everything after it goes, not just the last part.
  EXPECT_EQ(healthURLAt("10.0.0.7/24/8"), "http://10.0.0.7/healthz");
}

}  // namespace
}  // namespace pelmor::guest
