/*
 * Runs drbd.status through CallVerb against a FakeExecutor. The kept specification file decides
 * which way the verb goes, and the scripted commands supply what systemctl or drbdsetup would
 * print. The tests cover the lone view, the fall to DRBD when nothing says the node is alone, and
 * the errors of each stage. Every case builds its own fake, so recorded commands do not carry over
 * from one case to the next.
 */
#include "agent/guestagent/storage/drbd_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "agent/guestagent/storage/storage_node.h"
#include "shared/nodestorage/spec.h"
#include "testing/guestagent/call_verb.h"
#include "testing/guestagent/fake_executor.h"

namespace pelmor::guestagent {
namespace {

using testing::CallVerb;
using testing::VerbAnswer;

const std::string kSpecPath(nodestorage::kSpecPath);
const std::vector<std::string> kIsActive = {"systemctl", "is-active", "pelmor-chain.target"};
const std::vector<std::string> kDrbdsetup = {"drbdsetup", "status", "--json"};

// A kept node-storage specification; `replicated` is what the verb looks at. A lone node's
// volume is the data LV itself, a replicated one's the DRBD device on top of it.
std::string spec(bool replicated) {
  // The device and the flag change together: spec(false) names /dev/mapper/pelmorvol-data and ends
  // in "replicated":false, spec(true) names /dev/drbd0 and ends in "replicated":true.
  return std::string(R"({"tiers":[{"name":"data","device":"/dev/vdb","vg":"pelmorvol",)") +
         R"("lv":"data","metaLV":"metadata","mode":"auto"}],"resource":{"name":"r0",)" +
         R"("device":")" + (replicated ? "/dev/drbd0" : "/dev/mapper/pelmorvol-data") +
         R"(","config":"c","maxPeers":4,"replicated":)" + (replicated ? "true" : "false") + "}}";
}

constexpr std::string_view kStatus =
    R"([{"name":"r0","node-id":1,"role":"Secondary","devices":[{"volume":0,"minor":0,)"
    R"("disk-state":"UpToDate","client":false,"quorum":true}],"connections":[{"peer-node-id":0,)"
    R"("name":"pc","connection-state":"Connected","peer-role":"Primary","peer_devices":[)"
    R"({"volume":0,"peer-disk-state":"UpToDate","peer-client":false}]}]}])";
// What kStatus has to turn into: role Secondary gives primary false, the single Connected peer
// gives connected 1, and "client":false comes out as diskful true for both the node and its peer.
constexpr std::string_view kStatusReply =
    R"({"primary":false,"quorate":true,"connected":1,"diskful":true,"uptodate":true,)"
    R"("peers":[{"name":"pc","node_id":0,"connected":true,"role":"Primary","diskful":true,)"
    R"("uptodate":true}]})";

