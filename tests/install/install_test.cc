// Install and uninstall as root, inside a network namespace of the test's own with one LAN: a
// release signed with openssl, laid in a folder as a channel tree and named by PELMOR_ARTIFACTS,
// installed into a temporary data folder over the real Linux layers (service registrations, the
// cgroup units, the bridge over the namespace's eth0), started from the installed tree, and
// taken off again.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/host/install/installer.h"
#include "agent/host/service/node_services.h"
#include "agent/host/service/unit_tree.h"
#include "agent/install/test_channel.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/platform/cgroup_units.h"
#include "testing/temp_dir.h"

namespace pelmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build passes this path in. publish() uses it to stage the manifest, and the agent script
// hands it the commands it does not handle itself.
const std::string kAgent = PELMOR_AGENT_BINARY;
// runInside() sets this for the child. inside() looks only at whether it is set, not at its value.
constexpr char kInsideEnv[] = "PELMOR_INSTALL_NETNS_INSIDE";
// The release and the guest image carry different versions, so a link or folder named after the
// wrong one fails the checks below.
constexpr char kRelease[] = "v3.20261227.aaaaaaa";
constexpr char kVm[] = "v3.20261226.vvvvvvv";

base::Context bg() { return base::Context::Background(); }
bool inside() { return std::getenv(kInsideEnv) != nullptr; }

std::string slurp(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  return text ? *text : "";
}

// Permission, setuid, setgid and sticky bits of the path itself: lstat does not follow a link in
// the last component, though links in the folders before it are followed. A path that cannot be
// read gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A failed command is recorded as a non-fatal failure and returned as false, so a caller that
// cannot go on wraps the call in ASSERT_TRUE.
bool run(std::vector<std::string> argv) {
  base::Result<std::string> out = base::RunChecked(bg(), argv);
  EXPECT_TRUE(out) << base::Join(argv, " ") << ": " << out.error().message();
  return out.has_value();
}

// Makes the namespaces, then runs the test again inside the PC's.
class InstallNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child already runs in the namespace that its parent made, so it neither makes nor
    // deletes any.
    if (inside()) return;
    if (::geteuid() != 0) PELMOR_SKIP_WITHOUT_PEER("an install needs root");
    for (const char* peer : {"ip", "ethtool", "openssl", "nginx", "tar", "zstd"}) {
      if (!base::LookPath(peer)) PELMOR_SKIP_WITHOUT_PEER(std::string(peer) + " is missing");
    }
    const std::string id = std::to_string(::getpid());
    // Both names are set before either namespace is made, so TearDown also clears up after a setup
    // that stopped halfway. The pid keeps runs at the same time apart.
    pc_ = "pinst-pc-" + id;
    lan_ = "pinst-lan-" + id;
    if (!run({"ip", "netns", "add", pc_})) PELMOR_SKIP_WITHOUT_PEER("no network namespaces");
    ASSERT_TRUE(run({"ip", "netns", "add", lan_}));
    ASSERT_TRUE(run({"ip", "-n", lan_, "link", "add", "br0", "type", "bridge"}));
    ASSERT_TRUE(run({"ip", "-n", lan_, "addr", "add", "192.168.50.1/24", "dev", "br0"}));
    ASSERT_TRUE(run({"ip", "-n", lan_, "link", "set", "br0", "up"}));
    ASSERT_TRUE(run({"ip", "link", "add", "name", "eth0", "netns", pc_, "type", "veth", "peer",
                     "name", "p0", "netns", lan_}));
    ASSERT_TRUE(run({"ip", "-n", lan_, "link", "set", "p0", "master", "br0", "up"}));
    ASSERT_TRUE(run({"ip", "-n", pc_, "link", "set", "lo", "up"}));
    ASSERT_TRUE(run({"ip", "-n", pc_, "link", "set", "eth0", "up"}));
    ASSERT_TRUE(run({"ip", "-n", pc_, "addr", "add", "192.168.50.20/24", "dev", "eth0"}));
    ASSERT_TRUE(
        run({"ip", "-n", pc_, "route", "add", "default", "via", "192.168.50.1", "dev", "eth0"}));
  }
  void TearDown() override {
    if (inside()) return;
    // After a skip the names are still empty and nothing is deleted. Errors are dropped, since a
    // half-finished setup may have made only one of the two.
    if (!lan_.empty()) (void)base::RunChecked(bg(), {"ip", "netns", "del", lan_});
    if (!pc_.empty()) (void)base::RunChecked(bg(), {"ip", "netns", "del", pc_});
  }
  void runInside() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    base::RunOptions options;
    options.env = {{kInsideEnv, "1"}};
    auto [ctx, cancel] = base::WithTimeout(bg(), 300s);
    // The link is read here, in the test's process, because /proc/self/exe names whichever process
    // reads it. The filter limits the child to the calling test.
    base::RunResult child =
        base::Run(ctx,
                  {"ip", "netns", "exec", pc_, fs::read_symlink("/proc/self/exe").string(),
                   "--gtest_filter=" + name},
                  options);
    cancel();
    // The exit status alone is not enough: gtest also exits with 0 when the filter matches nothing
    // or the test is skipped. The summary line must say that one test passed.
    EXPECT_TRUE(child.ok() && child.output.find("[  PASSED  ] 1 test.") != std::string::npos)
        << name << ": " << base::MessageOf(child.status) << "\n"
        << child.output;
  }

  std::string pc_, lan_;
};

