/*
 * Checks how a Config comes out of variables, a config.env and state files, and how DataFolder
 * splits, joins and judges paths. Load runs ConfigFromEnv over an in-memory environment and a
 * temporary folder in the Linux layout, so the process's own variables are left alone. The table
 * in EdgeCases feeds it one situation per row, and each row's check sees both the Config and the
 * environment after the file was merged. The remaining tests cover the keyring, the default paths
 * of both systems and the recovery window override.
 */
#include "agent/host/core/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;
using Vars = std::map<std::string, std::string, std::less<>>;

// Flattens a peer into one string, so that a single EXPECT_EQ compares its fields and prints them
// readably on failure.
std::string Show(const drbd::Peer& p) {
  return p.name + " " + std::to_string(p.node_id) + " " + p.address + " " + p.disk + " " +
         p.witness_local;
}

// One row of the table. Rows are written as plain brace lists, so the order of the fields is part
// of their meaning.
struct Case {
  std::string label;
  Vars env;
  std::string config_env;                          // written to config.env in the data folder
  std::map<std::string, std::string> state_files;  // files in the state folder
  // Gets the environment as ConfigFromEnv left it, so a check can tell a merged variable from one
  // that was never set.
  std::function<void(const Config&, const Environment&)> check;
};

// Takes the variables by value, since loading config.env adds to them and the caller's map must
// stay as written.
Config Load(const testing::TempDir& dir, Vars vars, MapEnvironment* out = nullptr) {
  MapEnvironment env(std::move(vars));
  // The Linux layout is chosen explicitly, so defaults that depend on it, such as the accelerator,
  // do not vary with the system running the test.
  Config c = ConfigFromEnv(env, DataFolder::Linux(dir.path()));
  // Copied only after ConfigFromEnv has run; an earlier copy would lack what the file added.
  if (out) *out = env;
  return c;
}

