/*
 * Checks the launch specification and its helpers against fixed values: derived identities, memory
 * sizing, the ipvtap override, the witness route, and the log lines about the accelerator and the
 * recorded release. Most tests load a configuration through config(), adjust fields on it and call
 * one function. Commands, adapters and accelerator answers are scripted, and logs are captured so
 * that whole lines can be compared. Several expected MACs recur between tests, which ties the
 * specification to the route.
 */
#include "agent/host/machine/guest_spec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>

#include "agent/host/machine/guest_release.h"
#include "testing/log_capture.h"
#include "testing/nic/fake_network.h"
#include "testing/scripted_runner.h"
#include "testing/temp_dir.h"

namespace pelmor::host::internal {
namespace {

// Reference values from Go's hash/fnv and crypto/sha256 on the same inputs.
TEST(DeriveMAC, Vectors) {
  // The flock row passes a flock id in the node's place, as baseGuestSpec does for the service
  // MAC. An empty node still gives an address, from the key "/sys".
  struct Case {
    std::string node, role, want;
  } cases[] = {
      {"node-a", "sys", "52:54:00:f5:03:45"}, {"node-a", "wit", "52:54:00:6b:86:cc"},
      {"node-a", "svc", "52:54:00:df:30:5e"}, {"flock-7f3a", "svc", "52:54:00:73:03:e9"},
      {"", "sys", "52:54:00:6c:a6:db"},
  };
  for (const Case& c : cases) EXPECT_EQ(deriveMAC(c.node, c.role), c.want) << c.node << c.role;
}

// In these vectors the third group starts with 5 and the fourth with a, b or 9, which shows the
// version and variant bits deriveUUID forces. An empty node is accepted too.
TEST(DeriveUUID, Vectors) {
  EXPECT_EQ(deriveUUID("node-a"), "418f7766-d7ea-5a73-a46d-45e2d3ffc467");
  EXPECT_EQ(deriveUUID("node-b"), "4599b779-2672-5c88-b173-d89e7995b03a");
  EXPECT_EQ(deriveUUID(""), "6ab470b9-4fd1-5c2a-9592-1f418c373c81");
}

// A configuration as the agent loads it, over a map environment and a temporary data folder.
Config config(const testing::TempDir& dir,
              std::map<std::string, std::string, std::less<>> vars = {}) {
  // emplace leaves an existing key alone, so a value passed in by a test wins over these defaults;
  // the ceiling test sets its own MEMORY_MB this way.
  vars.emplace("NODE", "node-a");
  vars.emplace("MEMORY_MB", "1024");
  vars.emplace("CORES", "2");
  vars.emplace("CONTROL_SOCK", "/run/pelmor/control.sock");
  vars.emplace("QMP_SOCK", "/run/pelmor/qmp.sock");
  MapEnvironment env(std::move(vars));
  return ConfigFromEnv(env, DataFolder::Linux(dir.path()));
}

TEST(BaseGuestSpec, FieldsAndIdentities) {
  testing::TempDir dir;
  Config c = config(dir, {{"SYSTEM_TAP", "sys0"}, {"GUEST_IMAGE", "/var/lib/g.qcow2"}});
  platform::QEMUSpec s = baseGuestSpec(c, 8192);
  // The map sets neither the binary, the accelerator nor the CPU model, so these three are the
  // configuration's defaults.
  EXPECT_EQ(s.binary, "qemu-system-x86_64");
  EXPECT_EQ(s.accel, "kvm:tcg");
  EXPECT_EQ(s.cpu_model, "max");
  EXPECT_EQ(s.cores, 2);
  EXPECT_EQ(s.disk_image, "/var/lib/g.qcow2");
  EXPECT_EQ(s.control_sock, "/run/pelmor/control.sock");
  EXPECT_EQ(s.qmp_sock, "/run/pelmor/qmp.sock");
  EXPECT_EQ(s.system_tap, "sys0");
  // With no apps the floor is 384, so MEMORY_MB stands; the ceiling is 8192 - 2048 = 6144, above
  // it, and hot-plug is on.
  EXPECT_EQ(s.memory_mb, 1024);
  EXPECT_EQ(s.max_memory_mb, 6144);
  EXPECT_EQ(s.machine_uuid, "418f7766-d7ea-5a73-a46d-45e2d3ffc467");
  EXPECT_EQ(s.system_mac, "52:54:00:f5:03:45");
  EXPECT_EQ(s.witness_mac, "52:54:00:6b:86:cc");
  // Without a flock the service MAC is the node's own.
  EXPECT_EQ(s.service_mac, "52:54:00:df:30:5e");
  // baseGuestSpec leaves the unit empty, and UnitName still supplies a name.
  EXPECT_EQ(s.unit, "");
  EXPECT_EQ(s.UnitName(), "pelmor-guest.service");
  EXPECT_EQ(s.unit_log, dir.path() + "/log/pelmor-guest.log");
  c.flock_id = "flock-7f3a";
  EXPECT_EQ(baseGuestSpec(c, 8192).service_mac, "52:54:00:73:03:e9");
  // Every node of the flock shows the flock's service MAC.
  c.node = "node-b";
  EXPECT_EQ(baseGuestSpec(c, 8192).service_mac, "52:54:00:73:03:e9");
}

TEST(GuestUnitLog, InTheDataFoldersLogFolder) {
  testing::TempDir dir;
  Config c = config(dir);
  // Only text is built here, so the Windows path can be checked on another system; the separators
  // follow the data folder.
  c.data_folder = DataFolder::Windows();
  EXPECT_EQ(guestUnitLog(c), "C:\\ProgramData\\pelmor\\log\\pelmor-guest.log");
}

TEST(BaseGuestSpec, MemoryFloorAndCeiling) {
  testing::TempDir dir;
  Config c = config(dir);
  auto app = [](std::string name, int64_t mb) {
    AppSpec a;
    a.name = std::move(name);
    a.min_memory_mb = mb;
    return a;
  };
  // The unnamed app's 4096 MB must not count: 384 + 512 + 256 = 1152, which beats the MEMORY_MB of
  // 1024. Counting it would give 5248.
  c.apps = {app("hass", 512), app("mealie", 256), app("", 4096)};
  EXPECT_EQ(baseGuestSpec(c, 8192).memory_mb, 1152);
  // The rows sit around the edges. A host of 2048 leaves nothing after the reserve, and 2049
  // leaves 1 MB, below the boot memory. With 3072 MB at boot, 5120 leaves exactly 3072, which is
  // not above it and gives 0, while 5121 leaves 3073 and is the first to allow hot-plug.
  struct Case {
    int64_t host, mem, want_max;
  } cases[] = {
      {0, 1024, 0},
      {2048, 1024, 0},
      {2049, 1024, 0},
      {8192, 1024, 6144},
      // The ceiling would fall below the boot memory: no ceiling rather than one QEMU refuses.
      {4096, 3072, 0},
      {5120, 3072, 0},
      {5121, 3072, 3073},
  };
  for (const Case& k : cases) {
    Config g = config(dir, {{"MEMORY_MB", std::to_string(k.mem)}});
    platform::QEMUSpec s = baseGuestSpec(g, k.host);
    EXPECT_EQ(s.max_memory_mb, k.want_max) << k.host << " " << k.mem;
    // Whatever the row, a ceiling is either absent or strictly above the boot memory, since QEMU
    // refuses one below it.
    EXPECT_TRUE(s.max_memory_mb == 0 || s.max_memory_mb > s.memory_mb);
  }
}

TEST(BaseGuestSpec, AppsNeverAskForMoreThanThePCCanGive) {
  testing::TempDir dir;
  Config c = config(dir, {{"MEMORY_MB", "1024"}});
  AppSpec huge;
  // Adding one such figure to the 384 MB floor would already overflow; the second app adds to a
  // sum that is saturated. The total stays at the int64 maximum and is then cut to 8192 - 2048 =
  // 6144.
  huge.name = "big";
  huge.min_memory_mb = std::numeric_limits<int64_t>::max();  // a volume's figure
  c.apps = {huge, huge};
  testing::LogCapture logs;
  platform::QEMUSpec s = baseGuestSpec(c, 8192, logs.log());
  EXPECT_EQ(s.memory_mb, 6144);
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{"guest memory: the apps ask for 9223372036854775807 MB; "
                                      "starting with this PC's ceiling of 6144 MB"}));
  // The PC's memory unknown: nothing to hold it to.
  EXPECT_EQ(baseGuestSpec(c, 0).memory_mb, std::numeric_limits<int64_t>::max());
}