// `ip netns exec` gives the namespace its own sysfs, which hides the cgroup hierarchy: it is
// mounted again, in the mount namespace that exec made, at a folder of its own (never inside a
// temporary folder that a recursive removal would walk into).
struct cgroupMount {
  std::string at = "/run/pelmor-install-test-cgroup-" + std::to_string(::getpid());
  cgroupMount() {
    ::mkdir(at.c_str(), 0700);
    // ASSERT_EQ cannot be used in a constructor. A failed mount is recorded here, and start()
    // returns false for it through HasFailure().
    EXPECT_EQ(::mount("cgroup2", at.c_str(), "cgroup2", 0, nullptr), 0) << std::strerror(errno);
  }
  ~cgroupMount() {
    ::umount2(at.c_str(), MNT_DETACH);
    ::rmdir(at.c_str());
  }
};

// A signed channel tree in a folder, and the data folder it is installed into.
struct Node {
  // Members are destroyed in reverse order, so the hierarchy declared first is unmounted last,
  // after `cleanup` and the temporary folders are gone.
  cgroupMount cgroup;
  testing::TempDir data;
  testing::TempDir work;
  install::testing_support::Channel channel;
  std::unique_ptr<testing::CgroupUnits> cleanup;
  // Built from data.path(), so it must stay declared after `data`.
  host::DataFolder folder = host::DataFolder::Linux(data.path());
  testing::LogCapture say, log;

  // An agent that reports its service status as the service host does and serves until asked
  // to stop; everything else goes to the built agent.
  std::string agentScript() {
    const std::string runf = data.Path("run");
    // The status is written to a temporary file and renamed, so a reader never sees half a line.
    // The sleep runs in the background under `wait` because a shell runs a trap only after its
    // foreground command ends; `wait` returns at once on TERM.
    const std::string status =
        "report() { echo \"$1\" > \"" + runf + "/$service.status.tmp\" && mv \"" + runf +
        "/$service.status.tmp\" \"" + runf + "/$service.status\"; }; report \"4 $$\"; " +
        "trap 'report \"1 0 0 0\"; exit 0' TERM; sleep 100000 & wait";
    // One script serves as both services, chosen by its first argument. Any other argument
    // replaces the shell with the built agent, with all arguments passed on unchanged.
    return "#!/bin/sh\ncase \"$1\" in\nrun) service=pelmor-agent; " + status +
           " ;;\n-warden) service=pelmor-warden; " + status + " ;;\n*) exec \"" + kAgent +
           "\" \"$@\" ;;\nesac\n";
  }

