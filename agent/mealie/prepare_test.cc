/*
 * Runs Prepare on a temporary directory through an executor that logs what it is asked to do and
 * can be told to fail a chosen command or write. Scratch ties the directory, the folders and the
 * executor together, and each case makes a fresh one so that no files or failures carry over. The
 * tests cover the skipped app, the order and rights of what is written, the life of the secret and
 * the error texts.
 */
#include "agent/mealie/prepare.h"

#include <sys/stat.h>

#include "base/read_file.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/apps/scratch_executor.h"
#include "testing/temp_dir.h"

namespace pelmor::mealie {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Kept in sorted order, because Prepare installs from a std::map and the write order is compared
// with this list.
const char* const kNames[] = {"ALLOW_PASSWORD_LOGIN", "BASE_URL", "REVERSE_PROXY_AUTH_ENABLED",
                              "REVERSE_PROXY_AUTH_SECRET", "REVERSE_PROXY_AUTH_SIGNUP_ENABLED"};

manifest::Manifest mealie() {
  manifest::Manifest m;
  m.name = "mealie";
  return m;
}

// dir must stay declared before folders: members are initialised in order of declaration, and
// folders takes its paths from dir.
struct Scratch {
  pelmor::testing::TempDir dir;
  apps::AdapterFolders folders{dir.Path("run"), dir.Path("state")};
  pelmor::testing::ScratchExecutor ex;

  std::string settings() const { return SettingsDir(folders); }
  std::string Setting(const std::string& name) const {
    // The marker keeps a missing file apart from an empty one in a failed comparison.
    return base::ReadFile(settings() + "/" + name).value_or("<missing>");
  }
  base::Status Prepare() {
    // The qualified name is needed because plain Prepare would find this member. Before "::" only
    // namespaces and types are looked up, so the function mealie() does not get in the way.
    return mealie::Prepare(base::Context::Background(), ex, mealie(), folders);
  }
};

struct stat statOf(const std::string& path) {
  struct stat st {};
  // A fatal assertion works only in functions that return void, so this one is not fatal, and
  // after a failure the caller gets a zeroed struct.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(MealiePrepareTest, OtherAppsAreLeftAlone) {
  Scratch s;
  manifest::Manifest other = mealie();
  other.name = "files";
  ASSERT_TRUE(mealie::Prepare(base::Context::Background(), s.ex, other, s.folders));
  // An empty log shows that not even the mkdir was run.
  EXPECT_THAT(s.ex.Log(), IsEmpty());
}

TEST(MealiePrepareTest, WritesFiveSettingsInOrderAsMealiesOwnUnreadableToOthers) {
  Scratch s;
  ASSERT_TRUE(s.Prepare());
  const std::vector<std::string> log = s.ex.Log();
  std::vector<std::string> written;
  for (const std::string& line : log) {
    // "write " is six characters long, so substr(6) leaves the bare path.
    if (line.starts_with("write ")) written.push_back(line.substr(6));
  }
  std::vector<std::string> want;
  // Each file is first written under a ".new" name and then moved into place, so the log shows the
  // temporary names.
  for (const char* name : kNames) want.push_back(s.settings() + "/" + name + ".new");
  EXPECT_EQ(written, want);
  // The folder is Mealie's and closed before the first setting goes in.
  EXPECT_THAT(std::vector(log.begin(), log.begin() + 3),
              ElementsAre("mkdir -p " + s.settings(), "chown 911:911 " + s.settings(),
                          "chmod 0500 " + s.settings()));

  struct stat folder = statOf(s.settings());
  // The mask drops the file type and keeps the permission bits along with setuid, setgid and
  // sticky, so a stray special bit would fail the test too.
  EXPECT_EQ(folder.st_mode & 07777, 0500u);
  EXPECT_EQ(folder.st_uid, 911u);
  for (const char* name : kNames) {
    struct stat st = statOf(s.settings() + "/" + name);
    EXPECT_EQ(st.st_mode & 07777, 0400u) << name;
    EXPECT_EQ(st.st_uid, 911u) << name;
    EXPECT_EQ(st.st_gid, 911u) << name;
  }
  EXPECT_EQ(s.Setting("ALLOW_PASSWORD_LOGIN"), "false");
  EXPECT_EQ(s.Setting("BASE_URL"), "http://pelmor-mealie.local");
  EXPECT_EQ(s.Setting("REVERSE_PROXY_AUTH_ENABLED"), "true");
  EXPECT_EQ(s.Setting("REVERSE_PROXY_AUTH_SIGNUP_ENABLED"), "true");
  EXPECT_THAT(s.Setting(kSecretSetting), MatchesRegex("[0-9a-f]{64}"));
}

// The cases sit around the length of 64: padded and exact values are kept, while 63, 65, empty and
// missing ones are replaced.
TEST(MealiePrepareTest, KeepsASixtyFourCharacterSecretAndReplacesAnyOther) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> kept;  // nullopt: a fresh secret
  };
  // Not hexadecimal on purpose: it is kept all the same, which shows that length alone decides.
  const std::string odd(64, '*');
  for (const Case& c :
       {Case{" \t" + odd + "\n", odd}, Case{odd, odd}, Case{std::string(63, 'a'), std::nullopt},
        Case{std::string(65, 'a'), std::nullopt}, Case{"", std::nullopt},
        Case{std::nullopt, std::nullopt}}) {
    Scratch s;
    if (c.stored) s.dir.WriteFile("run/mealie/settings/REVERSE_PROXY_AUTH_SECRET", *c.stored);
    ASSERT_TRUE(s.Prepare());
    const std::string secret = s.Setting(kSecretSetting);
    if (c.kept) {
      EXPECT_EQ(secret, *c.kept);
    } else {
      EXPECT_THAT(secret, MatchesRegex("[0-9a-f]{64}"));
    }
    // A second converge keeps it and rewrites the same five files.
    std::vector<std::string> first;
    // Both snapshots come from the same Scratch, so a secret minted by the first run has to
    // survive the second.
    for (const char* name : kNames) first.push_back(s.Setting(name));
    ASSERT_TRUE(s.Prepare());
    std::vector<std::string> second;
    for (const char* name : kNames) second.push_back(s.Setting(name));
    EXPECT_EQ(first, second);
  }
}

