/*
 * Checks the rendered unit texts against stored copies, then drives `WriteUnits`, `MaskRendered`
 * and `UnmaskRendered` against a fake executor that keeps files in memory and records commands.
 * The fixture supplies a tool folder with bash in it, without which `WriteUnits` refuses to start.
 * The last test leaves the fake behind: it lays out a temporary folder and lets the real
 * systemd-analyze judge the units.
 */
#include "agent/guestagent/units/units.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "testing/guestagent/fake_executor.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::guestagent {
namespace {

using internal::units;

const base::Context kCtx = base::Context::Background();

// A missing file reads as an empty string, so a unit without a stored copy fails the comparison
// instead of passing unseen.
std::string Golden(const std::string& name) {
  std::ifstream in(std::string(PELMOR_GUESTAGENT_TESTDATA) + "/units/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(UnitsTest, TextsByteForByte) {
  const auto texts = units(UnitPaths{});
  // The loop visits only what was rendered, so this count is what catches a unit that was dropped.
  ASSERT_EQ(texts.size(), 10u);
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    EXPECT_EQ(text, Golden(name));
  }
}

TEST(UnitsTest, HoldLengthComesFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string sleep;
  };
  // The newline closes each expected value, so "sleep 45" cannot match a longer number such as
  // 450. The tool path in the expectation also needs PELMOR_TOOLS_BIN to be unset while the test
  // runs.
  for (const Case& c :
       {Case{"45", "sleep 45\n"}, Case{nullptr, "sleep 300\n"}, Case{"", "sleep 300\n"}}) {
    if (c.value) {
      ::setenv("PELMOR_PROMOTION_HOLD_SECS", c.value, 1);
    } else {
      ::unsetenv("PELMOR_PROMOTION_HOLD_SECS");
    }
    const std::string hold = units(UnitPaths::FromEnvironment())["pelmor-promotion-hold.service"];
    EXPECT_NE(hold.find("ExecStart=/etc/pelmor/tools/bin/" + c.sleep), std::string::npos)
        << (c.value ? c.value : "unset");
  }
  ::unsetenv("PELMOR_PROMOTION_HOLD_SECS");
}

TEST(UnitsTest, ScriptsAreTheFourteenFiles) {
  const auto scripts = internal::embeddedScripts();
  ASSERT_EQ(scripts.size(), 14u);
  for (const base::EmbeddedFile& script : scripts) {
    SCOPED_TRACE(std::string(script.name));
    // The one embedded file that is not a script, and it ships empty. The others name bash by its
    // default path in their first line, which `writeScripts` copies unchanged whatever `tools_bin`
    // says.
    if (script.name == "pelmor-vip-dhcpcd.conf") {
      EXPECT_TRUE(script.data.empty());
    } else {
      EXPECT_TRUE(script.data.starts_with("#!/etc/pelmor/tools/bin/bash\n"));
    }
  }
}

class WriteUnitsTest : public ::testing::Test {
 protected:
  // `Times(0)` has to mean "no fixed number" in this fake, unlike in gMock: the tests below run
  // both commands, one of them three times over.
  void SetUp() override {
    fake.AddFile("/etc/pelmor/tools/bin/bash", "", 0755);
    fake.runner.ExpectPrefix({"chmod", "0755"}).Times(0);
    fake.runner.Expect({"systemctl", "daemon-reload"}).Times(0);
  }

  testing::FakeExecutor fake;
  UnitPaths paths;
};

TEST_F(WriteUnitsTest, WritesScriptsAndUnitsSweepsAndReloads) {
  struct Entry {
    std::string name;
    bool kept;
  };
  // Each row that is kept fails a different test in the sweep: the extension for the .txt and
  // .socket files, the prefix for app-x.service, and being rendered for pelmor-vip.service.
  const std::vector<Entry> present{
      {"pelmor-old.service", false}, {"pelmor-gone.timer", false}, {"pelmor-x.target", false},
      {"pelmor-notes.txt", true},    {"app-x.service", true},      {"pelmor-y.socket", true},
      {"pelmor-vip.service", true},  // rendered: rewritten, not removed
  };
  for (const Entry& e : present) fake.AddFile("/run/systemd/system/" + e.name, "old");

  ASSERT_TRUE(WriteUnits(kCtx, fake, paths));

  for (const Entry& e : present) {
    EXPECT_EQ(fake.File("/run/systemd/system/" + e.name).has_value(), e.kept) << e.name;
  }
  // Also shows that the "old" text of pelmor-vip.service was replaced, which the presence check
  // above cannot tell.
  for (const auto& [name, text] : units(paths)) {
    EXPECT_EQ(fake.File("/run/systemd/system/" + name), text) << name;
  }
  const auto commands = fake.runner.Commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].size(), 2u + 14u);  // chmod 0755 and every script, at once
  // The two words before it are chmod and the mode, so this is the first script in embedded order.
  EXPECT_EQ(commands[0][2], "/run/pelmor/scripts/pelmor-hold-confirm");
  EXPECT_EQ(commands[1], (std::vector<std::string>{"systemctl", "daemon-reload"}));
  for (const base::EmbeddedFile& script : internal::embeddedScripts()) {
    EXPECT_EQ(fake.File("/run/pelmor/scripts/" + std::string(script.name)), script.data);
  }
}

