/*
 * Checks the mesh and registration records against fixed JSON texts in both directions: encoding,
 * decoding with reordered or unknown keys, and the wording of type errors. The tests are
 * independent and need no order.
 */
#include "shared/api/mesh.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "shared/api/assignment.h"
#include "testing/json_text.h"

namespace pelmor::api {
namespace {

using testing::JsonText;

// Expected texts are Go's encoding/json output for the same records (the engine names record
// types without their package).
TEST(MeshJson, MatchesGo) {
  // An absent peers list is written as null and a false join is still written; the empty system
  // fields and witness drop out.
  EXPECT_EQ(JsonText(MeshSpec{}), R"({"resource":"","device":"","peers":null,"join":false})");
  // Member "w" has an empty disk, so its key is missing from the text below and must decode back
  // to an empty string.
  MeshSpec full{
      .resource = "r0",
      .device = "/dev/drbd0",
      .peers = std::vector<MeshPeer>{{"a", 0, "10.9.0.1:7789", "/dev/vdb"},
                                     {"w", 2, "10.9.0.3:7789", ""}},
      .join = true,
      .system_dev = "eth1",
      .system_cidr = "10.9.0.1/24",
      .witness = MeshWitness{"eth3", "10.8.0.1/24", "10.8.0.1", "w.example:443", "w.example"}};
  const std::string text =
      R"({"resource":"r0","device":"/dev/drbd0","peers":[{"name":"a","node_id":0,)"
      R"("address":"10.9.0.1:7789","disk":"/dev/vdb"},{"name":"w","node_id":2,)"
      R"("address":"10.9.0.3:7789"}],"join":true,"system_dev":"eth1","system_cidr":"10.9.0.1/24",)"
      R"("witness":{"dev":"eth3","cidr":"10.8.0.1/24","local_addr":"10.8.0.1",)"
      R"("target":"w.example:443","server_name":"w.example"}})";
  EXPECT_EQ(JsonText(full), text);
  auto back = base::DecodeJson<MeshSpec>(text);
  ASSERT_TRUE(back) << back.error().message();
  // Compares whole records, so a field lost in decoding shows up even though the encoded text
  // matched.
  EXPECT_EQ(*back, full);
}

TEST(MeshJson, DecodesInAnyOrderAndIgnoresUnknownKeys) {
  // Unknown keys are skipped at both levels, "extra" in the spec and "x" in the peer; address and
  // disk, not given, keep their empty defaults.
  auto m = base::DecodeJson<MeshSpec>(
      R"({"extra":1,"join":true,"peers":[{"node_id":3,"name":"b","x":2}],"resource":"r"})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->resource, "r");
  EXPECT_TRUE(m->join);
  // Must stop the test on a mismatch, since the next line indexes the first member.
  ASSERT_EQ(m->Members().size(), 1u);
  EXPECT_EQ(m->Members()[0], (MeshPeer{"b", 3, "", ""}));
  EXPECT_FALSE(m->witness.has_value());
}

TEST(MeshJson, RefusalsReadAsGo) {
  // The second message names the innermost record, MeshPeer, but gives the path from the root,
  // peers.node_id.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"peers":{}})",
       "json: cannot unmarshal object into Go struct field MeshSpec.peers of type "
       "[]MeshPeer"},
      {R"({"peers":[{"node_id":"3"}]})",
       "json: cannot unmarshal string into Go struct field MeshPeer.peers.node_id of type int64"},
  };
  for (const auto& [text, want] : cases) {
    auto m = base::DecodeJson<MeshSpec>(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().message(), want);
  }
}

TEST(AssignmentJson, MatchesGo) {
  EXPECT_EQ(JsonText(NodeInfo{"n1", "diskless", ""}), R"({"node_name":"n1","role":"diskless"})");
  EXPECT_EQ(JsonText(NodeInfo{"n1", "primary", "Europe/Berlin"}),
            R"({"node_name":"n1","role":"primary","timezone":"Europe/Berlin"})");
  // Neither field has an omit rule, so an empty assignment still carries both keys.
  EXPECT_EQ(JsonText(Assignment{}), R"({"tenant":"","role":""})");
}

}  // namespace
}  // namespace pelmor::api