TEST(MealiePrepareTest, FailuresNameTheirStep) {
  struct Case {
    std::string fail_command;
    std::string fail_write;
    std::string want;  // <s> for the settings folder
  };
  // Each case breaks one step. The mkdir text lacks the command's output because Prepare wraps
  // only the exit status there, while chown and chmod go through CommandError. The mv case names
  // ALLOW_PASSWORD_LOGIN because the first move is the one that fails.
  for (const Case& c : {
           Case{"mkdir", "", "mealie: <s>: exit status 1"},
           Case{"chown", "", "mealie: chown <s>: exit status 1: refused"},
           Case{"chmod", "", "mealie: chmod <s>: exit status 1: refused"},
           Case{"mv", "", "mealie: mv <s>/ALLOW_PASSWORD_LOGIN: exit status 1: refused"},
           Case{"", "BASE_URL.new",
                "mealie: write <s>/BASE_URL.new: open <s>/BASE_URL.new: permission denied"},
       }) {
    Scratch s;
    if (!c.fail_command.empty()) s.ex.FailCommand(c.fail_command);
    if (!c.fail_write.empty()) s.ex.FailWrite(s.settings() + "/" + c.fail_write);
    base::Status prepared = s.Prepare();
    ASSERT_FALSE(prepared) << c.want;
    std::string want = c.want;
    // Replaces every marker, as the write case holds two. The loop ends because the folder's path
    // does not itself contain the marker.
    for (size_t at; (at = want.find("<s>")) != std::string::npos;)
      want.replace(at, 3, s.settings());
    EXPECT_EQ(prepared.error().message(), want);
  }
}

}  // namespace
}  // namespace pelmor::mealie
