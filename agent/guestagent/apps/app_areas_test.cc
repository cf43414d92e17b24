/*
 * Runs the emptying of a cache area, and the rule that triggers it at a container's start, against
 * a fake executor instead of a real btrfs volume. Each test scripts the commands it expects with
 * their output or exit code, and adds the files the code is to read. The tests of clearCache hand
 * it a checked runner built on the same fake, while cacheAtStart takes none and builds on the
 * executor alone. Verify then tells whether the scripted commands were met.
 */
#include "agent/guestagent/apps/app_areas.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "shared/manifest/manifest.h"
#include "testing/guestagent/fake_executor.h"

namespace pelmor::guestagent::internal {
namespace {

using ::testing::ElementsAre;

// The columns that come back are group, referenced bytes, exclusive bytes, limit on referenced
// bytes and parent; --raw keeps the sizes as plain byte counts, so they can be compared as
// numbers.
const std::vector<std::string> kShow = {"btrfs", "qgroup", "show",
                                        "-pr",   "--raw",  "/var/lib/pelmor"};
// Asked twice during a successful emptying: once to see whether there is an area to replace, and
// again by the making of the new one, after the delete.
const std::vector<std::string> kShowCache = {"btrfs", "subvolume", "show",
                                             "/var/lib/pelmor/cache/abc"};
// The app's group is already there and already under its parent, so making an area needs only the
// read of the tree and the create, with no command to make or assign a group.
constexpr char kPlaced[] =
    "1/1900390301583 0 0 none 2/1099511627776 x\n2/1099511627776 0 0 none - y\n";

// A manifest of `containers` containers, the first mounting `tier`.
std::string ManifestText(int containers, std::string_view tier) {
  manifest::Manifest m;
  m.name = "abc";
  m.version = "1";
  for (int i = 0; i < containers; ++i) {
    manifest::Container c;
    c.name = fmt::format("c{}", i);
    c.image = "registry.local/abc@sha256:" + std::string(64, 'a');
    // Only the first container mounts the tier, so with two containers the cache is still in use
    // and the container count alone decides the case.
    if (i == 0) c.mounts = {{std::string(tier), "d", "/d"}};
    c.primary = i == 0;
    if (c.primary) {
      c.port = 8080;
      c.health_path = "/";
    }
    m.containers.push_back(c);
  }
  return *base::EncodeJson(m);
}

// The exact command list matters here: a failed show must end the call with success, before a
// delete or a create is tried.
TEST(ClearCacheTest, NoCacheAreaIsNothingToDo) {
  testing::FakeExecutor fake;
  fake.runner.Expect(kShowCache).ExitCode(1);
  RunCheckedFunc run = MakeRunChecked(base::Context::Background(), fake);
  EXPECT_TRUE(clearCache(base::Context::Background(), fake, run, "abc"));
  EXPECT_THAT(fake.runner.Commands(), ElementsAre(kShowCache));
}

// The area holds a folder, a plain file and a hidden folder. The names have to be read before the
// delete, since nothing is left to list afterwards.
TEST(ClearCacheTest, ANewAreaInTheSameGroupWithTheTopLevelNamesAsFolders) {
  testing::FakeExecutor fake;
  fake.AddFile("/var/lib/pelmor/cache/abc/thumbs/1.jpg", "x");
  fake.AddFile("/var/lib/pelmor/cache/abc/index.db", "x");
  fake.AddDir("/var/lib/pelmor/cache/abc/.tmp");
  fake.runner.Expect(kShowCache).Output("cache/abc\n\tName: abc\n");
  fake.runner.Expect({"btrfs", "subvolume", "delete", "/var/lib/pelmor/cache/abc"});
  // The same command now fails because the area was deleted; if it still succeeded, makeArea would
  // take the area as present and skip the create.
  fake.runner.Expect(kShowCache).ExitCode(1);
  fake.runner.Expect({"mkdir", "-p", "/var/lib/pelmor/cache"});
  fake.runner.Expect(kShow).Output(kPlaced);
  // The -i option puts the new subvolume into the group at creation, so no byte is written to it
  // uncharged.
  fake.runner.Expect(
      {"btrfs", "subvolume", "create", "-i", "1/1900390301583", "/var/lib/pelmor/cache/abc"});
  // index.db was a file and comes back as a folder, because only names are kept, not kinds. The
  // names come in sorted order, and .tmp gets no mkdir.
  fake.runner.Expect({"mkdir", "-p", "/var/lib/pelmor/cache/abc/index.db"});
  fake.runner.Expect({"mkdir", "-p", "/var/lib/pelmor/cache/abc/thumbs"});
  RunCheckedFunc run = MakeRunChecked(base::Context::Background(), fake);
  auto cleared = clearCache(base::Context::Background(), fake, run, "abc");
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_TRUE(fake.runner.Verify()) << fake.runner.Verify().error().message();
}

// The bound is strict: with a limit of 1000, a tenth is 100, so 901 used leaves 99 and empties the
// cache, while 900 leaves exactly 100 and does not. With 1200 used the remainder is below zero and
// must count as short rather than wrap to a huge number.
TEST(CacheAtStartTest, EmptiesTheCacheOnlyWhenTheDataGroupRunsShort) {
  struct Case {
    std::string label;
    int containers;
    std::string tier;
    std::string group_line;  // "" for no data group
    bool emptied;
  } cases[] = {
      {"headroom 99 of 1000", 1, "cache", "1/1900390301583 901 901 1000 2/1099511627776", true},
      {"headroom 100 of 1000", 1, "cache", "1/1900390301583 900 900 1000 2/1099511627776", false},
      {"over the limit", 1, "cache", "1/1900390301583 1200 1200 1000 -", true},
      {"no limit", 1, "cache", "1/1900390301583 999999 999999 none 2/1099511627776", false},
      {"no data group", 1, "cache", "", false},
      {"two containers", 2, "cache", "1/1900390301583 1000 1000 1000 -", false},
      {"no cache tier", 1, "data", "1/1900390301583 1000 1000 1000 -", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::FakeExecutor fake;
    fake.AddFile("/var/lib/pelmor/.apps/abc.json", ManifestText(c.containers, c.tier));
    // The manifest is judged first: with two containers or without the cache tier the quota tree
    // is not read at all, however full the group is.
    const bool reads_tree = c.containers == 1 && c.tier == "cache";
    if (reads_tree) fake.runner.Expect(kShow).Output(c.group_line + "\n");
    if (c.emptied) {
      // No cache area on the volume yet: the emptying finds nothing to do.
      fake.runner.Expect(kShowCache).ExitCode(1);
    }
    auto note = cacheAtStart(base::Context::Background(), fake, "abc");
    ASSERT_TRUE(note) << note.error().message();
    // The note is the same when there was no cache area to remove, since clearCache counts that as
    // success.
    EXPECT_EQ(*note, c.emptied ? "its space is short: emptied its cache" : "");
    EXPECT_TRUE(fake.runner.Verify()) << fake.runner.Verify().error().message();
  }
}

// Three failures in the order the call can meet them from the inside out: no manifest, a delete
// that fails, and a name refused as unsafe.
TEST(CacheAtStartTest, FailuresAreWorded) {
  {
    testing::FakeExecutor fake;
    auto note = cacheAtStart(base::Context::Background(), fake, "abc");
    ASSERT_FALSE(note);
    EXPECT_EQ(note.error().message(),
              "read the running manifest: open /var/lib/pelmor/.apps/abc.json: no such file or "
              "directory");
  }
  {
    // Its own runner keeps the output part even when the command printed nothing.
    testing::FakeExecutor fake;
    fake.AddFile("/var/lib/pelmor/.apps/abc.json", ManifestText(1, "cache"));
    fake.AddDir("/var/lib/pelmor/cache/abc");
    fake.runner.Expect(kShow).Output("1/1900390301583 1000 1000 1000 -\n");
    // The output must not be empty, since areaExists wants both a zero exit code and some text
    // before it believes in the subvolume.
    fake.runner.Expect(kShowCache).Output("cache/abc\n");
    fake.runner.Expect({"btrfs", "subvolume", "delete", "/var/lib/pelmor/cache/abc"}).ExitCode(1);
    auto note = cacheAtStart(base::Context::Background(), fake, "abc");
    ASSERT_FALSE(note);
    EXPECT_EQ(note.error().message(),
              "btrfs subvolume delete /var/lib/pelmor/cache/abc: exit status 1: ");
  }
  testing::FakeExecutor fake;
  auto note = cacheAtStart(base::Context::Background(), fake, "../abc");
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().message(), R"(app: unsafe unit filename "../abc")");
}

}  // namespace
}  // namespace pelmor::guestagent::internal
