// The prepared files against the guest system's own mosquitto on loopback (run here from the
// guest's root with that root's libraries), as the broker's own user (1883) as its image runs it,
// on the rendered configuration with its management listener; the probe's podman commands run
// the same clients directly against it.
#include <fmt/format.h>
#include <sys/stat.h>

#include <memory>
#include <thread>

#include "agent/mosquitto/credentials.h"
#include "agent/mosquitto/prepare.h"
#include "agent/mosquitto/probe.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/apps/broker_image.h"
#include "testing/apps/broker_manifest.h"
#include "testing/apps/scratch_executor.h"
#include "testing/free_port.h"
#include "testing/guest_root.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::mosquitto {
namespace {

using ::testing::HasSubstr;

constexpr char kBroker[] = "/usr/sbin/mosquitto";  // in the guest's root

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Drops the user, the group and the supplementary groups together; a group kept from root could
// open files that the broker's user cannot. Needs root.
std::vector<std::string> asBrokerUser(std::vector<std::string> argv) {
  std::vector<std::string> full = {"setpriv", "--reuid", "1883",
                                   "--regid", "1883",    "--clear-groups"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// SetUp turns the rendered configuration into test.conf, Start runs a broker on it in a background
// thread, and Client talks to that broker directly. The probe takes another way to the same
// broker: its podman commands go through ex_ to podman(), which runs them on this machine.
class BrokerPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both chown and setpriv to another user need root.
    if (::geteuid() != 0) PELMOR_SKIP_WITHOUT_PEER("the broker's user is set up as root");
    if (std::string missing = pelmor::testing::GuestRootMissing(); !missing.empty()) {
      PELMOR_SKIP_WITHOUT_PEER(missing);
    }
    base::Result<std::string> root = pelmor::testing::BrokerGuestRoot();
    ASSERT_TRUE(root) << root.error().message();
    root_ = *root;
    // The broker's user has to pass through the scratch folder to reach its configuration,
    // passwords and data.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_TRUE(
        Prepare(base::Context::Background(), ex_, pelmor::testing::BrokerManifest(), folders_));
    credentials_ = ReadCredentials(ex_, folders_).value();
    port_ = pelmor::testing::FreeLoopbackPort().value();
    management_port_ = pelmor::testing::FreeLoopbackPort().value();
    dir_.WriteFile("data/.keep", "");
    // The broker writes its database and its pid file here as user 1883.
    ASSERT_TRUE(base::Run(base::Context::Background(), {"chown", "-R", "1883:1883", data()}).ok());
    // Read only after Prepare has rendered it. The replacements below change ports, addresses and
    // folders and leave the security settings as rendered.
    const std::string rendered = dir_.ReadFile("run/mosquitto/mosquitto.conf");
    std::string conf =
        replaceAll(rendered, "listener 1883", "listener " + std::to_string(port_) + " 127.0.0.1");
    conf = replaceAll(conf, fmt::format("listener {} 0.0.0.0", pelmor::testing::kManagementPort),
                      "listener " + std::to_string(management_port_) + " 127.0.0.1");
    // The container's paths become scratch paths: /mosquitto/config/passwd turns into the passwd
    // file that Prepare installed.
    conf = replaceAll(conf, "/mosquitto/config/", dir_.Path("run/mosquitto/"));
    conf = replaceAll(conf, "/mosquitto/data/", data() + "/");
    // podman() reads the pid file to find the process it has to signal.
    dir_.WriteFile("test.conf", conf + "pid_file " + data() + "/pid\n");
    // Set after Prepare, so Prepare's own commands did not pass through podman().
    ex_.answer = [this](const std::vector<std::string>& argv) { return podman(argv); };
  }

  // Without the cancel in Stop, destroying the thread would wait for a broker that nobody ends.
  void TearDown() override { Stop(); }

  std::string data() const { return dir_.Path("data"); }