// A file that holds its text already is left alone (a running script is never rewritten under
// it); one that differs is written; the scripts' modes are set all the same.
TEST_F(WriteUnitsTest, WritesOnlyWhatDiffers) {
  ASSERT_TRUE(WriteUnits(kCtx, fake, paths));
  std::vector<std::string> written;
  for (const auto& [name, text] : units(paths)) written.push_back(paths.unit_dir + "/" + name);
  for (const base::EmbeddedFile& script : internal::embeddedScripts()) {
    written.push_back(paths.script_dir + "/" + std::string(script.name));
  }
  // With every path now refusing writes, the second pass can succeed only by attempting none.
  for (const std::string& path : written) fake.FailWrite(path, base::Error("read-only"));
  EXPECT_TRUE(WriteUnits(kCtx, fake, paths));

  // Only this file differs, so it is the one write attempted, and it meets the refusal still set
  // from above.
  fake.AddFile("/run/pelmor/scripts/pelmor-vip-up", "stale");
  base::Status stale = WriteUnits(kCtx, fake, paths);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(),
            "guest scripts: write /run/pelmor/scripts/pelmor-vip-up: read-only");
  fake.FailWrite("/run/pelmor/scripts/pelmor-vip-up", std::nullopt);
  ASSERT_TRUE(WriteUnits(kCtx, fake, paths));
  EXPECT_NE(fake.File("/run/pelmor/scripts/pelmor-vip-up"), "stale");
  // Of the four `WriteUnits` calls, the third stopped at the refused write; the first, second and
  // fourth reached chmod.
  const auto commands = fake.runner.Commands();
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                          [](const auto& argv) { return argv[0] == "chmod"; }),
            3);  // not after the refused write
}

TEST_F(WriteUnitsTest, RefusesAnImageWithoutToolsOrBash) {
  testing::FakeExecutor bare;
  base::Status none = WriteUnits(kCtx, bare, paths);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "guest units: no tool profile at /etc/pelmor/tools/bin -- this image predates the "
            "tool profile and cannot run this agent");

  // Adding any tool makes the folder exist, which gets past the first check and on to the one for
  // bash.
  bare.AddFile("/etc/pelmor/tools/bin/sleep", "", 0755);
  base::Status no_bash = WriteUnits(kCtx, bare, paths);
  ASSERT_FALSE(no_bash);
  EXPECT_EQ(no_bash.error().message(),
            "guest units: the tool profile at /etc/pelmor/tools/bin has no bash -- this image "
            "predates the agent's scripts and cannot run this agent");
  // Neither refusal ran a command or left a unit behind.
  EXPECT_TRUE(bare.runner.Commands().empty());
  EXPECT_FALSE(bare.File("/run/systemd/system/pelmor-chain.target"));
}

TEST_F(WriteUnitsTest, MaskLinkIsKeptUntilUnmasked) {
  testing::FakeExecutor& f = fake;
  f.AddFile("/run/systemd/system/pelmor-chain.target", "text");
  // The fake runs no real systemctl, so the replies make the change to the folder that mask and
  // unmask would make. Without them `WriteUnits` would find no link to step around.
  f.runner.Expect({"systemctl", "mask", "--runtime", "pelmor-chain.target"})
      .Reply([&f](const testing::RecordedCall&) {
        f.AddSymlink("/run/systemd/system/pelmor-chain.target", "/dev/null");
        return base::RunResult{};
      });
  f.runner.Expect({"systemctl", "unmask", "--runtime", "pelmor-chain.target"})
      .Reply([&f](const testing::RecordedCall&) {
        (void)f.Remove("/run/systemd/system/pelmor-chain.target");
        return base::RunResult{};
      });

  ASSERT_TRUE(MaskRendered(kCtx, fake, paths, "pelmor-chain.target"));
  ASSERT_TRUE(WriteUnits(kCtx, fake, paths));
  EXPECT_EQ(fake.Symlink("/run/systemd/system/pelmor-chain.target"), "/dev/null");
  // The other units are still written: the link exempts only its own name.
  EXPECT_TRUE(fake.File("/run/systemd/system/pelmor-vip.service"));

  ASSERT_TRUE(UnmaskRendered(kCtx, fake, paths, "pelmor-chain.target"));
  EXPECT_EQ(fake.File("/run/systemd/system/pelmor-chain.target"),
            units(paths)["pelmor-chain.target"]);
  EXPECT_TRUE(fake.runner.Verify());
}