TEST(ConfigFromEnvTest, EdgeCases) {
  const std::vector<Case> cases = {
      {"an empty variable wins over the file, then gives the default",
       {{"MEMORY_MB", ""}},
       "MEMORY_MB=2048\n",
       {},
       [](const Config& c, const Environment& env) {
         // The empty variable blocks the file's 2048, and empty text does not parse as a number,
         // so the default of 1024 remains.
         EXPECT_EQ(c.memory_mb, 1024);
         // Still present and empty: the merge did not touch it.
         EXPECT_EQ(env.Lookup("MEMORY_MB"), "");
       }},
      {"the file fills what the environment lacks, first line wins",
       {},
       "MEMORY_MB = 2048\r\nMEMORY_MB=4096\nCPU=\"host\" # quoted\n=x\n# ROLE=diskless\nROLE\n",
       {},
       [](const Config& c, const Environment& env) {
         // Blanks around "=" and the carriage return are dropped, and the first of the two lines
         // wins over 4096.
         EXPECT_EQ(c.memory_mb, 2048);
         // Quotes and a "#" behind the value are ordinary text here; nothing is unquoted or cut
         // off.
         EXPECT_EQ(c.cpu_model, "\"host\" # quoted");
         // Neither the commented-out ROLE line nor the bare ROLE without "=" counts, so the
         // default stands.
         EXPECT_EQ(c.role, "anchor");
         EXPECT_EQ(env.Lookup("MEMORY_MB"), "2048");
         EXPECT_FALSE(env.Lookup("ROLE"));
       }},
      {"diskless clears the health URL and the promoter list",
       {{"ROLE", "diskless"}, {"HEALTH_URL", "http://x/healthz"}},
       "",
       {},
       [](const Config& c, const Environment&) {
         // ROLE alone decides this; the health URL given in the row is dropped although it was
         // set.
         EXPECT_TRUE(c.diskless);
         EXPECT_EQ(c.health_url, "");
         EXPECT_TRUE(c.promoter.empty());
       }},
      {"an anchor starts the five promoter units",
       {{"HEALTH_URL", "http://x/healthz"}},
       "",
       {},
       [](const Config& c, const Environment&) {
         EXPECT_FALSE(c.diskless);
         EXPECT_EQ(c.health_url, "http://x/healthz");
         EXPECT_EQ(c.promoter,
                   (std::vector<std::string>{"pelmor-primary-storage.service", "pelmor-vip.service",
                                             "pelmor-apps.service", "pelmor-reverse-proxy.service",
                                             "pelmor-dashboard.service"}));
       }},
      {"PEERS: skipped entries take no number; fresh init on the first peer",
       {{"PEERS", " a@10.0.0.1/disk, b@10.0.0.2:7000/none,@x,c"}, {"NODE", "a"}},
       "",
       {},
       [](const Config& c, const Environment&) {
         // Of four entries two remain: "@x" has no name and "c" has no "@".
         ASSERT_EQ(c.resource.peers.size(), 2u);
         // The blank before the name is trimmed, the missing port becomes 7789, and "/disk"
         // selects the data volume.
         EXPECT_EQ(Show(c.resource.peers[0]),
                   Show(drbd::Peer{"a", 0, "10.0.0.1:7789", "/dev/mapper/pelmorvol-data", ""}));
         // Keeps its own port 7000, and "none" leaves the disk empty. Its id is 1, the number of
         // peers accepted before it.
         EXPECT_EQ(Show(c.resource.peers[1]), Show(drbd::Peer{"b", 1, "10.0.0.2:7000", "", ""}));
         // NODE is "a", the name of the first accepted peer.
         EXPECT_TRUE(c.fresh_init);
         EXPECT_EQ(c.resource.name, "r0");
         EXPECT_EQ(c.resource.device, "/dev/drbd0");
       }},
      {"PEERS on the second node",
       {{"PEERS", "a@10.0.0.1/disk,b@10.0.0.2:7000/none"}, {"NODE", "b"}},
       "",
       {},
       [](const Config& c, const Environment&) { EXPECT_FALSE(c.fresh_init); }},
      {"NODE=guest takes the recorded id, but the default peer stays guest",
       {{"NODE", "guest"}, {"PEER_ADDR", "192.168.1.5:7789"}},
       "",
       {{"node-id", "  pelmor-node-abc123\r\n"},
        {"flock-id", "f1\n"},
        {"flock-name", "calm-otter\n"}},
       [](const Config& c, const Environment&) {
         // "guest" counts as unset, so the recorded id replaces it, with the blanks and line end
         // around it trimmed.
         EXPECT_EQ(c.node, "pelmor-node-abc123");
         ASSERT_EQ(c.resource.peers.size(), 1u);
         // The peer was built while the name was still "guest", before the recorded identity was
         // applied, and it is not renamed afterwards.
         EXPECT_EQ(Show(c.resource.peers[0]), Show(drbd::Peer{"guest", 0, "192.168.1.5:7789",
                                                              "/dev/mapper/pelmorvol-data", ""}));
         // Compares the name used for the peer, "guest" with "guest", not the id that c.node ends
         // up with.
         EXPECT_TRUE(c.fresh_init);
         EXPECT_EQ(c.flock_id, "f1");
         EXPECT_EQ(c.flock_name, "calm-otter");
       }},
      {"configured flock values stay over the recorded ones",
       {{"FLOCK_ID", "mine"}, {"FLOCK_NAME", "bold-ox"}},
       "",
       {{"node-id", "pelmor-node-abc123\n"}, {"flock-id", "f1\n"}, {"flock-name", "calm-otter\n"}},
       [](const Config& c, const Environment&) {
         EXPECT_EQ(c.node, "pelmor-node-abc123");
         // With NODE unset the recorded id is taken before the peer is built, so here the peer
         // does carry it, unlike in the row with NODE=guest.
         EXPECT_EQ(c.resource.peers[0].name, "pelmor-node-abc123");
         EXPECT_EQ(c.resource.peers[0].address, "127.0.0.1:7789");
         // The record fills only flock fields that are empty, so both configured values stay.
         EXPECT_EQ(c.flock_id, "mine");
         EXPECT_EQ(c.flock_name, "bold-ox");
       }},
      {"set wins: empty taps and devices stay empty",
       {{"SERVICE_TAP", ""},
        {"SYSTEM_TAP", ""},
        {"VIP_DEV", ""},
        {"SYSTEM_DEV", ""},
        {"WITNESS_DEV", ""},
        {"BACKUP_DIR", ""},
        {"GUEST_SERIAL", ""}},
       "",
       {},
       [](const Config& c, const Environment&) {
         EXPECT_EQ(c.service_tap, "");
         EXPECT_EQ(c.system_tap, "");
         EXPECT_EQ(c.vip_dev, "");
         EXPECT_EQ(c.system_dev, "");
         EXPECT_EQ(c.witness_dev, "eth3");  // not a set-wins variable
         // An empty BACKUP_DIR does not fall back to the folder under state.
         EXPECT_EQ(c.backup_dir, "");
         EXPECT_EQ(c.serial_log, "");
       }},
      {"durations in Go's syntax; a bare number is not one",
       {{"STATUS_EVERY", "5"},
        {"UPGRADE_BUDGET", "1h30m"},
        {"BRINGUP_BUDGET", "-90s"},
        {"REPARENT_TIER", "1.5m"},
        {"METRICS_WINDOW", "300ms"}},
       "",
       {},
       [](const Config& c, const Environment&) {
         // "5" has no unit and does not parse; the five seconds are the default.
         EXPECT_EQ(c.status_every, 5s);
         EXPECT_EQ(c.upgrade_budget, 90min);
         // Kept negative on purpose of the plain duration reader; bringUpBudget() is what turns it
         // into the default.
         EXPECT_EQ(c.bring_up_budget, -90s);
         // Fractions are allowed: 1.5 minutes are 90 seconds.
         EXPECT_EQ(c.reparent_tier, 90s);
         EXPECT_EQ(c.metrics_window, 300ms);
       }},
      {"zero and negative ticks, cores and memory clamp to the defaults",
       {{"STATUS_EVERY", "0s"}, {"MEMORY_MB", "-5"}, {"CORES", "0"}, {"METRICS_WINDOW", "-1h"}},
       "",
       {},
       [](const Config& c, const Environment&) {
         EXPECT_EQ(c.status_every, 5s);
         EXPECT_EQ(c.memory_mb, 1024);
         // The fallback is the machine's processor count, so only its lower bound can be stated.
         EXPECT_GE(c.cores, 1);
         EXPECT_EQ(c.metrics_window, 1h);
       }},
      {"integers as Go's Atoi",
       {{"MEMORY_MB", "+2048"}, {"CORES", "4 "}},
       "",
       {},
       [](const Config& c, const Environment&) {
         // A leading plus sign is accepted.
         EXPECT_EQ(c.memory_mb, 2048);
         EXPECT_GE(c.cores, 1);
         EXPECT_NE(c.cores, 4);
       }},
      {"subnets from the environment only",
       {{"SYSTEM_SUBNET", "10.77.3"}},
       "",
       {},
       [](const Config& c, const Environment&) {
         // The three octets are completed to host 1 with a /24 for system_cidr and to host 129
         // with a /32 for system_host_cidr.
         EXPECT_EQ(c.system_cidr, "10.77.3.1/24");
         EXPECT_EQ(c.system_host_cidr, "10.77.3.129/32");
         // Nothing in the environment or a record supplies the other subnets, so their fields stay
         // empty and no default is made up.
         EXPECT_EQ(c.priv_host_cidr, "");
         EXPECT_EQ(c.witness_cidr, "");
         EXPECT_EQ(c.pod_subnet, "");
       }},
      {"the subnets record supplies what the environment lacks; set fields stay",
       {{"SYSTEM_SUBNET", "10.77.3"}, {"WITNESS_CIDR", "10.9.9.9/24"}},
       "",
       {{"subnets", "SYSTEM_SUBNET=10.1.1\nPRIV_SUBNET=10.88.4\nPOD_SUBNET=10.99.0\n"}},
       [](const Config& c, const Environment&) {
         // The environment's 10.77.3 wins over the 10.1.1 in the record.
         EXPECT_EQ(c.system_cidr, "10.77.3.1/24");
         // Missing from the environment, so it comes from the record and is completed to host 1
         // with a /24.
         EXPECT_EQ(c.priv_host_cidr, "10.88.4.1/24");
         // WITNESS_CIDR is given as a full address and is kept as written.
         EXPECT_EQ(c.witness_cidr, "10.9.9.9/24");
         // Unlike the others, the pod subnet is stored as its bare three octets.
         EXPECT_EQ(c.pod_subnet, "10.99.0");
       }},
      {"a subnet that is not three octets counts as missing",
       {{"SYSTEM_SUBNET", "10.77.3.0/24"}},
       "",
       {{"subnets", "SYSTEM_SUBNET=10.1.1\nPRIV_SUBNET=10.88.400\nPOD_SUBNET=10.99.0 x\n"}},
       [](const Config& c, const Environment&) {
         // The environment's value has a fourth octet and a prefix, so it counts as missing and
         // the record's 10.1.1 is used.
         EXPECT_EQ(c.system_cidr, "10.1.1.1/24");
         // 400 is too large for an octet, so the record's value is dropped as well.
         EXPECT_EQ(c.priv_host_cidr, "");
         // Text behind the third octet makes the value invalid.
         EXPECT_EQ(c.pod_subnet, "");
       }},
      {"PELMOR_CONFIG names another file",
       {{"PELMOR_CONFIG", "/nonexistent/config.env"}},
       "VIP_ADDR=192.168.1.50/24\n",
       {},
       [](const Config& c, const Environment&) { EXPECT_EQ(c.vip_addr, ""); }},
      {"the catalog lies on the configured channel's host",
       {{"CHANNEL_URL", "http://127.0.0.1:8080/chan/"}},
       "",
       {},
       [](const Config& c, const Environment&) {
         // The channel's path is dropped and its port kept, so a test server that carries the
         // channel is asked for the catalog too.
         EXPECT_EQ(c.catalog_url, "http://127.0.0.1:8080/catalog/latest.json");
       }},
  };
  for (const Case& c : cases) {
    // Names the row in failure messages, since the checks share this one loop.
    SCOPED_TRACE(c.label);
    // A new folder for each row, so no state file or config.env carries over to the next.
    testing::TempDir dir;
    // A row with empty text gets no file at all, which also covers a missing config.env being
    // ignored.
    if (!c.config_env.empty()) dir.WriteFile("config.env", c.config_env);
    for (const auto& [name, text] : c.state_files) dir.WriteFile("state/" + name, text);
    MapEnvironment env;
    Config config = Load(dir, c.env, &env);
    c.check(config, env);
  }
}