  // Runs the broker in a thread, since base::Run returns only when the program has ended, and
  // waits until a client gets through. A running broker must be stopped first: its cancel function
  // is overwritten here, and replacing its thread would then wait for it without end. Data folder
  // and ports stay the same from one start to the next.
  void Start() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop_ = cancel;
    ::unlink((data() + "/pid").c_str());
    running_ = std::make_unique<std::jthread>([ctx, this] {
      base::Run(ctx, asBrokerUser(Program(kBroker, {"-c", dir_.Path("test.conf")})));
    });
    // Serving once a client of the devices' account gets through.
    for (int i = 0; i < 200; ++i) {
      // One accepted publish shows that the listener is up and the password file was read. It is
      // not retained, so it leaves nothing for later readers. The waits add up to 10 s (200 times
      // 50 ms).
      if (Client("mosquitto_pub", kDevicesUser, credentials_.devices, {"-t", "up", "-m", "x"})
              .ok()) {
        return;
      }
      base::Context::Background().WaitFor(std::chrono::milliseconds(50));
    }
    FAIL() << "the broker did not come up";
  }

  // Cancels first and then joins, so the broker has ended when this returns. The reset makes a
  // second call harmless, as when TearDown follows a test that has already stopped it.
  void Stop() {
    if (!running_) return;
    stop_();
    running_.reset();
  }

  // `program` of the guest's root with `args`, as a command line here.
  std::vector<std::string> Program(const std::string& program,
                                   const std::vector<std::string>& args) const {
    std::vector<std::string> argv = pelmor::testing::GuestRootProgram(root_, program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // An empty `user` leaves out -u and -P, which makes the client anonymous.
  base::RunResult Client(std::string_view program, std::string_view user, std::string_view password,
                         std::vector<std::string> args) {
    std::vector<std::string> argv = {"-h", "127.0.0.1", "-p", std::to_string(port_)};
    if (!user.empty())
      argv.insert(argv.end(), {"-u", std::string(user), "-P", std::string(password)});
    argv.insert(argv.end(), args.begin(), args.end());
    return base::Run(base::Context::Background(),
                     Program("/usr/bin/" + std::string(program), argv));
  }

  // The probe's podman commands, run against the broker on this machine.
  std::optional<base::RunResult> podman(const std::vector<std::string>& argv) {
    // The shape is podman exec <container> <program> <arguments>: the program is argv[3] and its
    // arguments start at index 4. The container's name is ignored, so the tests may pass any name.
    if (argv.size() > 3 && argv[1] == "exec") {
      std::vector<std::string> args(argv.begin() + 4, argv.end());
      // The port after -p is the one inside the container; here the broker listens on port_. The
      // loop stops one short of the end, so a trailing -p has no value to overwrite.
      for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-p") args[i + 1] = std::to_string(port_);
      }
      return base::Run(base::Context::Background(), Program("/usr/bin/" + argv[3], args));
    }
    // Whatever signal the command names, the broker gets SIGUSR1.
    if (argv.size() == 5 && argv[1] == "kill") {
      base::Result<std::string> pid = base::ReadFile(data() + "/pid");
      // Without a pid file there is no process to signal, and the caller sees a failed command.
      if (!pid) {
        base::RunResult failed;
        failed.status = base::Fail(pid.error());
        return failed;
      }
      return base::Run(base::Context::Background(),
                       {"kill", "-USR1", std::string(base::TrimSpace(*pid))});
    }
    // Commands of another shape are not answered here.
    return std::nullopt;
  }

  pelmor::testing::TempDir dir_;
  apps::AdapterFolders folders_{dir_.Path("run"), dir_.Path("state")};
  pelmor::testing::ScratchExecutor ex_;
  Credentials credentials_;
  std::string root_;
  int port_ = 0;
  int management_port_ = 0;
  base::CancelFunc stop_;
  // Declared last and so destroyed first, while the members its thread reads still exist.
  std::unique_ptr<std::jthread> running_;
};

