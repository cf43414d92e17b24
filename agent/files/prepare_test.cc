/*
 * Runs the preparation in a scratch folder and checks what it leaves on disk: contents, modes, key
 * reuse, error texts, and what can be seen while it works. Scratch ties together a temporary
 * folder, the folder settings passed to Prepare and an executor that can be told to fail a command
 * or a write. Tests call its Prepare and read the results back from the app folder. The expected
 * configuration is derived from the embedded template, so few template edits need a change here.
 */
#include "agent/files/prepare.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/read_file.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/apps/scratch_executor.h"
#include "testing/temp_dir.h"

namespace pelmor::files {
namespace {

using ::testing::IsEmpty;
using ::testing::MatchesRegex;

manifest::Manifest filesApp() {
  manifest::Manifest m;
  m.name = "files";
  return m;
}

// folders takes its paths from dir, and members initialize in the order they are declared, so dir
// must stay first.
struct Scratch {
  pelmor::testing::TempDir dir;
  apps::AdapterFolders folders{dir.Path("run"), dir.Path("state")};
  pelmor::testing::ScratchExecutor ex;

  std::string Path(const std::string& name) const { return AppDir(folders) + "/" + name; }
  std::string Read(const std::string& name) const {
    // An unreadable file reads as a marker, so a comparison fails showing `<missing>` instead of
    // an empty text.
    return base::ReadFile(Path(name)).value_or("<missing>");
  }
  base::Status Prepare() {
    return files::Prepare(base::Context::Background(), ex, filesApp(), folders);
  }
};

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a folder wanted at
// 0700 also fails on a stray sticky bit. A failed stat is recorded and gives mode 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Fills the template without renderConf, so the two check each other. The placeholder is measured
// as a string_view because sizeof would count the closing NUL: 9 instead of 8.
std::string withSecret(std::string_view secret) {
  std::string text(internal::embedded("config.yaml"));
  text.replace(text.find(kSecretPlaceholder), std::string_view(kSecretPlaceholder).size(), secret);
  return text;
}

TEST(FilesPrepareTest, OtherAppsAreLeftAlone) {
  Scratch s;
  manifest::Manifest other = filesApp();
  other.name = "mealie";
  ASSERT_TRUE(files::Prepare(base::Context::Background(), s.ex, other, s.folders));
  // Success alone would not show that the app was skipped; the empty log does.
  EXPECT_THAT(s.ex.Log(), IsEmpty());
}

TEST(FilesPrepareTest, InstallsTheConfigurationIconAndSheetWithTheirModes) {
  Scratch s;
  ASSERT_TRUE(s.Prepare());
  EXPECT_EQ(modeOf(AppDir(s.folders)), 0700u);
  EXPECT_EQ(modeOf(s.folders.run + "/files-view"), 0755u);
  struct Want {
    std::string name;
    mode_t mode;
  };
  for (const Want& w : {Want{"gate.key", 0600}, Want{"config.yaml", 0600},
                        Want{"favicon.png", 0644}, Want{"pelmor.css", 0644}}) {
    EXPECT_EQ(modeOf(s.Path(w.name)), w.mode) << w.name;
    // Each file is written as NAME.new and then moved into place, so nothing under that name may
    // remain after a success.
    EXPECT_NE(::access(s.Path(w.name + ".new").c_str(), F_OK), 0) << w.name;
  }
  const std::string key = s.Read("gate.key");
  EXPECT_THAT(key, MatchesRegex("[0-9a-f]{64}"));
  // The secret stands in double quotes where the placeholder stood, and nowhere else.
  const std::string conf = s.Read("config.yaml");
  EXPECT_EQ(conf, withSecret(key));
  EXPECT_NE(conf.find("      secret: \"" + key + "\"\n"), std::string::npos);
  // The first and the last match are the same one, so the key occurs exactly once.
  EXPECT_EQ(conf.find(key), conf.rfind(key));

  const std::string icon = s.Read("favicon.png");
  // The sizes here and below pin the embedded files; replacing the icon or the sheet means
  // updating them.
  ASSERT_EQ(icon.size(), 9562u);
  EXPECT_EQ(icon.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // A PNG stores its width and height as big-endian 32-bit numbers from offset 16. The length is
  // given because the literal starts with a NUL, where a plain C string would end.
  EXPECT_EQ(icon.substr(16, 8), std::string("\0\0\0\x60\0\0\0\x60", 8));  // 96 x 96
  const std::string sheet = s.Read("pelmor.css");
  EXPECT_EQ(sheet.size(), 301u);
  EXPECT_NE(sheet.find(".inner-card:has(> .logout-button)"), std::string::npos);
}

TEST(FilesPrepareTest, KeepsItsKeyAcrossRunsAndReplacesOneOfAnotherLength) {
  Scratch s;
  ASSERT_TRUE(s.Prepare());
  const std::string key = s.Read("gate.key");
  const std::string conf = s.Read("config.yaml");
  ASSERT_TRUE(s.Prepare());
  EXPECT_EQ(s.Read("gate.key"), key);
  EXPECT_EQ(s.Read("config.yaml"), conf);

  // A 64-character key with white space is kept as it reads trimmed, its file left alone.
  const std::string spaced = "\n" + std::string(64, 'K') + " \n";
  // run is a folder under dir, so this is the same file as Path("gate.key"). Its 67 characters
  // trim to 64, and since K is no hex digit, only the trimmed length can have decided that the key
  // is kept.
  s.dir.WriteFile("run/files/gate.key", spaced);
  ASSERT_TRUE(s.Prepare());
  EXPECT_EQ(s.Read("gate.key"), spaced);
  EXPECT_EQ(s.Read("config.yaml"), withSecret(std::string(64, 'K')));

  // One character short, one too long, and empty. The letters are valid hex, so the length is all
  // that is wrong with the first two.
  for (std::string stored : {std::string(63, 'a'), std::string(65, 'a'), std::string()}) {
    s.dir.WriteFile("run/files/gate.key", stored);
    ASSERT_TRUE(s.Prepare());
    const std::string fresh = s.Read("gate.key");
    EXPECT_THAT(fresh, MatchesRegex("[0-9a-f]{64}")) << stored;
    EXPECT_EQ(s.Read("config.yaml"), withSecret(fresh));
    EXPECT_EQ(modeOf(s.Path("gate.key")), 0600u);
  }
  // A missing key is handled like an unusable one: a new one is made and the configuration follows
  // it.
  ASSERT_EQ(::unlink(s.Path("gate.key").c_str()), 0);
  ASSERT_TRUE(s.Prepare());
  EXPECT_EQ(s.Read("config.yaml"), withSecret(s.Read("gate.key")));
}

TEST(FilesPrepareTest, RefusesATemplateWithoutExactlyOnePlaceholder) {
  // No placeholder, then two: both sides of the single one that is accepted below.
  for (std::string_view source : {"a: 1\n", "a: \"@SECRET@\"\nb: \"@SECRET@\"\n"}) {
    EXPECT_EQ(internal::renderConf(source, "k").error().message(),
              "files: the config template must carry @SECRET@ exactly once");
  }
  EXPECT_EQ(internal::renderConf("a: \"@SECRET@\"\n", "k").value(), "a: \"k\"\n");
}

// Polls the app folder while preparations run: no file holding the key, final or on its way,
// may ever be readable by anyone but root, nor the folder enterable.
TEST(FilesPrepareTest, TheKeyIsNeverReadableByOthersWhilePreparing) {
  Scratch s;
  std::atomic<bool> done = false;
  std::atomic<int> looks = 0;
  std::vector<std::string> exposed;
  std::jthread watcher([&] {
    const std::string dir = AppDir(s.folders);
    while (!done) {
      DIR* d = ::opendir(dir.c_str());
      // Before the first mkdir there is no folder to list; that attempt doesn't count as a look.
      if (d == nullptr) continue;
      struct stat folder {};
      const bool closed = ::stat(dir.c_str(), &folder) == 0 && (folder.st_mode & 077) == 0;
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // Matching part of the name also catches the files on their way, such as gate.key.new.
        if (name.find("gate.key") == std::string::npos &&
            name.find("config.yaml") == std::string::npos) {
          continue;
        }
        struct stat st {};
        if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;  // renamed meanwhile
        // A 0600 file still counts as exposed if the folder was open to group or others when this
        // listing began.
        if ((st.st_mode & 077) != 0 || !closed) exposed.push_back(name);
      }
      ::closedir(d);
      ++looks;
    }
  });
  for (int i = 0; i < 20; ++i) {
    ::unlink(s.Path("gate.key").c_str());  // a fresh key each time
    ASSERT_TRUE(s.Prepare());
  }
  done = true;
  // exposed is a plain vector that the watcher writes, so it may be read only after the join.
  watcher.join();
  EXPECT_THAT(exposed, IsEmpty());
  // An empty list proves nothing if the watcher hardly ran; this asks for more listings than there
  // were preparations.
  EXPECT_GT(looks.load(), 20);
}

TEST(FilesPrepareTest, FailuresNameTheirStep) {
  struct Case {
    std::string fail_command;
    std::string fail_write;
    std::string want;  // <a> for the app folder
  };
  for (const Case& c : {
           Case{"mkdir", "", "files: <a>: exit status 1"},
           Case{"chmod", "", "files: <a> permissions: exit status 1: refused"},
           Case{"mv", "", "files: install <a>/gate.key: exit status 1: refused"},
           Case{"", "gate.key.new",
                "files: write <a>/gate.key.new: open <a>/gate.key.new: permission denied"},
           Case{"", "pelmor.css.new",
                "files: write <a>/pelmor.css.new: open <a>/pelmor.css.new: permission denied"},
       }) {
    // A new Scratch for each case keeps an injected failure from reaching the next one.
    Scratch s;
    if (!c.fail_command.empty()) s.ex.FailCommand(c.fail_command);
    if (!c.fail_write.empty()) s.ex.FailWrite(s.Path(c.fail_write));
    base::Status prepared = s.Prepare();
    ASSERT_FALSE(prepared) << c.want;
    std::string want = c.want;
    // Write errors carry the path twice, so the marker is replaced until none is left.
    for (size_t at; (at = want.find("<a>")) != std::string::npos;) {
      want.replace(at, 3, AppDir(s.folders));
    }
    EXPECT_EQ(prepared.error().message(), want);
  }
}

}  // namespace
}  // namespace pelmor::files