TEST(ConfigFromEnvTest, ReadsTheKeyringWhole) {
  testing::TempDir dir;
  dir.WriteFile("keyring.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  // No variable is set, so this reads the default keyring.pem in the data folder, including its
  // final line break.
  EXPECT_EQ(Load(dir, {}).update_keyring,
            "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  // A named file that is missing gives empty text, even though the default keyring exists in the
  // same folder.
  EXPECT_EQ(Load(dir, {{"UPDATE_KEYRING", dir.Path("missing.pem")}}).update_keyring, "");
}

TEST(ConfigFromEnvTest, LinuxDefaultsLieUnderTheDataFolder) {
  testing::TempDir dir;
  Config c = Load(dir, {});
  const std::string& d = dir.path();
  EXPECT_EQ(c.serial_log, d + "/log/guest-console.log");
  EXPECT_EQ(c.control_sock, d + "/run/ctl.sock");
  EXPECT_EQ(c.qmp_sock, d + "/run/qmp/guest.sock");
  EXPECT_EQ(c.assignment_cache, d + "/state/assignment.json");
  // Derived from assignment_cache by cutting off the file name; there is no variable of its own.
  EXPECT_EQ(c.StateDir(), d + "/state");
  EXPECT_EQ(c.app_cache, d + "/state/apps");
  EXPECT_EQ(c.update_run_dir, d + "/run");
  EXPECT_EQ(c.accel, "kvm:tcg");  // Linux's own hypervisor, not Windows'
  // An empty root selects the system-wide default folder.
  EXPECT_EQ(DataFolder::Linux("").root(), "/var/lib/pelmor-host");
}

// Compares paths as strings only, so the Windows layout can be checked on another system.
TEST(ConfigFromEnvTest, WindowsDefaultsAsText) {
  MapEnvironment env;
  Config c = ConfigFromEnv(env, DataFolder::Windows());
  const std::vector<std::pair<std::string, std::string>> want = {
      {c.qemu_binary, "qemu-system-x86_64"},
      {c.accel, "whpx:tcg"},
      {c.cpu_model, "max"},
      {c.data_size, "4G"},
      {c.serial_log, R"(C:\ProgramData\pelmor\log\guest-console.log)"},
      {c.control_sock, R"(C:\ProgramData\pelmor\run\ctl.sock)"},
      {c.qmp_sock, R"(C:\ProgramData\pelmor\run\qmp\guest.sock)"},
      {c.admin_sock, R"(C:\ProgramData\pelmor\run\admin.sock)"},
      {c.admin_port_sock, R"(C:\ProgramData\pelmor\run\admin-port.sock)"},
      {c.system_tap, "Pelmor guest link"},
      {c.system_dev, "eth1"},
      {c.witness_dev, "eth3"},
      {c.vip_dev, "eth2"},
      {c.node, "guest"},
      {c.role, "anchor"},
      {c.data_encryption, "auto"},
      {c.assignment_cache, R"(C:\ProgramData\pelmor\state\assignment.json)"},
      {c.StateDir(), R"(C:\ProgramData\pelmor\state)"},
      {c.guest_release_cache, R"(C:\ProgramData\pelmor\state\guest-release.json)"},
      {c.app_cache, R"(C:\ProgramData\pelmor\state\apps)"},
      {c.backup_dir, R"(C:\ProgramData\pelmor\state\backup)"},
      {c.mesh_cache, R"(C:\ProgramData\pelmor\state\mesh.json)"},
      {c.update_base, R"(C:\ProgramData\pelmor\agent)"},
      {c.update_run_dir, R"(C:\ProgramData\pelmor\run)"},
      {c.nesk_domain, "nesk.pelmor.net"},
      {AlertStorePath(DataFolder::Windows()), R"(C:\ProgramData\pelmor\state\alerts.json)"},
      {DefaultConfigFile(DataFolder::Windows()), R"(C:\ProgramData\pelmor\config.env)"},
  };
  for (const auto& [got, expected] : want) EXPECT_EQ(got, expected);
  EXPECT_EQ(c.memory_mb, 1024);
  EXPECT_EQ(c.status_every, 5s);
  EXPECT_EQ(c.upgrade_budget, 15min);
  EXPECT_EQ(c.bring_up_budget, 5min);
  EXPECT_EQ(c.metrics_window, 1h);
  EXPECT_EQ(c.reparent_tier, 0s);
  ASSERT_EQ(c.resource.peers.size(), 1u);
  // The text ends in a blank because witness_local, the last part Show prints, is empty.
  EXPECT_EQ(Show(c.resource.peers[0]), "guest 0 127.0.0.1:7789 /dev/mapper/pelmorvol-data ");
  EXPECT_TRUE(c.fresh_init);
  EXPECT_EQ(c.version, std::string(BuiltInVersion()));
}

TEST(DataFolderTest, DirAsGo) {
  const DataFolder win = DataFolder::Windows();
  const DataFolder lin = DataFolder::Linux("/x");
  EXPECT_EQ(win.Dir(R"(C:\ProgramData\pelmor\state\assignment.json)"),
            R"(C:\ProgramData\pelmor\state)");
  // Forward slashes also separate on Windows, and they are not rewritten.
  EXPECT_EQ(win.Dir("D:/cache/a.json"), "D:/cache");
  // The root keeps its separator, since "C:" alone would not name the root folder.
  EXPECT_EQ(win.Dir(R"(C:\a.json)"), R"(C:\)");
  // A bare file name lies in the current folder, written as ".".
  EXPECT_EQ(win.Dir("a.json"), ".");
  EXPECT_EQ(lin.Dir("/srv/state/assignment.json"), "/srv/state");
  EXPECT_EQ(lin.Dir("/a.json"), "/");
  EXPECT_EQ(lin.Dir("assignment.json"), ".");
  // The doubled separator leaves no trailing slash behind.
  EXPECT_EQ(lin.Dir("state//a.json"), "state");
  // Join does not double the slash that its first part already ends in.
  EXPECT_EQ(lin.Join({"/srv/", "state", "node-id"}), "/srv/state/node-id");
}

TEST(DataFolderTest, AbsoluteAsTheSystemReadsIt) {
  const DataFolder win = DataFolder::Windows();
  const DataFolder lin = DataFolder::Linux("/x");
  // A drive letter, a colon and a separator of either kind make a path absolute on Windows; Linux
  // wants a leading slash.
  for (const char* path : {R"(C:\release)", "d:/release", R"(Z:\)"}) {
    EXPECT_TRUE(win.Absolute(path)) << path;
    EXPECT_FALSE(lin.Absolute(path)) << path;
  }
  // A leading separator without a drive depends on the current drive, and "C:release" on the
  // current folder of drive C, so neither is absolute.
  for (const char* path : {"/release", R"(\release)", "C:release", "release", "C:", ""}) {
    EXPECT_FALSE(win.Absolute(path)) << path;
  }
  EXPECT_TRUE(lin.Absolute("/release"));
  EXPECT_FALSE(lin.Absolute("release"));
}

TEST(GuestRecoveryWindowOverrideTest, PositiveDurationsOnly) {
  EXPECT_EQ(
      GuestRecoveryWindowOverride(MapEnvironment(Vars{{"PELMOR_GUEST_RECOVERY_WINDOW", "10m"}})),
      10min);
  EXPECT_EQ(
      GuestRecoveryWindowOverride(MapEnvironment(Vars{{"PELMOR_GUEST_RECOVERY_WINDOW", "-1m"}})),
      0s);
  // A number without a unit is not a duration, so it gives zero rather than ten of something.
  EXPECT_EQ(
      GuestRecoveryWindowOverride(MapEnvironment(Vars{{"PELMOR_GUEST_RECOVERY_WINDOW", "10"}})),
      0s);
}

}  // namespace
}  // namespace pelmor::host
