/*
 * Drives StorageNode and the two readers against an in-memory file map and a scripted command
 * runner, so no disk or systemctl is touched. The tests follow one payload through its three
 * outcomes: refused before the write, failed at the write, or failed at the unit start. Where a
 * step fails, they also check that later steps did not run. The readers are then tried on a
 * missing file and on hand-written specifications.
 */
#include "agent/guestagent/storage_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "shared/nodestorage/spec.h"
#include "testing/scripted_runner.h"

namespace pelmor::guestagent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Setting write_error makes each write fail before the map changes; otherwise a write replaces the
// whole entry, as a real file would be replaced.
class MemoryFiles : public SpecFiles {
 public:
  std::map<std::string, std::string> files;
  std::optional<base::Error> write_error;

  base::Result<std::string> ReadFile(const std::string& path) override {
    auto it = files.find(path);
    // The errno form matters: it yields the "open <path>: no such file or directory" text that
    // ReplicatedTest expects behind the "read" prefix.
    if (it == files.end()) return base::Fail(base::Error::FromErrno(ENOENT, "open", path));
    return it->second;
  }
  base::Status WriteFile(const std::string& path, std::string_view data) override {
    if (write_error) return base::Fail(*write_error);
    files[path] = std::string(data);
    return {};
  }
};

// Spelled out instead of taken from kSpecPath, so that moving the constant makes the lookups here
// fail.
constexpr const char* kPath = "/run/pelmor/node-storage.json";
const std::vector<std::string> kStart = {"systemctl", "start", "pelmor-node-storage.service"};

// A compact payload in another key order than the file's.
constexpr std::string_view kPayload =
    R"({"resource":{"freshInit":true,"config":"resource r0 {}\n","maxPeers":4,)"
    R"("device":"/dev/mapper/pelmorvol-data","name":"r0"},"tiers":[{"mode":"auto",)"
    R"("metaLV":"metadata","lv":"data","vg":"pelmorvol","device":"/dev/vdb","name":"data"}]})";

TEST(StorageNodeTest, KeepsTheSpecInItsOwnFormAndRunsTheBuild) {
  MemoryFiles files;
  testing::ScriptedRunner run;
  run.Expect(kStart);
  base::Context ctx = base::Context::Background();
  ASSERT_TRUE(StorageNode(ctx, files, run, kPayload));
  EXPECT_EQ(files.files.at(kPath),
            nodestorage::Marshal(nodestorage::Parse(kPayload).value()).value());
  // The payload is compact and starts with "resource", so these 15 characters, with "tiers" first
  // and indented, can only come from the marshalled form and not from a copy of the input.
  EXPECT_EQ(files.files.at(kPath).substr(0, 15), "{\n  \"tiers\": [\n");
  EXPECT_TRUE(run.Verify());
  // The payload has no "replicated" key, which reads as false, hence alone is true.
  EXPECT_TRUE(internal::alone(files));
  EXPECT_EQ(internal::replicated(files).value(), false);
}

TEST(StorageNodeTest, ARefusedSpecLeavesTheFileAndStartsNothing) {
  MemoryFiles files;
  // Old content is planted so that a write by either refused call would show.
  files.files[kPath] = "old";
  testing::ScriptedRunner run;
  base::Context ctx = base::Context::Background();
  EXPECT_EQ(
      StorageNode(ctx, files, run, R"({"resource":{"name":"r0"},"junk":1})").error().message(),
      "node storage: json: unknown field \"junk\"");
  // The first payload fails on an unknown field; this one has known fields only and is refused for
  // its meaning, a diskful node without tiers.
  EXPECT_EQ(StorageNode(ctx, files, run, R"({"resource":{"name":"r0","device":"/dev/drbd0"}})")
                .error()
                .message(),
            "node storage: a diskful node with no tiers has nothing for r0 to attach");
  EXPECT_EQ(files.files.at(kPath), "old");
  EXPECT_THAT(run.Commands(), IsEmpty());
}

TEST(StorageNodeTest, AnswersTheWriteAndTheBuildFailures) {
  base::Context ctx = base::Context::Background();
  {
    MemoryFiles files;
    files.write_error = base::Error("open /run/pelmor/node-storage.json: read-only file system");
    testing::ScriptedRunner run;
    EXPECT_EQ(StorageNode(ctx, files, run, kPayload).error().message(),
              "open /run/pelmor/node-storage.json: read-only file system");
    EXPECT_THAT(run.Commands(), IsEmpty());
  }
  {
    MemoryFiles files;
    testing::ScriptedRunner run;
    // The expected message joins the command, the exit status and the output with its final
    // newline trimmed. The next block has no output, so its message ends at the status.
    run.Expect(kStart).ExitCode(1).Output("Job for pelmor-node-storage.service failed.\n");
    EXPECT_EQ(StorageNode(ctx, files, run, kPayload).error().message(),
              "systemctl start pelmor-node-storage.service: exit status 1: Job for "
              "pelmor-node-storage.service failed.");
  }
  {
    MemoryFiles files;
    testing::ScriptedRunner run;
    run.Expect(kStart).ExitCode(3);
    EXPECT_EQ(StorageNode(ctx, files, run, kPayload).error().message(),
              "systemctl start pelmor-node-storage.service: exit status 3");
  }
}

TEST(ReplicatedTest, ReadersOfTheKeptSpec) {
  MemoryFiles files;
  EXPECT_EQ(internal::replicated(files).error().message(),
            "read /run/pelmor/node-storage.json: open /run/pelmor/node-storage.json: no such file "
            "or directory");
  EXPECT_FALSE(internal::alone(files));
  files.files[kPath] = "{}";
  EXPECT_FALSE(internal::alone(files));
  // Null tiers pass here because the node is diskless. The answer of alone now comes from the
  // replicated value, not from an error.
  files.files[kPath] =
      R"({"tiers":null,"resource":{"name":"r0","device":"/dev/drbd0","replicated":true,)"
      R"("config":"c","diskless":true}})";
  EXPECT_TRUE(internal::replicated(files).value());
  EXPECT_FALSE(internal::alone(files));
}

}  // namespace
}  // namespace pelmor::guestagent