  void publish() {
    const std::string rel = work.Path("release");
    fs::create_directories(rel);
    work.WriteFile("qemu/qemu-system-x86_64", "#!/bin/sh\n");
    ::chmod(work.Path("qemu/qemu-system-x86_64").c_str(), 0755);
    work.WriteFile("qemu/share/qemu/bios.bin", "bios");
    work.WriteFile("guest/pelmor-guest-agent", "guest");
    // `-C` with "." packs the folder's contents without its name, so share/qemu/bios.bin sits at
    // the top of the bundle and is later found as agent/qemu/share/qemu/bios.bin.
    ASSERT_TRUE(
        run({"tar", "-cf", rel + "/qemu-bundle-windows.tar", "-C", work.Path("qemu"), "."}));
    ASSERT_TRUE(run({"tar", "-cf", rel + "/guest-bundle.tar", "-C", work.Path("guest"), "."}));
    // `--rm` deletes the plain tar, so only the .zst files remain in the release folder when the
    // manifest is staged and the artifacts are copied.
    ASSERT_TRUE(run({"zstd", "-q", "--rm", rel + "/qemu-bundle-windows.tar"}));
    ASSERT_TRUE(run({"zstd", "-q", "--rm", rel + "/guest-bundle.tar"}));
    // The temporary stream closes at the end of the statement, so the whole script is on disk
    // before its mode is set and the manifest is staged.
    std::ofstream(rel + "/pelmor-agent.exe") << agentScript();
    ::chmod((rel + "/pelmor-agent.exe").c_str(), 0755);
    std::ofstream(rel + "/pelmor-tray.exe") << "#!/bin/sh\nsleep 1000\n";
    std::ofstream(rel + "/pelmor-update.sh") << "#!/bin/sh\nexit 0\n";
    // Runs after every artifact is in place and before anything is signed; the built agent writes
    // manifest.json into the release folder.
    ASSERT_TRUE(run({kAgent, "-stage-manifest", rel, "-chain", "pelmor", "-platform", "linux-amd64",
                     "-release", kRelease, "-vm", kVm}));
    // The signature covers exactly these bytes, so the same string is published unchanged in both
    // places.
    const std::string bytes = slurp(rel + "/manifest.json");
    const std::string sig = channel.Sign(bytes);
    // The signed manifest goes under "stable" and under the release's own name, while the
    // artifacts go only under the release's name.
    for (const std::string at : {"stable", kRelease}) {
      channel.root.WriteFile("pelmor/" + at + "/linux-amd64/manifest.json", bytes);
      channel.root.WriteFile("pelmor/" + at + "/linux-amd64/manifest.json.sig", sig);
    }
    for (const auto& e : fs::directory_iterator(rel)) {
      if (e.path().filename() == "manifest.json") continue;
      channel.root.WriteFile(
          "pelmor/" + std::string(kRelease) + "/linux-amd64/" + e.path().filename().string(),
          slurp(e.path()));
    }
    // The guest image is a chain of its own, with its own platform and version. The entry and the
    // artifact are both given the content "disk", which the test later reads back.
    install::Manifest vm{.chain = "vm",
                         .platform = "amd64",
                         .version = kVm,
                         .artifacts = {install::testing_support::entryOf("nixos.qcow2", "disk")}};
    channel.PublishManifest(vm, kVm);
    channel.PublishArtifact(vm, "nixos.qcow2", "disk");
  }

  bool start() {
    auto units = testing::CgroupUnits::Open(host::unitTree(folder));
    if (!units) {
      ADD_FAILURE() << units.error().message();
      return false;
    }
    cleanup = std::move(*units);
    if (!channel.Start(testing::Nginx::Scheme::kHttp)) return false;
    // The keyring must lie in the data folder before an install. The variables set below need no
    // restoring, since this process is the child and runs a single test.
    data.WriteFile("keyring.pem", channel.public_pem);
    ::setenv("PELMOR_DATA_DIR", data.path().c_str(), 1);
    ::setenv("PELMOR_ARTIFACTS", channel.root.path().c_str(), 1);
    ::setenv("PELMOR_NIC", "eth0", 1);
    ::unsetenv("SUDO_UID");
    publish();
    // An ASSERT in publish() leaves only publish(), so its failure has to be picked up here.
    return !::testing::Test::HasFailure();
  }

  std::vector<std::string> entries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data.path())) names.push_back(e.path().filename());
    // Directory order is unspecified; sorting makes the list comparable with a fixed one.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// A failed query counts as not running, so this also gives false once a service's registration is
// gone.
bool running(host::NodeServices& services, std::string_view name) {
  base::Result<bool> r = platform::ServiceRunning(*services.control, name);
  return r && *r;
}

bool waitRunning(host::NodeServices& services, std::string_view name) {
  // The first check comes at once and the sleep follows each miss, so a service that is already up
  // costs no wait.
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    if (running(services, name)) return true;
  }
  return false;
}

