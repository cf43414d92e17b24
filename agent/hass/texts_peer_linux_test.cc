/*
 * Tries the embedded texts in real interpreters: Python compiles the scripts and runs a suite of
 * its own against them, and busybox's sh runs the start wrapper inside a chroot. Each test first
 * looks for the programs or rights it needs and skips itself without them. The helpers put files
 * in place, hand variables to the child process and read back what it logged.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/hass/prepare.h"
#include "agent/hass/texts.h"
#include "base/process.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::hass {
namespace {

// The stream is a temporary, so the file is flushed and closed before chmod runs; chmod then gives
// the exact mode, whatever the umask took away at creation.
void writeFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as empty, so a wrapper that logged nothing shows up as a
// mismatch with the wanted text.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

base::RunOptions withEnv(std::vector<std::pair<std::string, std::string>> env) {
  base::RunOptions options;
  options.env = std::move(env);
  return options;
}

TEST(TextsTest, EveryPythonTextCompiles) {
  if (::access("/usr/bin/python3", X_OK) != 0) PELMOR_SKIP_WITHOUT_PEER("no python3");
  testing::TempDir dir;
  std::vector<std::string> argv = {"/usr/bin/python3", "-m", "py_compile"};
  for (const base::EmbeddedFile& file : internal::embeddedTexts()) {
    if (!file.name.ends_with(".py")) continue;
    std::string text(file.data);
    // This text is compiled in the form fillImplementation returns, here for 1883; the other
    // scripts are compiled as they are carried.
    if (file.name == "pelmor_ha.py") {
      base::Result<std::string> filled = internal::fillImplementation(text, 1883);
      ASSERT_TRUE(filled) << filled.error().message();
      text = *filled;
    }
    writeFile(dir.Path(std::string(file.name)), text);
    argv.push_back(dir.Path(std::string(file.name)));
  }
  // Three words of command and seven scripts. The count catches a script that dropped out of the
  // build, and has to change when one is added or removed.
  ASSERT_EQ(argv.size(), 3u + 7u);
  // The prefix sends the bytecode to a cache folder in the temporary folder, apart from the
  // sources.
  base::RunResult compiled = base::Run(base::Context::Background(), argv,
                                       withEnv({{"PYTHONPYCACHEPREFIX", dir.Path("cache")}}));
  EXPECT_TRUE(compiled.ok()) << compiled.output;
}

TEST(TextsTest, ScriptsAndIntegrationAgainstAStandInHomeAssistant) {
  if (::access("/usr/bin/python3", X_OK) != 0) PELMOR_SKIP_WITHOUT_PEER("no python3");
  // The suite learns the folder of the texts from the environment. Writing no bytecode keeps the
  // test data folder as it was.
  base::RunResult ran = base::Run(
      base::Context::Background(),
      {"/usr/bin/python3", std::string(PELMOR_HASS_TESTDATA) + "/texts_test.py", "-v"},
      withEnv({{"PELMOR_HASS_TEXTS", PELMOR_HASS_TEXTS}, {"PYTHONDONTWRITEBYTECODE", "1"}}));
  EXPECT_TRUE(ran.ok()) << ran.output;
}

// The same run names the broker step's cases alone, so that a machine without the broker cannot
// pass them by skipping them inside Python.
TEST(TextsTest, BrokerStepSignsInToMosquittoWithItsAccount) {
  if (::access("/usr/bin/python3", X_OK) != 0) PELMOR_SKIP_WITHOUT_PEER("no python3");
  if (::access("/usr/sbin/mosquitto", X_OK) != 0) PELMOR_SKIP_WITHOUT_PEER("no mosquitto");
  base::RunResult ran = base::Run(
      base::Context::Background(),
      {"/usr/bin/python3", std::string(PELMOR_HASS_TESTDATA) + "/texts_test.py", "-v",
       "BrokerTest"},
      withEnv({{"PELMOR_HASS_TEXTS", PELMOR_HASS_TEXTS}, {"PYTHONDONTWRITEBYTECODE", "1"}}));
  EXPECT_TRUE(ran.ok()) << ran.output;
  // A skipped case does not make the run fail, so the exit status is not enough and the verbose
  // output is searched as well.
  EXPECT_THAT(ran.output, ::testing::Not(::testing::HasSubstr("skipped")));
}

// The wrapper under busybox's sh in a small root of its own, where python3 only notes its
// arguments (and fails, which must not matter) and the image's script notes that it ran.
TEST(TextsTest, WrapperNotifiesOnlyOnARestartAndAlwaysStartsHomeAssistant) {
  if (::geteuid() != 0) PELMOR_SKIP_WITHOUT_PEER("chroot needs root");
  if (::access("/usr/bin/busybox", X_OK) != 0) PELMOR_SKIP_WITHOUT_PEER("no static busybox");
  // $0 is the path a program was called by, so one script body can stand for both programs and the
  // log still tells them apart, in the order they ran.
  const std::string note = "#!/bin/busybox sh\necho \"$0 $*\" >>/log\n";
  struct Case {
    std::string name;
    bool flag_before;
    bool run_writable;
    std::string want;
  };
  // What each start has to log, in this order. The last line ends in a blank because echo gets "$0
  // $*" and $* is empty there.
  const std::string prepare =
      "/bin/python3 /pelmor/ensure-token.py /config /pelmor/token\n"
      "/bin/python3 /pelmor/plant.py /config /pelmor/stub\n"
      "/pelmor/run.original \n";
  // In the last case there is no /run folder, so the flag can be neither found nor made, and the
  // wrapper is expected to notify as after a restart.
  const std::vector<Case> cases = {
      {"first start in the container", false, true, prepare},
      {"restart asked by Home Assistant", true, true, "/bin/python3 /pelmor/notify.py\n" + prepare},
      {"flag cannot be made", false, false, "/bin/python3 /pelmor/notify.py\n" + prepare},
  };
  for (const Case& c : cases) {
    testing::TempDir root;
    std::filesystem::create_directories(root.Path("bin"));
    // A static busybox needs no libraries, so this one file gives the chroot a working shell.
    std::filesystem::copy_file("/usr/bin/busybox", root.Path("bin/busybox"));
    std::filesystem::create_directories(root.Path("dev"));
    // The new root has no devices of its own, so the null device is made by its Linux numbers, 1
    // and 3; this needs root, as chroot does.
    ASSERT_EQ(::mknod(root.Path("dev/null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
    writeFile(root.Path("bin/python3"), note + "exit 1\n", 0755);
    writeFile(root.Path("pelmor/run.original"), note, 0755);
    writeFile(root.Path("pelmor/run"), internal::embeddedText("run"), 0755);
    if (c.run_writable) std::filesystem::create_directories(root.Path("run"));
    if (c.flag_before) writeFile(root.Path("run/pelmor-started"), "");
    base::RunResult ran = base::Run(base::Context::Background(),
                                    {"chroot", root.path(), "/bin/busybox", "sh", "/pelmor/run"},
                                    withEnv({{"PATH", "/bin"}}));
    EXPECT_TRUE(ran.ok()) << c.name << ": " << ran.output;
    EXPECT_EQ(slurp(root.Path("log")), c.want) << c.name;
    // A start that can make the flag must leave it behind, since the next start tells a restart by
    // it.
    EXPECT_EQ(std::filesystem::exists(root.Path("run/pelmor-started")), c.run_writable) << c.name;
  }
}

}  // namespace
}  // namespace pelmor::hass
