/*
 * Checks the rendered texts in three ways: against expected strings, by giving them to real
 * readers (drbdadm for the resource, Python's tomllib for the snippet), and by the messages of
 * refusals. mesh() and witness() build fresh valid resources, and a test varies or spoils its own
 * copy, so the tests share no changing state. The tests that run an outside program skip when it
 * is not installed, which leaves the string comparisons as the check on such a machine.
 */
#include "agent/drbd/drbd.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/context.h"
#include "base/process.h"
#include "shared/nodestorage/spec.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::drbd {
namespace {

// Every anchor has the same backing device, so the expected texts can repeat one path. One anchor
// without witness_local is enough to keep the whole resource a mesh.
Peer anchor(std::string name, int id, std::string address, std::string witness_local = "") {
  return Peer{std::move(name), id, std::move(address), "/dev/mapper/pelmorvol-data",
              std::move(witness_local)};
}
Peer diskless(std::string name, int id, std::string address) {
  return Peer{std::move(name), id, std::move(address), "", ""};
}

// The starting point of the refusal cases: it must stay valid in itself, or those cases would
// report the wrong fault.
Resource mesh() {
  return Resource{"r0",
                  "/dev/drbd0",
                  {anchor("alpha", 0, "10.0.0.1:7789"), anchor("beta", 1, "10.0.0.2:7789")}};
}

// Each anchor has a separate address towards the witness, on port 7790 instead of 7789, so a text
// that mixed up the links would differ.
Resource witness() {
  return Resource{"r0",
                  "/dev/drbd0",
                  {anchor("alpha", 0, "10.0.0.1:7789", "10.1.0.1:7790"),
                   anchor("beta", 1, "10.0.0.2:7789", "10.2.0.2:7790"),
                   diskless("witness", 2, "10.1.0.3:7790")}};
}

const char* const kHeader =
    "resource r0 {\n"
    "\tnet {\n"
    "\t\tprotocol C;\n"
    "\t}\n"
    "\toptions {\n"
    "\t\tauto-promote no;\n"
    "\t\tquorum majority;\n"
    "\t\ton-no-quorum io-error;\n"
    "\t\ton-suspended-primary-outdated force-secondary;\n"
    "\t}\n";

TEST(ConfigTest, MeshText) {
  auto text = mesh().Config();
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, std::string(kHeader) +
                       "\ton alpha {\n"
                       "\t\tnode-id 0;\n"
                       "\t\taddress 10.0.0.1:7789;\n"
                       "\t\tvolume 0 {\n"
                       "\t\t\tdevice /dev/drbd0;\n"
                       "\t\t\tdisk /dev/mapper/pelmorvol-data;\n"
                       "\t\t\tmeta-disk /dev/mapper/pelmorvol-metadata;\n"
                       "\t\t}\n"
                       "\t}\n"
                       "\ton beta {\n"
                       "\t\tnode-id 1;\n"
                       "\t\taddress 10.0.0.2:7789;\n"
                       "\t\tvolume 0 {\n"
                       "\t\t\tdevice /dev/drbd0;\n"
                       "\t\t\tdisk /dev/mapper/pelmorvol-data;\n"
                       "\t\t\tmeta-disk /dev/mapper/pelmorvol-metadata;\n"
                       "\t\t}\n"
                       "\t}\n"
                       "\tconnection-mesh {\n"
                       "\t\thosts alpha beta;\n"
                       "\t}\n"
                       "}\n");
}

TEST(ConfigTest, WitnessText) {
  auto text = witness().Config();
  ASSERT_TRUE(text.has_value()) << text.error().message();
  // Builds a peer's section as the witness topology has it: no address line, and for an empty disk
  // "disk none" with no meta-disk.
  auto on = [](std::string name, int id, std::string disk) {
    std::string out = "\ton " + name + " {\n\t\tnode-id " + std::to_string(id) +
                      ";\n\t\tvolume 0 {\n\t\t\tdevice /dev/drbd0;\n";
    out += disk.empty()
               ? "\t\t\tdisk none;\n"
               : "\t\t\tdisk " + disk + ";\n\t\t\tmeta-disk /dev/mapper/pelmorvol-metadata;\n";
    return out + "\t\t}\n\t}\n";
  };
  // One connection joins the two disks over port 7789; each disk then has its own to the witness
  // over 7790. The witness repeats the same address in both.
  EXPECT_EQ(*text, std::string(kHeader) + on("alpha", 0, "/dev/mapper/pelmorvol-data") +
                       on("beta", 1, "/dev/mapper/pelmorvol-data") + on("witness", 2, "") +
                       "\tconnection {\n"
                       "\t\thost alpha address 10.0.0.1:7789;\n"
                       "\t\thost beta address 10.0.0.2:7789;\n"
                       "\t}\n"
                       "\tconnection {\n"
                       "\t\thost alpha address 10.1.0.1:7790;\n"
                       "\t\thost witness address 10.1.0.3:7790;\n"
                       "\t}\n"
                       "\tconnection {\n"
                       "\t\thost beta address 10.2.0.2:7790;\n"
                       "\t\thost witness address 10.1.0.3:7790;\n"
                       "\t}\n"
                       "}\n");
  EXPECT_EQ(witness().DiskfulPeers(), 2);
}