TEST_F(InstallNetns, ASignedFolderBecomesANodeAndTheUninstallLeavesOnlyItsState) {
  // In the outer process the test is only this call; everything after it runs in the child.
  if (!inside()) return runInside();
  Node n;
  ASSERT_TRUE(n.start());
  host::InstallerOps ops = host::ThisMachineInstaller(n.folder);
  base::Status installed = ops.install(bg(), n.say.log(), n.log.log());
  ASSERT_TRUE(installed) << installed.error().message() << "\n" << base::Join(n.say.Lines(), "\n");

  // The tree, its modes and links, its registrations and the command's link.
  const std::string agent = n.data.Path("agent/pelmor-agent.exe");
  EXPECT_EQ(slurp(agent), n.agentScript());
  EXPECT_EQ(modeOf(agent), 0755u);
  EXPECT_EQ(modeOf(n.data.Path("agent/manifest.json")), 0644u);
  // The link's target is the bare name "qemu-v3.20261227.aaaaaaa", relative to the agent folder
  // and taken from the release's version, not the image's.
  EXPECT_EQ(fs::read_symlink(n.data.Path("agent/qemu")), std::string("qemu-") + kRelease);
  EXPECT_EQ(modeOf(n.data.Path("agent/qemu/qemu-system-x86_64")), 0755u);
  EXPECT_EQ(slurp(n.data.Path("agent/qemu/share/qemu/bios.bin")), "bios");
  EXPECT_EQ(fs::read_symlink(n.data.Path("agent/guest")), std::string("guest-") + kRelease);
  EXPECT_EQ(slurp(n.data.Path("agent/guest/pelmor-guest-agent")), "guest");
  EXPECT_EQ(slurp(n.data.Path("guest-image/nixos.qcow2")), "disk");
  EXPECT_EQ(slurp(n.data.Path("state/guest-release.json")),
            slurp(n.data.Path("guest-image/manifest.json")));
  EXPECT_EQ(modeOf(n.data.Path("config.env")), 0600u);
  EXPECT_NE(slurp(n.data.Path("config.env")).find("ARTIFACTS"), 0u);
  // The folder named by PELMOR_ARTIFACTS served this install only and must not be kept in the
  // configuration, whereas the NIC is.
  EXPECT_EQ(slurp(n.data.Path("config.env")).find("ARTIFACTS="), std::string::npos);
  // The newlines on both sides make this match a whole line, not the tail of a longer key or the
  // start of a longer value.
  EXPECT_NE(slurp(n.data.Path("config.env")).find("\nNIC=eth0\n"), std::string::npos);
  EXPECT_EQ(slurp(n.data.Path("warden/pelmor-warden.exe")), n.agentScript());
  EXPECT_EQ(modeOf(n.data.Path("agent/pelmor-update.sh")), 0644u);
  EXPECT_EQ(fs::read_symlink(n.data.Path("bin/pelmor")), "../agent/pelmor-agent.exe");
  // This follows the link, which resolves from bin/, and so proves that the relative target
  // reaches the installed agent.
  EXPECT_TRUE(fs::equivalent(n.data.Path("bin/pelmor"), agent));
  for (const char* r : {"pelmor-agent", "pelmor-warden", "pelmor-update"}) {
    EXPECT_TRUE(fs::exists(n.data.Path(std::string("services/") + r + ".json"))) << r;
  }
  // The services start in the namespace the install ran in, whoever starts them.
  for (const char* r : {"pelmor-agent", "pelmor-warden"}) {
    // Only the prefix is checked: the namespace's name ends in the parent's pid, which differs
    // from this child's.
    EXPECT_NE(
        slurp(n.data.Path(std::string("services/") + r + ".json")).find("/run/netns/pinst-pc-"),
        std::string::npos)
        << r;
  }
  EXPECT_FALSE(fs::exists(n.data.Path("staging")));
  EXPECT_TRUE(fs::exists(n.data.Path("state/bridge.json")));
  EXPECT_TRUE(fs::exists("/sys/class/net/pelmorbridge"));

  // The Linux service control starts agent and warden from the installed tree.
  {
    base::Result<host::NodeServices> services = host::OpenNodeServices(n.folder);
    ASSERT_TRUE(services) << services.error().message();
    base::Logf quiet;
    ASSERT_TRUE(host::StartAgent(bg(), *services, quiet));
    // Only the agent is started explicitly, yet both services must come up within waitRunning's 30
    // seconds.
    EXPECT_TRUE(waitRunning(*services, "pelmor-agent"));
    EXPECT_TRUE(waitRunning(*services, "pelmor-warden"));
  }
  // Written after the install to act as the node's identity; it must survive the uninstall and the
  // reinstall below.
  n.data.WriteFile("state/assignment.json", "{\"node_id\":\"node-7\"}");

  // The uninstall stops both, takes the bridge away and leaves only the state folder.
  testing::LogCapture report;
  base::Status removed = ops.uninstall(bg(), false, report.log(), n.log.log());
  ASSERT_TRUE(removed) << removed.error().message() << "\n" << base::Join(report.Lines(), "\n");
  {
    base::Result<host::NodeServices> services = host::OpenNodeServices(n.folder);
    ASSERT_TRUE(services);
    EXPECT_FALSE(running(*services, "pelmor-agent"));
    EXPECT_FALSE(running(*services, "pelmor-warden"));
  }
  EXPECT_FALSE(fs::exists("/sys/class/net/pelmorbridge"));
  // The exact list also proves that config.env, the keyring, the link in bin and the registrations
  // are gone.
  EXPECT_EQ(n.entries(), std::vector<std::string>{"state"});
  EXPECT_EQ(report.Lines().back(), "pelmor is uninstalled");

  // A reinstall keeps the identity; a second uninstall after a first finds only the task gone.
  // The keyring is the household's to put down before an install; the uninstall took it. This
  // time the release comes from the channel itself.
  n.data.WriteFile("keyring.pem", n.channel.public_pem);
  ::unsetenv("PELMOR_ARTIFACTS");
  ::setenv("PELMOR_CHANNEL_URL", n.channel.nginx->Url("/").c_str(), 1);
  installed = ops.install(bg(), n.say.log(), n.log.log());
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(slurp(n.data.Path("state/assignment.json")), "{\"node_id\":\"node-7\"}");
  EXPECT_EQ(slurp(n.data.Path("agent/pelmor-agent.exe")), n.agentScript());
  // Requests on the channel's server show that this install went over HTTP and not to the folder.
  EXPECT_NE(n.channel.Requests(), 0u);
  ASSERT_TRUE(ops.uninstall(bg(), false, report.log(), n.log.log()));
  // Cleared so that the lines counted below come from the second uninstall alone.
  report.Clear();
  ASSERT_TRUE(ops.uninstall(bg(), false, report.log(), n.log.log()));
  int failures = 0;
  for (const std::string& line : report.Lines()) {
    // Stop's own notice that nothing answers is no failure: nothing runs any more.
    if (line.find(": ") != std::string::npos && !line.starts_with("kept ") &&
        !line.starts_with("the agent does not answer")) {
      // A line with ": " in it reports a failed step. With everything already removed, exactly one
      // is expected, and it must be the update task's.
      EXPECT_TRUE(line.starts_with("the update task: ")) << line;
      ++failures;
    }
  }
  EXPECT_EQ(failures, 1) << base::Join(report.Lines(), "\n");
  EXPECT_EQ(n.entries(), std::vector<std::string>{"state"});
}

