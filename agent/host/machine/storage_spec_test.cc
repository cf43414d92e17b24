/*
 * Checks the specification composed for diskful, single and witness machines, and the wording of
 * the errors. The table passes hand-made peers through StorageSpec and compares either the whole
 * error text or the resource and tier fields. Two further tests cover failures that come from
 * validation and from rendering the DRBD configuration, which must both carry the node's name.
 */
#include "agent/host/machine/storage_spec.h"

#include <gtest/gtest.h>

namespace pelmor::host {
namespace {

// The mapper path that the data tier's volume group and volume name lead to; peers must name this
// same path to be accepted as the node's own disk.
constexpr const char* kLV = "/dev/mapper/pelmorvol-data";

// The address ends in id + 1, so peers with different ids get different addresses.
drbd::Peer Diskful(std::string name, int id) {
  return drbd::Peer{std::move(name), id, "10.0.0." + std::to_string(id + 1) + ":7789", kLV, ""};
}
// An empty disk is what makes a peer diskless. The address is fixed, so a mesh built here can hold
// one witness at most.
drbd::Peer Witness(std::string name, int id) {
  return drbd::Peer{std::move(name), id, "10.0.0.9:7789", "", ""};
}

// When `want_error` is set, the fields after it are not compared. `device` is the expected result,
// not an input.
struct Case {
  std::string label;
  std::string node;
  std::vector<drbd::Peer> peers;
  bool diskless;
  bool fresh_init;
  std::string want_error;
  bool replicated = false;
  std::string device;
  size_t tiers = 0;
  bool want_fresh = false;
};

TEST(StorageSpecTest, Table) {
  const std::vector<Case> cases = {
      {"alone, own entry", "a", {Diskful("a", 0)}, false, true, "", false, kLV, 1, true},
      // A single machine that names no peers at all uses its volume directly.
      {"no peers at all", "a", {}, false, true, "", false, kLV, 1, true},
      {"alone beside a witness",
       "a",
       {Diskful("a", 0), Witness("w", 1)},
       false,
       true,
       "",
       false,
       kLV,
       1,
       true},
      {"two diskful",
       "a",
       {Diskful("a", 0), Diskful("b", 1)},
       false,
       true,
       "",
       true,
       "/dev/drbd0",
       1,
       true},
      {"witness of two",
       "w",
       {Diskful("a", 0), Diskful("b", 1), Witness("w", 2)},
       true,
       true,
       "",
       true,
       "/dev/drbd0",
       0,
       false},
      {"witness of one",
       "w",
       {Diskful("a", 0), Witness("w", 1)},
       true,
       false,
       "node w: a diskless node in a mesh with 1 diskful member(s) has nothing to arbitrate "
       "between",
       false,
       "",
       0,
       false},
      {"own entry on another disk",
       "a",
       {drbd::Peer{"a", 0, "10.0.0.1:7789", "/dev/vdc", ""}, Diskful("b", 1)},
       false,
       false,
       "node a: the seam builds /dev/mapper/pelmorvol-data but r0 attaches /dev/vdc -- every "
       "diskful node runs on the one LV",
       false,
       "",
       0,
       false},
      {"another node's odd disk is its own business",
       "a",
       {Diskful("a", 0), drbd::Peer{"b", 1, "10.0.0.2:7789", "/dev/vdc", ""}},
       false,
       false,
       "",
       true,
       "/dev/drbd0",
       1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Config config;
    config.node = c.node;
    config.data_encryption = "adiantum";
    // The resource names the DRBD device in every case, so a case that expects kLV shows that
    // StorageSpec replaced it for an unreplicated volume.
    drbd::Resource resource{"r0", "/dev/drbd0", c.peers};
    base::Result<nodestorage::Spec> spec = StorageSpec(config, resource, c.diskless, c.fresh_init);
    // The full message is compared, so changing an error's wording in StorageSpec means changing
    // the table too.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(spec);
      EXPECT_EQ(spec.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(spec) << spec.error().message();
    EXPECT_EQ(spec->resource.name, "r0");
    EXPECT_EQ(spec->resource.replicated, c.replicated);
    EXPECT_EQ(spec->resource.device, c.device);
    EXPECT_EQ(spec->resource.diskless, c.diskless);
    // Differs from the input for the witness of two, which asks for a fresh start and must not get
    // one.
    EXPECT_EQ(spec->resource.fresh_init, c.want_fresh);
    EXPECT_EQ(spec->resource.max_peers, 4);
    // StorageSpec leaves this field alone, so it keeps its default.
    EXPECT_EQ(spec->resource.convert, "");
    EXPECT_EQ(spec->resource.config, resource.Config().value());
    // Must stop the test on a mismatch, as the tier is indexed below.
    ASSERT_EQ(spec->TierCount(), c.tiers);
    if (c.tiers == 1) {
      EXPECT_EQ((*spec->tiers)[0], (nodestorage::Tier{"data", "/dev/vdb", "pelmorvol", "data",
                                                      "metadata", "adiantum"}));
    }
  }
}

// An encryption mode is copied into the tier unchecked and refused only by the final validation,
// so the message joins the node prefix added by StorageSpec with the validator's own text.
TEST(StorageSpecTest, ValidationFailuresNameTheNode) {
  Config config;
  config.node = "a";
  config.data_encryption = "sometimes";
  drbd::Resource resource{"r0", "/dev/drbd0", {Diskful("a", 0)}};
  EXPECT_EQ(StorageSpec(config, resource, false, false).error().message(),
            "node a: node storage: tier data: \"sometimes\" is not an encryption mode");
  config.data_encryption = "auto";
  // The renderer and the specification hold the resource name to one rule: what DRBD renders,
  // the specification carries.
  resource.name = "r-0";
  auto spec = StorageSpec(config, resource, false, false);
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->resource.name, "r-0");
}

TEST(StorageSpecTest, ARenderingFailureNamesTheNode) {
  Config config;
  config.node = "a";
  config.data_encryption = "auto";
  drbd::Resource resource{"r0", "/dev/drbd0", {Diskful("a", 0), Diskful("b", 1)}};
  // Text after the port makes the rendering fail. The bad address belongs to the other peer, yet
  // the error names node a, whose specification is being built.
  resource.peers[1].address = "10.0.0.2:7789; rm -rf /";
  base::Result<nodestorage::Spec> spec = StorageSpec(config, resource, false, false);
  ASSERT_FALSE(spec);
  // The expected text is taken from the renderer itself, so this holds only the prefix and
  // survives a rewording there.
  EXPECT_EQ(spec.error().message(), "node a: " + resource.Config().error().message());
}

}  // namespace
}  // namespace pelmor::host
