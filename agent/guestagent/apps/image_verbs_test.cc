/*
 * Drives image.ensure and image.remove with a fake executor that scripts podman's replies and
 * records the commands run. The tests check the answer and the commands together, since an empty
 * answer looks the same whether podman changed something or not. The table in
 * KeptForAStagedInstall covers the ways in which a staged install can hold on to an image.
 */
#include "agent/guestagent/apps/image_verbs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/guestagent/call_verb.h"
#include "testing/guestagent/fake_executor.h"

namespace pelmor::guestagent {
namespace {

using Answer = testing::VerbAnswer;
using Commands = std::vector<std::vector<std::string>>;

constexpr char kRef[] = "registry.local/notes@sha256:1111";
constexpr char kPayload[] =
    R"({"unit":"notes-image.service","ref":"registry.local/notes@sha256:1111"})";
// The ID that the scripted inspect gives for kRef; the tables compare against it.
constexpr char kID[] = "5e1f00aa";

// A staged manifest whose only container runs `image`.
std::string StagedManifest(std::string_view image) {
  return R"({"name":"notes","version":"2","containers":[{"name":"web","image":")" +
         std::string(image) + R"(","primary":true,"port":8080}]})";
}

TEST(ImageEnsureTest, PullsOnlyAMissingImage) {
  testing::FakeExecutor present;
  present.runner.Expect({"podman", "image", "exists", kRef});
  EXPECT_EQ(testing::CallVerb(present, "image.ensure", kPayload), Answer{});
  EXPECT_EQ(present.runner.Commands(), (Commands{{"podman", "image", "exists", kRef}}));

  testing::FakeExecutor missing;
  // Exit status 1 is how podman says that the store does not have the image.
  missing.runner.Expect({"podman", "image", "exists", kRef}).ExitCode(1);
  missing.runner.Expect({"podman", "pull", kRef});
  EXPECT_EQ(testing::CallVerb(missing, "image.ensure", kPayload), Answer{});
  // The empty answer would be the same without a pull, so the runner is asked as well.
  EXPECT_TRUE(missing.runner.Verify()) << missing.runner.Verify().error().message();

  testing::FakeExecutor failing;
  failing.runner.Expect({"podman", "image", "exists", kRef}).ExitCode(1);
  failing.runner.Expect({"podman", "pull", kRef}).ExitCode(125).Output("Error: unreachable\n");
  // The message joins verb, ref, exit status and podman's output, with the final newline trimmed.
  EXPECT_EQ(testing::CallVerb(failing, "image.ensure", kPayload).error,
            std::string("image.ensure ") + kRef + ": exit status 125: Error: unreachable");
}

TEST(ImageVerbsTest, RefsThatRunNothing) {
  struct Case {
    std::string verb;
    std::string ref;
    std::string want;
  } cases[] = {
      {"image.ensure", "", "image.ensure: need an image ref"},
      {"image.remove", "", "image.remove: need an image ref"},
      {"image.ensure", "--all", R"(image.ensure: bad image ref "--all")"},
      {"image.remove", "-a", R"(image.remove: bad image ref "-a")"},
  };
  for (const Case& c : cases) {
    // No command is scripted: a bad ref has to be refused before even the existence check runs.
    testing::FakeExecutor fake;
    EXPECT_EQ(testing::CallVerb(fake, c.verb, R"({"ref":")" + c.ref + R"("})").error, c.want);
    EXPECT_TRUE(fake.runner.Commands().empty()) << c.verb << " " << c.ref;
  }
}

TEST(ImageRemoveTest, AbsentImageRunsNoRmi) {
  testing::FakeExecutor fake;
  fake.runner.Expect({"podman", "image", "exists", kRef}).ExitCode(1);
  EXPECT_EQ(testing::CallVerb(fake, "image.remove", kPayload), Answer{});
  // The exact list shows that an absent image costs one command, with no inspect and no rmi.
  EXPECT_EQ(fake.runner.Commands(), (Commands{{"podman", "image", "exists", kRef}}));
}