TEST(ConfigTest, TopologyChoice) {
  Resource missing_link = witness();
  // Beta alone loses its link, and that is enough: the witness falls back to being an ordinary
  // diskless member of the mesh.
  missing_link.peers[1].witness_local.clear();
  auto text = missing_link.Config();
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\tconnection-mesh {\n\t\thosts alpha beta witness;\n"), std::string::npos);
  EXPECT_NE(text->find("\ton witness {\n\t\tnode-id 2;\n\t\taddress 10.1.0.3:7790;\n"),
            std::string::npos);
  EXPECT_NE(text->find("\t\t\tdisk none;\n"), std::string::npos);

  // Alpha is linked, but with two diskless peers there is no single witness to pick, so the mesh
  // names all three in the order given.
  Resource two_diskless{
      "r0",
      "/dev/drbd0",
      {diskless("w1", 0, "10.0.0.1:7789"), anchor("alpha", 1, "10.0.0.2:7789", "10.9.0.2:7790"),
       diskless("w2", 2, "10.0.0.3:7789")}};
  text = two_diskless.Config();
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\t\thosts w1 alpha w2;\n"), std::string::npos);
  EXPECT_EQ(two_diskless.DiskfulPeers(), 1);
}

// Every rendered form, dumped by drbdadm as each of its peers.
TEST(ConfigTest, AcceptedByDrbdadm) {
  if (!base::LookPath("drbdadm").has_value())
    PELMOR_SKIP_WITHOUT_PEER("drbdadm (drbd-utils) not installed");
  Resource ipv6 = witness();
  ipv6.peers[2].address = "ipv6 [fd00::3]:7790";
  ipv6.peers[1].witness_local = "ipv6 [fd00::2]:7790";
  Resource missing_link = witness();
  missing_link.peers[1].witness_local.clear();
  Resource three = mesh();
  // One peer that covers what the others do not: a dotted host name, a node id that leaves a gap,
  // and the "ipv4 " prefix.
  three.peers.push_back(anchor("gamma.home", 5, "ipv4 10.0.0.3:7789"));
  testing::TempDir dir;
  for (const Resource& r : {mesh(), witness(), ipv6, missing_link, three}) {
    auto text = r.Config();
    ASSERT_TRUE(text.has_value()) << text.error().message();
    dir.WriteFile("r.res", *text);
    for (const Peer& p : r.peers) {
      base::RunOptions options;
      // drbdadm takes this variable as the local host name, so one machine can read the file as
      // each peer in turn; without it the test machine's own name would have to match a section.
      options.env = {{"__DRBD_NODE__", p.name}};
      auto result = base::Run(base::Context::Background(),
                              {"drbdadm", "-c", dir.Path("r.res"), "dump", r.name}, options);
      EXPECT_TRUE(result.ok()) << "as " << p.name << ":\n" << result.output << "\n" << *text;
    }
  }
}

// The counterpart of the test above: it shows that dump does fail on bad text, so a pass there
// means something.
TEST(ConfigTest, DrbdadmRefusesBrokenText) {
  if (!base::LookPath("drbdadm").has_value())
    PELMOR_SKIP_WITHOUT_PEER("drbdadm (drbd-utils) not installed");
  auto text = witness().Config();
  ASSERT_TRUE(text.has_value());
  // Each lambda needs its fragment in the text: if the wording changed, find would return npos and
  // replace would throw. The counts are the fragments' lengths, 10 for "node-id 1;" and "disk
  // none;", 9 for "on beta {". The breaks are a lost semicolon, a disk without a value, alpha's
  // node id used twice and a section closed early.
  const std::vector<std::function<std::string(std::string)>> breaks = {
      [](std::string s) { return s.replace(s.find("node-id 1;"), 10, "node-id 1"); },
      [](std::string s) { return s.replace(s.find("disk none;"), 10, "disk;"); },
      [](std::string s) { return s.replace(s.find("node-id 1;"), 10, "node-id 0;"); },
      // What an unchecked peer name would have done.
      [](std::string s) { return s.replace(s.find("on beta {"), 9, "on beta; } evil {"); },
  };
  testing::TempDir dir;
  for (const auto& broken : breaks) {
    std::string bad = broken(*text);
    dir.WriteFile("r.res", bad);
    base::RunOptions options;
    options.env = {{"__DRBD_NODE__", "alpha"}};
    auto result = base::Run(base::Context::Background(),
                            {"drbdadm", "-c", dir.Path("r.res"), "dump", "r0"}, options);
    EXPECT_FALSE(result.ok()) << bad;
  }
}

// Each case spoils one field of a valid mesh, so the message can only come from that field's
// check.
TEST(ConfigTest, RefusesWhatItCannotWriteSafely) {
  struct Case {
    std::string label;
    std::function<void(Resource&)> change;
    std::string want;
  };
  // The last two cases change the second peer: it passes its own checks and fails only against the
  // first one. Node id 32 is one past the limit.
  const std::vector<Case> cases = {
      {"name brace", [](Resource& r) { r.name = "r0 {"; },
       R"(drbd: resource name "r0 {" is not letters, digits, "_" and "-" (at most 63))"},
      {"name dot", [](Resource& r) { r.name = "a.b"; },
       R"(drbd: resource name "a.b" is not letters, digits, "_" and "-" (at most 63))"},
      {"name empty", [](Resource& r) { r.name = ""; },
       R"(drbd: resource name "" is not letters, digits, "_" and "-" (at most 63))"},
      {"device", [](Resource& r) { r.device = "/dev/../etc/x"; },
       R"(drbd: device "/dev/../etc/x" is not a /dev/ path)"},
      {"device outside", [](Resource& r) { r.device = "/tmp/drbd0"; },
       R"(drbd: device "/tmp/drbd0" is not a /dev/ path)"},
      {"peer name", [](Resource& r) { r.peers[0].name = "alpha;"; },
       R"(drbd: peer name "alpha;" is not a host name)"},
      {"peer name space", [](Resource& r) { r.peers[0].name = "a b"; },
       R"(drbd: peer name "a b" is not a host name)"},
      {"peer hyphen", [](Resource& r) { r.peers[0].name = "-a"; },
       R"(drbd: peer name "-a" is not a host name)"},
      {"node id", [](Resource& r) { r.peers[0].node_id = 32; },
       R"(drbd: peer "alpha" node id 32 is out of range (0 to 31))"},
      {"no port", [](Resource& r) { r.peers[0].address = "10.0.0.1"; },
       R"(drbd: peer "alpha" address "10.0.0.1" is not ip:port)"},
      {"port 0", [](Resource& r) { r.peers[0].address = "10.0.0.1:0"; },
       R"(drbd: peer "alpha" address "10.0.0.1:0" is not ip:port)"},
      {"injection", [](Resource& r) { r.peers[0].address = "10.0.0.1:7789; }"; },
       R"(drbd: peer "alpha" address "10.0.0.1:7789; }" is not ip:port)"},
      {"host name address", [](Resource& r) { r.peers[0].address = "alpha:7789"; },
       R"(drbd: peer "alpha" address "alpha:7789" is not ip:port)"},
      {"bare ipv6", [](Resource& r) { r.peers[0].address = "ipv6 fd00::1:7789"; },
       R"(drbd: peer "alpha" address "ipv6 fd00::1:7789" is not ip:port)"},
      {"disk", [](Resource& r) { r.peers[0].disk = "/dev/sda;"; },
       R"(drbd: peer "alpha" disk "/dev/sda;" is not a /dev/ path)"},
      {"witness link", [](Resource& r) { r.peers[0].witness_local = "x"; },
       R"(drbd: peer "alpha" witness address "x" is not ip:port)"},
      {"same name", [](Resource& r) { r.peers[1].name = "alpha"; },
       R"(drbd: two peers are named "alpha")"},
      {"same id", [](Resource& r) { r.peers[1].node_id = 0; }, "drbd: two peers have node id 0"},
  };
  for (const Case& c : cases) {
    Resource r = mesh();
    c.change(r);
    auto text = r.Config();
    ASSERT_FALSE(text.has_value()) << c.label;
    EXPECT_EQ(text.error().message(), c.want) << c.label;
  }

  // Each peer is valid and the topology is the witness one, so this reaches the check that Config
  // makes after witnessSplit: one disk is too few for the anchors' own connection.
  Resource lone{"r0",
                "/dev/drbd0",
                {anchor("alpha", 0, "10.0.0.1:7789", "10.1.0.1:7790"),
                 diskless("witness", 1, "10.1.0.3:7790")}};
  auto text = lone.Config();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "drbd: a witness needs at least two peers with disks, found 1");
}