TEST_F(InstallNetns, AnUnsignedFolderOrATamperedArtifactLaysNothingDown) {
  if (!inside()) return runInside();
  Node n;
  ASSERT_TRUE(n.start());
  host::InstallerOps ops = host::ThisMachineInstaller(n.folder);
  const std::string artifact = "pelmor/" + std::string(kRelease) + "/linux-amd64/pelmor-agent.exe";
  // The artifact changes after the manifest was signed: the signature still fits the manifest, but
  // the file no longer fits its entry.
  n.channel.root.WriteFile(artifact, "#!/bin/sh\necho not the signed one\n");
  base::Status s = ops.install(bg(), n.say.log(), n.log.log());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("artifact verification failed ("))
      << s.error().message();
  EXPECT_TRUE(s.error().message().ends_with("); nothing installed"));
  EXPECT_FALSE(fs::exists(n.data.Path("agent/pelmor-agent.exe")));
  // Not even the registrations' folder may exist, so the refusal must come before any service is
  // registered.
  EXPECT_FALSE(fs::exists(n.data.Path("services")));

  // No signature at all.
  fs::remove(n.channel.root.Path("pelmor/stable/linux-amd64/manifest.json.sig"));
  s = ops.install(bg(), n.say.log(), n.log.log());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("artifact verification failed ("))
      << s.error().message();
  EXPECT_FALSE(fs::exists(n.data.Path("agent/pelmor-agent.exe")));
  // A refused install must also clear away its staging folder.
  EXPECT_FALSE(fs::exists(n.data.Path("staging")));
}

}  // namespace
}  // namespace pelmor