TEST_F(BrokerPeerTest, RefusesAnonymousClientsAndServesTheThreeAccounts) {
  Start();
  // The management listener answers its read-only routes without a password, as the app's health
  // check asks them.
  base::RunResult health = base::Run(base::Context::Background(),
                                     {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                                      fmt::format("http://127.0.0.1:{}{}", management_port_,
                                                  pelmor::testing::kManagementHealthPath)});
  // curl throws the body away and prints the status code alone.
  EXPECT_EQ(health.output, "200");
  // The first pair is an anonymous client. The second names a real account with a password of the
  // right form, 32 hexadecimal digits, but the wrong value; both must be refused alike.
  for (auto [user, password] : {std::pair<std::string, std::string>{"", ""},
                                {kDevicesUser, "0123456789abcdef0123456789abcdef"}}) {
    base::RunResult refused = Client("mosquitto_pub", user, password, {"-t", "a", "-m", "x"});
    EXPECT_EQ(refused.exit.code, 5) << user;
    EXPECT_THAT(refused.output, HasSubstr("Connection Refused: not authorised")) << user;
  }
  // Both accounts retain their own name on the same topic, and at QoS 1 each client waits for the
  // broker's acknowledgement. The devices' message comes second and replaces the first, so the
  // reader below gets "devices".
  for (auto [user, password] : {std::pair{kHomeAssistantUser, credentials_.homeassistant},
                                std::pair{kDevicesUser, credentials_.devices}}) {
    base::RunResult sent =
        Client("mosquitto_pub", user, password, {"-t", "home/light", "-m", user, "-r", "-q", "1"});
    EXPECT_TRUE(sent.ok()) << user << ": " << sent.output;
  }
  base::RunResult read = Client("mosquitto_sub", kHomeAssistantUser, credentials_.homeassistant,
                                {"-t", "home/light", "-C", "1", "-W", "5"});
  EXPECT_EQ(base::TrimSpace(read.output), kDevicesUser);

  // The probe's account reaches nothing beyond its own topic: its retained message elsewhere is
  // dropped, so a reader there waits in vain.
  ASSERT_TRUE(Client("mosquitto_pub", kProbeUser, credentials_.probe,
                     {"-t", "home/door", "-m", "open", "-r", "-q", "1"})
                  .ok());
  // The publisher's success says nothing, as the broker acknowledges a message that the access
  // list then drops. Only a reader can show that nothing was kept.
  base::RunResult door = Client("mosquitto_sub", kDevicesUser, credentials_.devices,
                                {"-t", "home/door", "-C", "1", "-W", "2"});
  EXPECT_FALSE(door.ok());
  EXPECT_EQ(base::TrimSpace(door.output), "Timed out");
}

TEST_F(BrokerPeerTest, ProbeKeepsItsTokenOverARestartAndSeesAStoppedBroker) {
  Start();
  // Nothing has been published yet, so the broker serves but the token is empty.
  base::Result<Sample> empty = Probe(base::Context::Background(), ex_, "c", "", folders_);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->serving);
  EXPECT_EQ(empty->token, "");

  base::Result<Sample> kept = Probe(base::Context::Background(), ex_, "c", "tok-1", folders_);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_TRUE(kept->serving);
  EXPECT_EQ(kept->token, "tok-1");
  EXPECT_TRUE(base::ReadFile(data() + "/mosquitto.db"));  // SIGUSR1 wrote the database

  Stop();
  const auto asked = std::chrono::steady_clock::now();
  // The broker's process has ended by now, as Stop waits for its thread. The probe must report
  // that as an answer and not as an error.
  base::Result<Sample> stopped = Probe(base::Context::Background(), ex_, "c", "", folders_);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->serving);
  EXPECT_EQ(stopped->token, "");
  EXPECT_LE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));

  Start();
  // An empty token leaves the retained one alone, so the new process has to bring back tok-1 from
  // its database.
  base::Result<Sample> again = Probe(base::Context::Background(), ex_, "c", "", folders_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->serving);
  EXPECT_EQ(again->token, "tok-1");
}

// Each case arranges the files and runs the broker in the foreground, where it has to give up by
// itself with the expected code and message.
TEST_F(BrokerPeerTest, WhatTheBrokerRefusesToStartWith) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int exit_code;
    std::string output;
  };
  const std::string passwd = dir_.Path("run/mosquitto/passwd");
  // Read before any case runs, so that each can begin from a configuration that works.
  const std::string runnable = dir_.ReadFile("test.conf");
  for (const Case& c : {
           // A password file as root writes it by default: the broker's user cannot open it
           // (EACCES).
           Case{"root's 0600 file",
                [&] {
                  dir_.WriteFile("test.conf", runnable);
                  // Prepare gave this file to the broker's user. Owned by root with mode 0600, it
                  // grants nothing to user 1883, who is neither its owner nor helped by group or
                  // other bits.
                  ASSERT_EQ(::chown(passwd.c_str(), 0, 0), 0);
                  ASSERT_EQ(::chmod(passwd.c_str(), 0600), 0);
                },
                13, "Error: Unable to open pwfile"},
       }) {
    c.arrange();
    // Should the broker start after all, the deadline ends it and the checks below fail instead of
    // the test hanging.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    base::RunResult run =
        base::Run(ctx, asBrokerUser(Program(kBroker, {"-c", dir_.Path("test.conf")})));
    EXPECT_EQ(run.exit.code, c.exit_code) << c.name << ": " << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.output)) << c.name;
  }
}

}  // namespace
}  // namespace pelmor::mosquitto