TEST(ReactorConfigTest, Text) {
  auto text = ReactorConfig("r0", {"pelmor-primary-storage.service", "pelmor-vip.service"});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "[[promoter]]\n"
            "[promoter.resources.r0]\n"
            "adjust-resource-on-start = false\n"
            "target-as = \"Wants\"\n"
            "start = [ \"pelmor-primary-storage.service\", \"pelmor-vip.service\" ]\n");
  // An empty list is accepted; the two spaces are the template's own, with nothing joined between
  // them.
  text = ReactorConfig("r0", {});
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->ends_with("start = [  ]\n"));
}

// A resource the renderer writes is one the node-storage spec accepts, and the other way round:
// the spec carries the rendered text to the guest under the same name.
TEST(ReactorConfigTest, TakesTheNamesTheNodeStorageSpecTakes) {
  for (const std::string& name : {std::string("r0"), std::string("home-r0"), std::string("a_b"),
                                  std::string(63, 'a'), std::string(64, 'a'), std::string("-r0"),
                                  std::string("_r0"), std::string("r0.x"), std::string("")}) {
    nodestorage::Spec spec;
    spec.resource.name = name;
    spec.resource.device = "/dev/mapper/pelmorvol-data";
    const base::Status valid = nodestorage::Validate(spec);
    // The spec is mostly unset and may be refused for other reasons; only an error about the name
    // counts. This leans on the message's opening words, so rewording them in nodestorage breaks
    // this test.
    const bool refused_for_name =
        !valid && valid.error().message().starts_with("node storage: resource name ");
    // The empty name is taken out of the comparison: ReactorConfig has to refuse it whatever the
    // spec answers.
    EXPECT_EQ(ReactorConfig(name, {}).has_value(), !refused_for_name && !name.empty()) << name;
  }
}