TEST(ImageRemoveTest, KeptForAStagedInstall) {
  // Each row fills the two sources, the list file and a staged manifest, and says whether the
  // image must stay. The list rows mix spaces, tabs and newlines, and 5e1f00ab differs from the
  // wanted ID in its last character alone.
  struct Case {
    std::string name;
    std::string staged_images;          // the file's text; empty for no file
    std::string staged_manifest_image;  // the image of a .json.next; empty for none
    std::string other_id;               // the ID of that image when it is not kRef
    bool kept;
  } cases[] = {
      {"listed by ID", "0000 \n5e1f00aa\tffff\n", "", "", true},
      {"listed, other IDs only", "0000 5e1f00ab\n", "", "", false},
      {"empty file", "\n", "", "", false},
      {"staged manifest names the ref", "", kRef, "", true},
      {"staged manifest names the same image by another ref", "", "other@sha256:2222", kID, true},
      {"staged manifest names another image", "", "other@sha256:2222", "77777777", false},
      {"nothing staged", "", "", "", false},
  };
  // The fixed part of the inspect command; the ref follows as the sixth word, argv[5].
  const std::vector<std::string> inspect{"podman", "image", "inspect", "--format", "{{.Id}}"};
  for (const Case& c : cases) {
    testing::FakeExecutor fake;
    fake.runner.Expect({"podman", "image", "exists", kRef});
    fake.runner
        .ExpectMatching("inspect",
                        [&](const std::vector<std::string>& argv) {
                          return argv.size() == 6 &&
                                 std::equal(inspect.begin(), inspect.end(), argv.begin());
                        })
        .Reply([&](const testing::RecordedCall& call) {
          base::RunResult result;
          result.status = {};
          // kRef has its own ID and any other ref gets the row's. With other_id equal to kID, two
          // refs name one image, which must then be kept.
          result.output = call.argv[5] == kRef ? std::string(kID) + "\n" : c.other_id + "\n";
          return result;
        })
        .Times(0);
    // Times(0) does not forbid the command here: the rows with kept false do run it. Whether it
    // ran is checked at the end of the loop.
    fake.runner.Expect({"podman", "rmi", kRef}).Times(0);
    if (!c.staged_images.empty()) fake.AddFile(internal::kStagedImagesPath, c.staged_images);
    // The installed manifest is there in each row and must not count as staged, as the row with
    // nothing staged shows; only the .next file does.
    fake.AddFile("/var/lib/pelmor/.apps/notes.json", StagedManifest("old@sha256:3333"));
    if (!c.staged_manifest_image.empty()) {
      fake.AddFile("/var/lib/pelmor/.apps/notes.json.next",
                   StagedManifest(c.staged_manifest_image));
    }
    Answer answer = testing::CallVerb(fake, "image.remove", kPayload);
    EXPECT_EQ(answer, (Answer{"", c.kept ? R"({"kept":true})" : ""})) << c.name;
    bool removed = false;
    // Searches for the rmi instead of comparing the whole list, because the number of inspect runs
    // differs by row: none when nothing is staged, two when another ref has to be looked up.
    for (const auto& argv : fake.runner.Commands())
      removed |= argv == Commands{{"podman", "rmi", kRef}}[0];
    EXPECT_EQ(removed, !c.kept) << c.name;
  }
}

// Nothing is staged here, so the existence check is followed directly by rmi and no inspect needs
// a script.
TEST(ImageRemoveTest, RmiFailureCarriesItsOutput) {
  testing::FakeExecutor fake;
  fake.runner.Expect({"podman", "image", "exists", kRef});
  fake.runner.Expect({"podman", "rmi", kRef}).ExitCode(2).Output("Error: image is in use\n");
  EXPECT_EQ(testing::CallVerb(fake, "image.remove", kPayload).error,
            std::string("image.remove ") + kRef + ": exit status 2: Error: image is in use");
}

}  // namespace
}  // namespace pelmor::guestagent