TEST_F(WriteUnitsTest, CommandFailuresCarryTheirOutput) {
  // A fresh executor, because the fixture's already has expectations for chmod and daemon-reload
  // that would stand beside the failing ones set here.
  testing::FakeExecutor f;
  f.AddFile("/etc/pelmor/tools/bin/bash", "", 0755);
  f.runner.ExpectPrefix({"chmod"}).Output("chmod: nope\n").ExitCode(1);
  base::Status chmod = WriteUnits(kCtx, f, paths);
  ASSERT_FALSE(chmod);
  EXPECT_EQ(chmod.error().message(), "guest scripts: chmod: exit status 1 (chmod: nope)");

  // Lets chmod succeed this time, so that the call gets as far as the reload.
  f.runner.ExpectPrefix({"chmod"});
  f.runner.Expect({"systemctl", "daemon-reload"}).Output("Failed\n").ExitCode(1);
  base::Status reload = WriteUnits(kCtx, f, paths);
  ASSERT_FALSE(reload);
  EXPECT_EQ(reload.error().message(), "guest units: daemon-reload: exit status 1 (Failed)");

  f.runner.Expect({"systemctl", "mask", "--runtime", "pelmor-vip.service"})
      .Output("denied")
      .ExitCode(1);
  base::Status mask = MaskRendered(kCtx, f, paths, "pelmor-vip.service");
  ASSERT_FALSE(mask);
  EXPECT_EQ(mask.error().message(), "guest units: mask pelmor-vip.service: exit status 1 (denied)");
}

// systemd 252 itself reads the texts: clean but for the RestartMode= warning of each member that
// carries it (the key arrived in 254; the behaviour it asks for is 252's already).
TEST(UnitsPeerTest, SystemdVerifiesTheTexts) {
  if (!std::filesystem::exists("/usr/bin/systemd-analyze")) {
    PELMOR_SKIP_WITHOUT_PEER("no systemd-analyze");
  }
  testing::TempDir root;
  UnitPaths paths{root.Path("units"), root.Path("tools"), root.Path("scripts"), root.Path("bin"),
                  "300"};
  for (const char* tool : {"bash", "sleep", "systemctl", "journalctl", "pelmor-bin-exec"}) {
    root.WriteFile(std::string("tools/") + tool, "#!/bin/sh\n");
  }
  root.WriteFile("bin/pelmor-guest-agent", "#!/bin/sh\n");
  std::vector<std::string> argv{"systemd-analyze", "verify", "--man=no"};
  // All ten are passed in one call, so the names they use in Requires=, After= and OnFailure= can
  // be found among them.
  for (const auto& [name, text] : units(paths)) {
    root.WriteFile("units/" + name, text);
    argv.push_back(root.Path("units/" + name));
  }
  for (const base::EmbeddedFile& script : internal::embeddedScripts()) {
    root.WriteFile("scripts/" + std::string(script.name), script.data);
  }
  for (const char* folder : {"tools", "scripts", "bin"}) {
    for (const auto& entry : std::filesystem::directory_iterator(root.Path(folder))) {
      ::chmod(entry.path().c_str(), 0755);
    }
  }
  base::RunResult verified = base::Run(kCtx, argv, {});
  std::istringstream lines(verified.output);
  int restart_mode = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Unknown key 'RestartMode' in section [Service], ignoring.") !=
        std::string::npos) {
      ++restart_mode;
      continue;
    }
    // Any line other than the expected warning fails the test and is shown in full.
    ADD_FAILURE() << line;
  }
  // Three members take the key from `kRestartBlock` (storage, address and apps), and the proxy and
  // the dashboard spell it out themselves: 3 + 2 = 5.
  EXPECT_EQ(restart_mode, 5);
  EXPECT_TRUE(verified.ok()) << verified.output;
}

}  // namespace
}  // namespace pelmor::guestagent