TEST(ReactorConfigTest, Refusals) {
  auto text = ReactorConfig("r0.x", {});
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(),
            R"(drbd: resource name "r0.x" is not letters, digits, "_" and "-" (at most 63))");
  text = ReactorConfig("r0", {"a\nb"});
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), R"(drbd: unit name "a\nb" is not printable ASCII)");
  // validUnitName asks for at least one character; all_of alone would accept the empty string.
  EXPECT_FALSE(ReactorConfig("r0", {""}).has_value());
}

// Python's tomllib reads the snippet back as the table drbd-reactor expects.
TEST(ReactorConfigTest, ParsedByTomllib) {
  if (!base::LookPath("python3").has_value()) PELMOR_SKIP_WITHOUT_PEER("python3 not installed");
  const std::string script =
      "import json, sys, tomllib\n"
      "print(json.dumps(tomllib.loads(sys.stdin.read()), sort_keys=True))\n";
  struct Case {
    std::vector<std::string> units;
    std::string want;
  };
  // The third case sends a quote and a backslash through every layer: escaped for TOML by
  // ReactorConfig, undone by tomllib, escaped again by JSON in the output.
  for (const Case& c : std::vector<Case>{
           {{}, "[]"},
           {{"pelmor-apps.service"}, R"(["pelmor-apps.service"])"},
           {{"a.service", R"(we"ird\.service)"}, R"(["a.service", "we\"ird\\.service"])"},
       }) {
    auto text = ReactorConfig("r_0-1", c.units);
    ASSERT_TRUE(text.has_value());
    base::RunOptions options;
    options.input = *text;
    options.output = base::OutputMode::kSeparate;
    auto result = base::Run(base::Context::Background(), {"python3", "-c", script}, options);
    ASSERT_TRUE(result.ok()) << result.error_output << "\n" << *text;
    // [[promoter]] reads back as a list holding one table, and print adds the final newline.
    const std::string want =
        R"({"promoter": [{"resources": {"r_0-1": {"adjust-resource-on-start": )"
        R"(false, "start": )" +
        c.want + R"(, "target-as": "Wants"}}}]})" + "\n";
    EXPECT_EQ(result.output, want) << *text;
  }
}

}  // namespace
}  // namespace pelmor::drbd