TEST(GuestSpecFor, IpvtapSharesParentAddress) {
  testing::TempDir dir;
  Config c = config(dir);
  // The network setting is reached through a pointer, so a change made here is seen by the next
  // guestSpecFor call on the same configuration.
  c.net->Set({.parent = "eth0", .ipvtap = true});
  platform::QEMUSpec s = guestSpecFor(c, 8192, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(s.net_mode, "ipvtap");
  EXPECT_EQ(s.system_mac, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(s.service_mac, "aa:bb:cc:dd:ee:ff");
  // An unknown parent address gives an empty MAC, not the derived one.
  EXPECT_EQ(guestSpecFor(c, 8192, "").system_mac, "");
  // The new setting replaces the old one whole, so ipvtap is off again and the parent address
  // passed in is ignored in favour of the derived MAC.
  c.net->Set({.parent = "eth0", .bridge = true});
  EXPECT_EQ(guestSpecFor(c, 8192, "aa:bb:cc:dd:ee:ff").system_mac, "52:54:00:f5:03:45");
}

TEST(BareIP, Cases) {
  EXPECT_EQ(bareIP("10.1.2.3/24"), "10.1.2.3");
  EXPECT_EQ(bareIP("10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(bareIP(""), "");
}

TEST(NodeRoute, CompleteOnlyWithTapAndAddresses) {
  testing::TempDir dir;
  // Each of the three middle rows lacks just one of the needed values, which shows that each is
  // required on its own. The addresses carry a prefix length, so the last row also checks that it
  // is cut off.
  struct Case {
    std::string label, tap, guest, host;
    bool complete;
  } cases[] = {
      {"nothing", "", "", "", false},
      {"no tap", "", "10.200.0.2/30", "10.200.0.1/30", false},
      {"no host address", "wit0", "10.200.0.2/30", "", false},
      {"no guest address", "wit0", "", "10.200.0.1/30", false},
      {"complete", "wit0", "10.200.0.2/30", "10.200.0.1/30", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    Config c = config(dir);
    c.witness_tap = k.tap;
    c.system_cidr = k.guest;
    c.system_host_cidr = k.host;
    auto [r, ok] = nodeRoute(c);
    EXPECT_EQ(ok, k.complete);
    std::vector<platform::NodeRoute> set;
    // The setter refuses on purpose: "refused" coming back shows both that it was called and that
    // its status is passed on, while an empty message means success without a call.
    base::Status got = setNodeRoute(c, base::Context::Background(),
                                    [&](const base::Context&, const platform::NodeRoute& route) {
                                      set.push_back(route);
                                      return base::Status(base::Fail(base::Errorf("refused")));
                                    });
    // The setter's answer comes back; without a complete route it is never asked.
    EXPECT_EQ(base::MessageOf(got), k.complete ? "refused" : "");
    ASSERT_EQ(set.size(), k.complete ? 1u : 0u);
    if (!k.complete) continue;
    EXPECT_EQ(set[0].guest_ip, "10.200.0.2");
    EXPECT_EQ(set[0].dev, "wit0");
    EXPECT_EQ(set[0].src, "10.200.0.1");
    // The same value is expected of witness_mac in the FieldsAndIdentities test; the route and the
    // guest have to agree on it.
    EXPECT_EQ(set[0].lladdr, "52:54:00:6b:86:cc");
    EXPECT_EQ(r.guest_ip, set[0].guest_ip);
  }
}

TEST(PrivHostMAC, ReadsTheWitnessTap) {
  testing::TempDir dir;
  Config c = config(dir);
  testing::ScriptedRunner runner;
  // The routes run their commands through the scripted runner, so the host's own links are not
  // consulted.
  platform::Routes routes(runner);
  testing::LogCapture log;
  // No tap: nothing is run.
  EXPECT_EQ(privHostMAC(c, base::Context::Background(), routes, log.log()), "");
  c.witness_tap = "wit0";
  // The output holds two addresses; the one after link/ether is wanted, not the broadcast address
  // after brd.
  runner.Expect({"ip", "link", "show", "wit0"})
      .Output(
          "7: wit0: <BROADCAST> mtu 1500\n    link/ether 02:11:22:33:44:55 brd "
          "ff:ff:ff:ff:ff:ff\n");
  EXPECT_EQ(privHostMAC(c, base::Context::Background(), routes, log.log()), "02:11:22:33:44:55");
  EXPECT_TRUE(log.Lines().empty());
  // A failing command gives an empty MAC and one log line that carries the exit status and the
  // command's own output, without its final newline.
  runner.Expect({"ip", "link", "show", "wit0"})
      .ExitCode(1)
      .Output("Device \"wit0\" does not exist.\n");
  EXPECT_EQ(privHostMAC(c, base::Context::Background(), routes, log.log()), "");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"private link: cannot read wit0's MAC (platform: "
                                                  "ip link show wit0: exit status 1: Device "
                                                  "\"wit0\" does not exist.) -- the guest will "
                                                  "fall back to ARP, which on an unaddressed link "
                                                  "sources from the wrong NIC"});
  EXPECT_TRUE(runner.Verify());
}

TEST(LogAcceleration, Lines) {
  // The warning is kept in two halves because the CPU name goes between them. The requested
  // accelerator is the same in each row, so a row's outcome depends on the answer and not on the
  // request.
  const std::string tcg =
      "WARNING: this guest is EMULATED, not accelerated — qemu fell back to TCG. Either this "
      "host has no virtualisation extensions available (check the firmware, or nested virt if "
      "this host is itself a VM), or it has them and qemu could not use them (check /dev/kvm "
      "permissions and that the kvm module is loaded). It runs correctly but roughly an order "
      "of magnitude slower, and disk/crypto-heavy work (sha256, TLS, checksums) suffers most. "
      "Requested accel=\"whpx:tcg\" cpu=";
  const std::string tcg_end =
      ". This is a supported configuration, so nothing else will report it: start any "
      "performance question here.";
  struct Case {
    std::string label, qmp, cpu;
    base::Result<std::string> answer;
    std::vector<std::string> want;
  } cases[] = {
      {"kvm",
       "/run/q.sock",
       "max",
       "kvm",
       {"guest accelerated by kvm (accel=\"whpx:tcg\" cpu=\"max\")"}},
      {"whpx, no CPU model",
       "/run/q.sock",
       "",
       "whpx",
       {"guest accelerated by whpx (accel=\"whpx:tcg\" cpu=\"qemu default\")"}},
      {"tcg", "/run/q.sock", "max", "tcg", {tcg + "\"max\"" + tcg_end}},
      {"tcg, no CPU model", "/run/q.sock", "", "tcg", {tcg + "\"qemu default\"" + tcg_end}},
      {"QMP fails",
       "/run/q.sock",
       "max",
       base::Fail(base::Errorf("dial unix /run/q.sock: refused")),
       {"could not ask qemu which accelerator is in use (dial unix /run/q.sock: refused); accel "
        "was requested as \"whpx:tcg\""}},
      {"no monitor: not asked", "", "max", base::Fail(base::Errorf("must not be asked")), {}},
  };
  // In the last row the reader would answer with an error, which would be logged if it were asked;
  // the empty list of wanted lines therefore shows that it was not.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    platform::QEMUSpec spec;
    spec.qmp_sock = k.qmp;
    spec.accel = "whpx:tcg";
    spec.cpu_model = k.cpu;
    testing::LogCapture log;
    logAccelerationWith(
        base::Context::Background(), [&](const base::Context&) { return k.answer; }, log.log(),
        spec);
    EXPECT_EQ(log.Lines(), k.want);
  }
}

// Through a Guest handle whose monitor is not there: the failure is what gets logged.
TEST(LogAcceleration, GuestWithoutMonitor) {
  testing::TempDir dir;
  platform::QEMUSpec spec;
  spec.qmp_sock = dir.Path("qmp.sock");
  spec.accel = "kvm:tcg";
  // Nothing listens at this path in the fresh temporary folder, so asking for the accelerator has
  // to fail.
  platform::Guest guest("", spec.qmp_sock, "", nullptr);
  testing::LogCapture log;
  // The deadline keeps the test from hanging should the connection attempt wait.
  auto ctx = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  logAcceleration(ctx.first, guest, log.log(), spec);
  // This must be an ASSERT: the lines below index the first entry, which would be out of range if
  // nothing was logged.
  ASSERT_EQ(log.Lines().size(), 1u);
  // rfind from position 0 is a prefix test. The error text in the middle is left unchecked, and
  // the two ends of the line are compared.
  EXPECT_EQ(log.Lines()[0].rfind("could not ask qemu which accelerator is in use (", 0), 0u);
  EXPECT_NE(log.Lines()[0].find("accel was requested as \"kvm:tcg\""), std::string::npos);
}

TEST(CurrentSystem, RecordedReleaseVersion) {
  testing::TempDir dir;
  // The diskless row has a valid record with a version, so its empty answer can only come from the
  // diskless check. The "not JSON" text stops at the bracket because the decoder's own message
  // follows it.
  struct Case {
    std::string label;
    std::optional<std::string> record;  // the file's bytes; none: no file
    bool diskless;
    std::string want;
    std::string want_log;  // of cachedGuestRelease, with "<path>" for the record's path
  } cases[] = {
      {"recorded",
       R"({"chain":"vm","platform":"amd64","version":"v1.20240601-3.ab12cd","system":"/nix/store/x-nixos","artifacts":[]})",
       false, "v1.20240601-3.ab12cd", ""},
      {"diskless node reports none", R"({"version":"v1.2"})", true, "", ""},
      {"no record", std::nullopt, false, "",
       "guest update: no recorded guest release at <path> (open <path>: no such file or "
       "directory)"},
      {"not JSON", "{", false, "", "guest update: recorded guest release at <path> unreadable ("},
      {"no version", R"({"chain":"vm"})", false, "",
       "guest update: recorded guest release at <path> unreadable (<nil>)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    Config c = config(dir, {{"ROLE", k.diskless ? "diskless" : "anchor"}});
    std::string path = c.guest_release_cache;
    ASSERT_EQ(path, dir.path() + "/state/guest-release.json");
    // The rows share one folder, so the record of the row before has to go first, or "no record"
    // would find it. Removing a file that is not there is no error.
    std::filesystem::remove(path);
    if (k.record) {
      std::filesystem::create_directories(dir.Path("state"));
      dir.WriteFile("state/guest-release.json", *k.record);
    }
    EXPECT_EQ(currentSystem(c), k.want);
    // cachedGuestRelease does not look at diskless and would return this row's record, so the
    // checks below do not apply to it.
    if (k.diskless) continue;
    testing::LogCapture log;
    std::optional<install::Manifest> got = cachedGuestRelease(c, log.log());
    EXPECT_EQ(got.has_value(), !k.want.empty());
    std::string want_log = k.want_log;
    // The "no record" line names the path twice, hence the loop; 6 is the length of "<path>". It
    // ends because the path put in does not contain that marker.
    for (size_t at; (at = want_log.find("<path>")) != std::string::npos;)
      want_log.replace(at, 6, path);
    if (want_log.empty()) {
      EXPECT_TRUE(log.Lines().empty());
    } else {
      ASSERT_EQ(log.Lines().size(), 1u);
      // Only as much of the line as the row gives is compared, which lets a row leave out the end
      // of a decoder message.
      EXPECT_EQ(log.Lines()[0].substr(0, want_log.size()), want_log);
    }
  }
  // An empty setting turns the record off, silently.
  Config off = config(dir, {{"GUEST_RELEASE_CACHE", ""}});
  // Clearing the field makes the path empty whatever the loader did with the empty variable.
  off.guest_release_cache.clear();
  testing::LogCapture log;
  EXPECT_FALSE(cachedGuestRelease(off, log.log()));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(GuestSpec, TapsByFriendlyNameAndTheParentsMacFromTheInventory) {
  testing::TempDir dir;
  // The system tap is configured by its friendly name, the witness tap by a name the inventory
  // will not list, so both branches of the tap lookup are taken.
  Config c = config(dir, {{"SYSTEM_TAP", nic::kTapName}, {"WITNESS_TAP", "wit0"}});
  c.net->Set({.parent = nic::kBridgeName, .ipvtap = true});
  testing::FakeNetwork adapters;
  adapters.Add({.name = nic::kTapName, .guid = "pelmorguestlink", .tap = true}, false);
  // The inventory holds the MAC as bare hex digits; the specification must show it with colons.
  adapters.Add({.name = nic::kBridgeName, .guid = "pelmorbridge", .mac = "0a1b2c3d4e5f"});
  platform::QEMUSpec s = guestSpec(c, adapters);
  EXPECT_EQ(s.system_tap, "pelmorguestlink");
  EXPECT_EQ(s.witness_tap, "wit0");  // not listed: named as configured
  EXPECT_EQ(s.system_mac, "0a:1b:2c:3d:4e:5f");
  // guestSpec reads the inventory afresh on each call, so this edit is seen by the next one. A MAC
  // of zeros counts as none, and under ipvtap the guest's system MAC is then empty, not derived.
  adapters.Find(nic::kBridgeName)->mac = "000000000000";
  EXPECT_EQ(guestSpec(c, adapters).system_mac, "");
}

}  // namespace
}  // namespace pelmor::host::internal