TEST(DrbdStatusTest, ALoneNodeIsPrimaryExactlyWhileItsChainIsActive) {
  // Exit code and text vary separately. Surrounding blanks are tolerated, blank output with exit 0
  // is not active, and "active-ish" shows that the whole word is compared and not a prefix.
  struct Case {
    std::string output;
    int exit;
    bool primary;
  } cases[] = {
      {"active\n", 0, true},      {"  active \n", 0, true}, {"inactive\n", 3, false},
      {"activating\n", 3, false}, {"active\n", 1, false},   {"", 0, false},
      {"active-ish\n", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    testing::FakeExecutor fake;
    fake.AddFile(kSpecPath, spec(false));
    // Guards the setup: if the file did not make the node alone, the verb would go on to drbdsetup
    // and the case would test the wrong branch.
    ASSERT_TRUE(internal::alone(fake));
    fake.runner.Expect(kIsActive).Output(c.output).ExitCode(c.exit);
    VerbAnswer answer = CallVerb(fake, "drbd.status", R"({"resource":"r0"})");
    EXPECT_EQ(answer.error, "");
    // The reply has no "peers" key, although loneCluster sets an empty list: an empty list is left
    // out of the JSON.
    EXPECT_EQ(answer.payload,
              std::string(R"({"primary":)") + (c.primary ? "true" : "false") +
                  R"(,"quorate":true,"connected":0,"diskful":true,"uptodate":true})");
    // DRBD is never asked on a lone node.
    EXPECT_TRUE(fake.runner.Verify());
  }
  // A systemctl that cannot be started reads as not primary. loneCluster returns a plain Cluster,
  // so it has no way to hand the error on.
  testing::FakeExecutor unstartable;
  unstartable.runner.Expect(kIsActive).Error(base::Error("exec: \"systemctl\": not found"));
  EXPECT_FALSE(internal::loneCluster(base::Context::Background(), unstartable).primary);
}

TEST(DrbdStatusTest, ANodeNotKnownToBeAloneAsksDrbd) {
  // Before any storage.node, with a specification that does not read, and on a replicated node.
  testing::FakeExecutor replicated;
  replicated.AddFile(kSpecPath, spec(true));
  // Proves that spec(true) reads as replicated, so the third case below stands for a known
  // replicated node and not for one more unreadable file.
  ASSERT_TRUE(internal::replicated(replicated).value_or(false));
  for (std::string kept : {std::string(), std::string("{"), spec(true)}) {
    SCOPED_TRACE(kept);
    testing::FakeExecutor fake;
    // The empty string means that no file exists, while "{" is a file whose JSON breaks off.
    if (!kept.empty()) fake.AddFile(kSpecPath, kept);
    ASSERT_FALSE(internal::alone(fake));
    fake.runner.Expect(kDrbdsetup).Output(std::string(kStatus));
    VerbAnswer answer = CallVerb(fake, "drbd.status", R"({"resource":"r0"})");
    EXPECT_EQ(answer.error, "");
    EXPECT_EQ(answer.payload, kStatusReply);
    EXPECT_TRUE(fake.runner.Verify());
  }
}

TEST(DrbdStatusTest, AnswersTheFailuresOfThePayloadTheToolAndTheParser) {
  // The rows follow the verb's order: decoding the payload, running the tool, parsing its output,
  // then finding the resource in it.
  struct Case {
    std::string name;
    std::string payload;
    int exit;
    std::string output;
    std::string error;
  } cases[] = {
      {"payload not JSON", "", 0, "", "unexpected end of JSON input"},
      {"resource not a string", R"({"resource":5})", 0, "",
       "json: cannot unmarshal number into Go struct field ResourceRequest.resource of type "
       "string"},
      // Without the kernel module drbdsetup says so and exits 20; the tool's failure is the
      // answer as the executor gives it.
      {"tool fails", R"({"resource":"r0"})", 20,
       "Failed to modprobe drbd (No such file or directory)\n", "exit status 20"},
      {"status not JSON", R"({"resource":"r0"})", 0, "no resources defined\n",
       "drbd: parse status: invalid character 'o' in literal null (expecting 'u')"},
      {"resource not up", R"({"resource":"r1"})", 0, std::string(kStatus),
       R"(drbd: resource "r1" not in status)"},
      {"nothing up", R"({"resource":"r0"})", 0, "[]\n", R"(drbd: resource "r0" not in status)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeExecutor fake;
    fake.AddFile(kSpecPath, spec(true));
    // With Times(0) one expectation serves both kinds of row: those that run drbdsetup once, and
    // those that end at the payload without running it. The count at the end tells them apart by
    // the quote after the colon, so {"resource":5} expects 0 commands and {"resource":"r1"}
    // expects 1.
    fake.runner.Expect(kDrbdsetup).Output(c.output).ExitCode(c.exit).Times(0);
    VerbAnswer answer = CallVerb(fake, "drbd.status", c.payload);
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(answer.payload, "");
    // A payload that does not decode is answered before anything runs.
    EXPECT_EQ(fake.runner.Commands().size(), c.payload.starts_with(R"({"resource":")") ? 1u : 0u);
  }
}

}  // namespace
}  // namespace pelmor::guestagent
