/*
 * Drives the storage.node and chain.start verbs through CallVerb against a fake executor, and
 * calls the readers of the kept specification directly. The fake holds files in memory and answers
 * scripted commands, so a test can check the file's content and mode, the commands run and the
 * exact error text. Expectations are set before the verb is called, since the verb consumes them.
 */
#include "agent/guestagent/storage/storage_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/nodestorage/spec.h"
#include "testing/guestagent/call_verb.h"
#include "testing/guestagent/fake_executor.h"

namespace pelmor::guestagent {
namespace {

using testing::CallVerb;
using ::testing::IsEmpty;

// Spelled out here instead of taken from nodestorage::kSpecPath, so a changed path fails these
// tests.
constexpr const char* kPath = "/run/pelmor/node-storage.json";
const std::vector<std::string> kStart = {"systemctl", "start", "pelmor-node-storage.service"};

// A compact payload in another key order than the file's.
constexpr std::string_view kPayload =
    R"({"resource":{"freshInit":true,"config":"resource r0 {}\n","maxPeers":4,)"
    R"("device":"/dev/mapper/pelmorvol-data","name":"r0"},"tiers":[{"mode":"auto",)"
    R"("metaLV":"metadata","lv":"data","vg":"pelmorvol","device":"/dev/vdb","name":"data"}]})";

TEST(StorageNodeTest, KeepsTheSpecInItsOwnFormAndRunsTheBuild) {
  testing::FakeExecutor fake;
  fake.runner.Expect(kStart);
  testing::VerbAnswer answer = CallVerb(fake, "storage.node", std::string(kPayload));
  EXPECT_EQ(answer.error, "");
  EXPECT_EQ(answer.payload, "");
  ASSERT_TRUE(fake.File(kPath));
  // The file must equal the marshalled Spec, not the payload's own bytes, whose keys come in
  // another order.
  EXPECT_EQ(*fake.File(kPath), nodestorage::Marshal(nodestorage::Parse(kPayload).value()).value());
  // The 15 characters cover the opening brace and the whole first line: tiers comes first,
  // although the payload starts with resource, and the indent is two spaces.
  EXPECT_EQ(fake.File(kPath)->substr(0, 15), "{\n  \"tiers\": [\n");
  EXPECT_EQ(fake.Mode(kPath), 0644u);
  // Replaced whole, never rewritten in place under its readers.
  EXPECT_THAT(fake.Replacements(), ::testing::ElementsAre(kPath));
  EXPECT_TRUE(fake.runner.Verify());
  // The payload has no replicated key. It reads as false, which makes this node alone.
  EXPECT_TRUE(internal::alone(fake));
  EXPECT_EQ(internal::replicated(fake).value(), false);
}

TEST(StorageNodeTest, ARefusedSpecLeavesTheFileAndStartsNothing) {
  struct Case {
    std::string payload;
    std::string error;
  } cases[] = {
      {"", "node storage: EOF"},  // the stream decoder meets the end at once
      {R"({"resource":{"name":"r0"},"junk":1})", "node storage: json: unknown field \"junk\""},
      {R"({"resource":{"name":"r0","device":"/dev/drbd0"}})",
       "node storage: a diskful node with no tiers has nothing for r0 to attach"},
  };
  for (const Case& c : cases) {
    testing::FakeExecutor fake;
    // The earlier content need not be a valid Spec: the verb does not read it, and a refusal must
    // leave it as it was.
    fake.AddFile(kPath, "old");
    EXPECT_EQ(CallVerb(fake, "storage.node", c.payload).error, c.error) << c.payload;
    EXPECT_EQ(fake.File(kPath), "old");
    EXPECT_THAT(fake.runner.Commands(), IsEmpty());
  }
}

TEST(StorageNodeTest, AnswersTheWriteAndTheBuildFailures) {
  {
    testing::FakeExecutor fake;
    // The write error comes back without a prefix, and the unit is not started on a specification
    // that was not kept.
    fake.FailWrite(kPath, base::Error("open /run/pelmor/node-storage.json: read-only file system"));
    EXPECT_EQ(CallVerb(fake, "storage.node", std::string(kPayload)).error,
              "open /run/pelmor/node-storage.json: read-only file system");
    EXPECT_THAT(fake.runner.Commands(), IsEmpty());
  }
  {
    testing::FakeExecutor fake;
    // The command's output follows the exit status with its final newline trimmed.
    fake.runner.Expect(kStart).ExitCode(1).Output("Job for pelmor-node-storage.service failed.\n");
    EXPECT_EQ(CallVerb(fake, "storage.node", std::string(kPayload)).error,
              "systemctl start pelmor-node-storage.service: exit status 1: Job for "
              "pelmor-node-storage.service failed.");
    // A failure after the file was written leaves the file written.
    EXPECT_TRUE(fake.File(kPath));
  }
  {
    testing::FakeExecutor fake;
    // With no output the message ends at the exit status, with no trailing colon.
    fake.runner.Expect(kStart).ExitCode(3);
    EXPECT_EQ(CallVerb(fake, "storage.node", std::string(kPayload)).error,
              "systemctl start pelmor-node-storage.service: exit status 3");
  }
}

TEST(ReplicatedTest, ReadersOfTheKeptSpec) {
  testing::FakeExecutor fake;
  EXPECT_EQ(internal::replicated(fake).error().message(),
            "read /run/pelmor/node-storage.json: open /run/pelmor/node-storage.json: no such file "
            "or directory");
  EXPECT_FALSE(internal::alone(fake));
  // A missing replicated key reads as false, which alone would report as true. The false here
  // therefore shows that "{}" is refused by the checks.
  fake.AddFile(kPath, "{}");
  EXPECT_FALSE(internal::alone(fake));
  // A diskless node passes the checks with null tiers, while the diskful one in the refusal test
  // above does not.
  fake.AddFile(kPath,
               R"({"tiers":null,"resource":{"name":"r0","device":"/dev/drbd0","replicated":true,)"
               R"("config":"c","diskless":true}})");
  EXPECT_TRUE(internal::replicated(fake).value());
  EXPECT_FALSE(internal::alone(fake));
}

}  // namespace
}  // namespace pelmor::guestagent

namespace pelmor::guestagent {
namespace {

TEST(ChainStartTest, StartsTheChainsTargetAndAnswersItsFailure) {
  const std::vector<std::string> start = {"systemctl", "start", "pelmor-chain.target"};
  {
    testing::FakeExecutor fake;
    fake.runner.Expect(start);
    EXPECT_EQ(CallVerb(fake, "chain.start", "{}").error, "");
    EXPECT_TRUE(fake.runner.Verify());
  }
  // A new fake keeps the first block's satisfied expectation apart from the failing one.
  testing::FakeExecutor fake;
  fake.runner.Expect(start).ExitCode(5).Output("Unit pelmor-chain.target not found.\n");
  EXPECT_EQ(CallVerb(fake, "chain.start", "{}").error,
            "systemctl start pelmor-chain.target: exit status 5: Unit pelmor-chain.target not "
            "found.");
}

}  // namespace
}  // namespace pelmor::guestagent
