// Prepare installing the broker's files for real on this machine's file system, with the
// guest's mkdir, chown and mv: the owners and modes the broker reads, the credentials kept
// across runs, and each step's failure.
#include <sys/stat.h>

#include "agent/mosquitto/credentials.h"
#include "agent/mosquitto/prepare.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/apps/broker_manifest.h"
#include "testing/apps/scratch_executor.h"
#include "testing/temp_dir.h"

namespace pelmor::mosquitto {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

using pelmor::testing::BrokerManifest;

// Members initialise in declaration order, so dir has to stay above folders, whose initialiser
// calls dir.Path.
struct Scratch {
  pelmor::testing::TempDir dir;
  apps::AdapterFolders folders{dir.Path("run"), dir.Path("state")};
  pelmor::testing::ScratchExecutor ex;

  // A file that cannot be read comes back as the text <missing>, so the comparison that follows
  // fails with a visible value and the test does not stop on an absent result.
  std::string Read(const std::string& relative) {
    return base::ReadFile(dir.Path(relative)).value_or("<missing>");
  }
};

// A failed stat is only an EXPECT: the caller carries on with a zeroed struct, so its mode check
// then fails too (0 against 0644, say).
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// The owners are read back from the file system, so the rows for 0 and 1883 hold only where the
// test may really give files to those users, which on Linux takes root or CAP_CHOWN.
TEST(MosquittoPrepareTest, InstallsEachFileWithItsOwnerAndMode) {
  Scratch s;
  ASSERT_TRUE(Prepare(base::Context::Background(), s.ex, BrokerManifest("host"), s.folders));
  struct Want {
    std::string relative;
    mode_t mode;
    uid_t owner;
  };
  // One number stands for both user and group in each row, matching the equal halves of
  // kBrokerOwner.
  for (const Want& w :
       {Want{"run/mosquitto/mosquitto.conf", 0644, 0}, Want{"run/mosquitto/passwd", 0400, 1883},
        Want{"run/mosquitto/acl", 0400, 1883}, Want{"run/dashboard/broker.json", 0600, 0},
        Want{"state/.mosquitto.json", 0600, 0}}) {
    struct stat st = statOf(s.dir.Path(w.relative));
    // The mask drops the file type bits and keeps setuid, setgid and sticky, so a regular file's
    // 0100644 compares as 0644 and a stray special bit would still show.
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.relative;
    EXPECT_EQ(st.st_uid, w.owner) << w.relative;
    EXPECT_EQ(st.st_gid, w.owner) << w.relative;
    // A leftover .new file would mean that the step moving it over the final name did not happen.
    EXPECT_NE(::access(s.dir.Path(w.relative + ".new").c_str(), F_OK), 0) << w.relative;
  }
  // The newline in front ties the match to the start of a line, and the "host" manifest above is
  // what makes the address loopback.
  EXPECT_THAT(s.Read("run/mosquitto/mosquitto.conf"), HasSubstr("\nlistener 9883 127.0.0.1\n"));

  Credentials stored = base::DecodeJson<Credentials>(s.Read("state/.mosquitto.json")).value();
  for (const std::string& password : {stored.homeassistant, stored.devices, stored.probe}) {
    EXPECT_THAT(password, MatchesRegex("[0-9a-f]{32}"));
  }
  EXPECT_NE(stored.homeassistant, stored.devices);
  // The whole text is compared, so key order, the missing spaces and the port being a number are
  // all part of what the dashboard reads.
  EXPECT_EQ(s.Read("run/dashboard/broker.json"),
            R"({"username":"devices","password":")" + stored.devices + R"(","port":1883})");
  const std::string passwd = s.Read("run/mosquitto/passwd");
  std::vector<std::string> lines;
  for (std::string_view line : base::Split(passwd, "\n")) lines.emplace_back(line);
  // Three accounts and the empty piece after the last newline make four. This is an ASSERT because
  // the checks below index up to lines[3].
  ASSERT_EQ(lines.size(), 4u) << passwd;
  EXPECT_EQ(lines[3], "");
  for (int i = 0; i < 3; ++i) {
    const std::string user = std::vector<std::string>{"homeassistant", "devices", "probe"}[i];
    // Sixteen base64 characters are a 12-byte salt, and 86 characters with "==" are a 64-byte
    // hash. The dollar signs are escaped because the regex would otherwise treat them as anchors.
    EXPECT_THAT(lines[i],
                MatchesRegex(user + R"(:\$7\$101\$[A-Za-z0-9+/]{16}\$[A-Za-z0-9+/]{86}==)"));
  }
  EXPECT_EQ(passwd.find(stored.devices), std::string::npos);
}

// The state folder decides the passwords and the run folder is rebuilt from it, so each step here
// changes one of the two and checks what survives.
TEST(MosquittoPrepareTest, CredentialsStayAcrossRunsAndMachines) {
  Scratch s;
  ASSERT_TRUE(Prepare(base::Context::Background(), s.ex, BrokerManifest(), s.folders));
  const std::string first = s.Read("state/.mosquitto.json");
  const std::string first_passwd = s.Read("run/mosquitto/passwd");
  ASSERT_TRUE(Prepare(base::Context::Background(), s.ex, BrokerManifest(), s.folders));
  EXPECT_EQ(s.Read("state/.mosquitto.json"), first);
  EXPECT_NE(s.Read("run/mosquitto/passwd"), first_passwd);  // fresh salts, same accounts

  // A second machine serving the broker reads the flock's volume, with a run folder of its own.
  apps::AdapterFolders other{s.dir.Path("other-run"), s.folders.state};
  // Only folders.run differs, so equal dashboard files show that the password came from the shared
  // state.
  ASSERT_TRUE(Prepare(base::Context::Background(), s.ex, BrokerManifest(), other));
  EXPECT_EQ(s.Read("other-run/dashboard/broker.json"), s.Read("run/dashboard/broker.json"));

  // A damaged password is minted afresh; the good ones are kept.
  Credentials stored = base::DecodeJson<Credentials>(first).value();
  // Only the devices entry breaks the rule of 32 hexadecimal digits. The other two are the values
  // minted in the first run, so a change in either would mean that valid credentials were thrown
  // away.
  s.dir.WriteFile("state/.mosquitto.json", R"({"homeassistant":")" + stored.homeassistant +
                                               R"(","devices":"short","probe":")" + stored.probe +
                                               R"("})");
  ASSERT_TRUE(Prepare(base::Context::Background(), s.ex, BrokerManifest(), s.folders));
  Credentials mended = base::DecodeJson<Credentials>(s.Read("state/.mosquitto.json")).value();
  EXPECT_EQ(mended.homeassistant, stored.homeassistant);
  EXPECT_EQ(mended.probe, stored.probe);
  EXPECT_THAT(mended.devices, MatchesRegex("[0-9a-f]{32}"));
}

// In each case one command or one write is made to fail, an empty field meaning no such fault, and
// the complete message is compared. A fresh Scratch per case keeps one fault from reaching the
// next.
TEST(MosquittoPrepareTest, FailuresNameTheirStep) {
  struct Case {
    std::string fail_command;
    std::string fail_write;
    std::string want;  // with <d> for the scratch folder
  };
  for (const Case& c : {
           Case{"mkdir", "", "mosquitto: <d>/run/mosquitto: exit status 1"},
           Case{"chown", "", "mosquitto: chown <d>/run/mosquitto/passwd: exit status 1: refused"},
           Case{"mv", "",
                "mosquitto: install <d>/run/mosquitto/mosquitto.conf: exit status 1: refused"},
           Case{"", "run/mosquitto/acl.new",
                "mosquitto: write <d>/run/mosquitto/acl.new: open <d>/run/mosquitto/acl.new: "
                "permission denied"},
           Case{"", "state/.mosquitto.json",
                "mosquitto: keep <d>/state/.mosquitto.json: open <d>/state/.mosquitto.json: "
                "permission denied"},
       }) {
    Scratch s;
    if (!c.fail_command.empty()) s.ex.FailCommand(c.fail_command);
    if (!c.fail_write.empty()) s.ex.FailWrite(s.dir.Path(c.fail_write));
    base::Status prepared = Prepare(base::Context::Background(), s.ex, BrokerManifest(), s.folders);
    ASSERT_FALSE(prepared) << c.want;
    std::string want = c.want;
    // The loop replaces each <d>, which is three characters long, until none is left; the acl case
    // holds two. It ends only because the scratch path does not itself contain <d>.
    for (size_t at; (at = want.find("<d>")) != std::string::npos;)
      want.replace(at, 3, s.dir.path());
    EXPECT_EQ(prepared.error().message(), want);
  }
}

// Prepare has not run here, so the call itself has to mint and store the credentials as well as
// write the Home Assistant file.
TEST(MosquittoCredentialTest, HomeAssistantGetsItsOwnAccount) {
  Scratch s;
  ASSERT_TRUE(ShareHomeAssistantCredential(base::Context::Background(), s.ex, s.folders));
  Credentials stored = base::DecodeJson<Credentials>(s.Read("state/.mosquitto.json")).value();
  EXPECT_EQ(s.Read("run/home-assistant/mqtt.json"), R"({"username":"homeassistant","password":")" +
                                                        stored.homeassistant + R"(","port":1883})");
  EXPECT_EQ(statOf(s.dir.Path("run/home-assistant/mqtt.json")).st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace pelmor::mosquitto
