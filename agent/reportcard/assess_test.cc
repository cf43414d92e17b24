/*
 * Tests the report's rules by starting from one machine that passes everything, changing a fact or
 * two, and comparing the resulting row with the expected status and texts. Most tests go through
 * the full assembly and pick a row by name; the disk and network-speed tests also call their check
 * directly, because its answer may be no row at all. Tables hold the values on each side of a
 * limit. Several tests keep changing the same facts from step to step, so the order of their
 * statements matters.
 */
#include "agent/reportcard/assess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/nic/selection.h"

namespace pelmor::reportcard {
namespace {

// A machine that passes every row.
HostFacts good() {
  // The encryption mode is left at its default, which is why the CPU's AES flag has to be set for
  // that row to pass.
  HostFacts f;
  f.cpu_aes = true;
  f.mem_total_mb = 16000;
  f.nic.dev = "Ethernet";
  // 102400 MB is far above the 13312 MB that the disk row needs to pass with nothing kept.
  f.disk_free_mb = 100 * 1024;
  f.host_cidr = "192.168.1.20/24";
  f.vip_addr = "192.168.1.50/24";
  f.host_leased = true;
  f.hypervisor = true;
  f.elevated = true;
  f.tap = true;
  f.mdns = true;
  // Exactly on the limit, so it is the fastest card that still gets no speed advisory.
  f.nic_speed_bps = 1'000'000'000;
  return f;
}

// The pointer leads into the report, so the report must outlive it. A call on a temporary report
// may only compare the result with null within the same statement.
const Check* row(const Report& report, const std::string& name) {
  for (const Check& c : report) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Returns a copy, since the report ends with this function. A missing row is recorded as a failure
// and an empty check is returned, so the test goes on to its other comparisons and does not read
// through null.
Check only(const HostFacts& f, const std::string& name,
           const PlatformTexts& texts = WindowsTexts()) {
  Report report = Assess(f, texts);
  const Check* c = row(report, name);
  EXPECT_NE(c, nullptr) << name;
  return c ? *c : Check{};
}

TEST(Assess, RowsInOrderOnAGoodMachine) {
  Report report = Assess(good(), WindowsTexts());
  std::vector<std::string> names;
  for (const Check& c : report) names.push_back(c.name);
  // The list is compared whole, so an extra, missing or moved row fails. The speed advisory is not
  // expected here.
  EXPECT_EQ(names, (std::vector<std::string>{"admin", "hypervisor", "tap", "memory", "disk",
                                             "network", "mdns", "encryption", "vip"}));
  // Checked apart from the statuses below: admission judges the report as a whole, while the loop
  // names the row that failed to pass.
  EXPECT_TRUE(Admit(report));
  for (const Check& c : report) EXPECT_EQ(c.status, kPass) << c.name << ": " << c.detail;
}

TEST(Assess, WindowsTexts) {
  HostFacts f = good();
  EXPECT_EQ(only(f, "admin"), (Check{"admin", kPass, "running as an administrator", ""}));
  EXPECT_EQ(only(f, "hypervisor"),
            (Check{"hypervisor", kPass,
                   "the Windows hypervisor is running (WHPX can accelerate the VM)", ""}));
  EXPECT_EQ(only(f, "tap"), (Check{"tap", kPass, "the TAP driver is installed", ""}));
  EXPECT_EQ(only(f, "mdns"),
            (Check{"mdns", kPass, "this machine can resolve .local names (mDNS)", ""}));
  // From here each fact is at its worst, except that the hypervisor is pending, which must warn
  // and not refuse.
  f.elevated = false;
  f.hypervisor = false;
  f.hypervisor_pending = true;
  f.tap = false;
  f.mdns = false;  // Windows resolves them itself
  EXPECT_EQ(only(f, "admin"),
            (Check{"admin", kRefuse, "not running as an administrator",
                   "run the installer as an administrator: it registers a service and builds a "
                   "network bridge"}));
  EXPECT_EQ(only(f, "hypervisor"),
            (Check{"hypervisor", kWarn,
                   "Windows Hypervisor Platform is on, and starts at the next restart",
                   "the install ends by asking for that restart; if this machine has restarted "
                   "since the feature was turned on, virtualization (VT-x / AMD-V) is off in its "
                   "firmware settings"}));
  EXPECT_EQ(only(f, "tap"), (Check{"tap", kRefuse, "the TAP driver (tap-windows6) is not installed",
                                   "the installer installs it, before this check runs"}));
  EXPECT_EQ(only(f, "mdns").status, kPass);
  // With neither running nor pending left, the hypervisor row reaches its last choice and refuses.
  f.hypervisor_pending = false;
  EXPECT_EQ(only(f, "hypervisor"),
            (Check{"hypervisor", kRefuse, "Windows Hypervisor Platform is not enabled",
                   "the installer turns it on; by hand: Settings > Optional features > More "
                   "Windows features > Windows Hypervisor Platform, then restart"}));
}

TEST(Assess, LinuxHypervisorWarnsAndNeverPends) {
  HostFacts f = good();
  EXPECT_EQ(only(f, "hypervisor", LinuxTexts()).status, kPass);
  f.hypervisor = false;
  const Check none = only(f, "hypervisor", LinuxTexts());
  EXPECT_EQ(none, (Check{"hypervisor", kWarn,
                         "no usable KVM: the VM runs under TCG, several times slower",
                         "turn virtualization (VT-x / AMD-V) on in the firmware settings and load "
                         "kvm_intel or kvm_amd"}));
  // A warning must not block the install: without KVM the VM still runs, only slower.
  EXPECT_TRUE(Admit(Assess(f, LinuxTexts())));
  // The same missing fact that passes with the Windows texts warns with the Linux ones, which
  // shows that the platform's texts decide the status too.
  f.mdns = false;
  EXPECT_EQ(only(f, "mdns", LinuxTexts()).status, kWarn);
  EXPECT_EQ(only(f, "mdns", LinuxTexts()).detail,
            "this machine cannot resolve .local names (mDNS)");
}

TEST(Assess, Memory) {
  struct Case {
    int64_t mb;
    Check want;
  };
  const std::string warn_fix =
      "8 GB is recommended; a cheap SO-DIMM upgrade pays off if this box hosts more than the "
      "basics";
  const std::string refuse_fix =
      "add RAM to at least 4 GB (often a cheap SO-DIMM); below this a machine can't run the VM "
      "reliably";
  // The pairs 7680 and 7679, and 3584 and 3583, sit on each side of the two limits. 3900 stands
  // for a machine inside the warning band, and 0 must refuse and not drop the row.
  for (const Case& c : {
           Case{7680, {"memory", kPass, "7680 MB RAM", ""}},
           Case{7679, {"memory", kWarn, "7679 MB RAM (below the 8 GB recommended)", warn_fix}},
           Case{3900, {"memory", kWarn, "3900 MB RAM (below the 8 GB recommended)", warn_fix}},
           Case{3584, {"memory", kWarn, "3584 MB RAM (below the 8 GB recommended)", warn_fix}},
           Case{3583, {"memory", kRefuse, "3583 MB RAM (below the 4 GB floor)", refuse_fix}},
           Case{0, {"memory", kRefuse, "0 MB RAM (below the 4 GB floor)", refuse_fix}},
       }) {
    HostFacts f = good();
    f.mem_total_mb = c.mb;
    EXPECT_EQ(only(f, "memory"), c.want) << c.mb;
  }
}

TEST(Assess, Disk) {
  // An empty fix in the expected check means that the fix is not compared; an absent check means
  // that no row is expected.
  struct Case {
    int64_t free;
    bool kept_data, kept_state;
    std::optional<Check> want;
  };
  const std::string all = "the VM image, a 4 GB data volume, a 1 GB VM disk";
  // The need changes with what is kept: 6144 MB with nothing kept, 1024 with both disks, 2048 with
  // only the data disk and 5120 with only the state disk. That is why 1536 only warns with both
  // kept, while 4000 refuses with just the state disk. The limits are compared in MB but shown in
  // rounded GB, so 6143 refuses although it reads "6 GB free", and 6144 + 7167 warns at the same
  // "13 GB free" that passes one MB later.
  const std::vector<Case> cases = {
      {10240, false, false,
       Check{"disk", kWarn, "10 GB free",
             "pelmor uses 6 GB (" + all +
                 "); a Home Assistant adds about 5 GB, and this computer should keep about 2 GB "
                 "free for its own system"}},
      {1536, true, true,
       Check{"disk", kWarn, "1.5 GB free",
             "pelmor uses 1 GB (the VM image); a Home Assistant adds about 5 GB, and this "
             "computer should keep about 2 GB free for its own system"}},
      {6143, false, false,
       Check{"disk", kRefuse, "6 GB free (pelmor uses 6 GB)",
             "free at least 6 GB for " + all + ", plus about 2 GB for this computer's own system"}},
      {1000, true, false,
       Check{"disk", kRefuse, "1 GB free (pelmor uses 2 GB)",
             "free at least 2 GB for the VM image, a 1 GB VM disk, plus about 2 GB for this "
             "computer's own system"}},
      {4000, false, true,
       Check{"disk", kRefuse, "3.9 GB free (pelmor uses 5 GB)",
             "free at least 5 GB for the VM image, a 4 GB data volume, plus about 2 GB for this "
             "computer's own system"}},
      {6144, false, false, Check{"disk", kWarn, "6 GB free", ""}},
      {6144 + 7168, false, false, Check{"disk", kPass, "13 GB free", ""}},
      {6144 + 7167, false, false, Check{"disk", kWarn, "13 GB free", ""}},
      {1, false, false, Check{"disk", kRefuse, "0 GB free (pelmor uses 6 GB)", ""}},
      {0, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    HostFacts f = good();
    f.disk_free_mb = c.free;
    f.kept_data_disk = c.kept_data;
    f.kept_state_disk = c.kept_state;
    std::optional<Check> got = internal::diskUse(f);
    // Must stop this test on a mismatch, because the lines below read both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.free;
    if (!got) {
      // The absent row has to stay absent from the assembled report as well, not appear there as
      // an empty check.
      EXPECT_EQ(row(Assess(f, WindowsTexts()), "disk"), nullptr);
      continue;
    }
    EXPECT_EQ(got->status, c.want->status) << c.free;
    EXPECT_EQ(got->detail, c.want->detail) << c.free;
    if (!c.want->fix.empty()) {
      EXPECT_EQ(got->fix, c.want->fix) << c.free;
    }
  }
}

TEST(Assess, Network) {
  const std::string route_detail =
      "no default route, so no device can be identified as the one on your network";
  HostFacts f = good();
  EXPECT_EQ(only(f, "network"),
            (Check{"network", kPass, "Ethernet (it holds this machine's default route)", ""}));
  // Only the override flag changes, so the reason in the brackets changes while the device stays
  // the same.
  f.nic.override = true;
  EXPECT_EQ(only(f, "network").detail, "Ethernet (named by PELMOR_NIC)");

  // A fresh selection clears the device and the override, leaving the error as the only thing to
  // report.
  f.nic = nic::Selection{};
  f.nic.err = base::Error(nic::kErrNoInterfaces);
  Check none = only(f, "network");
  EXPECT_EQ(none.status, kRefuse);
  EXPECT_EQ(none.detail, "no network interface found");
  EXPECT_EQ(none.fix, f.nic.Fix());

  f.nic.err = base::Error(nic::kErrNoDefaultRoute);
  // The candidates should reach the user through the fix, joined by a comma, so that one can be
  // chosen.
  f.nic.candidates = {"eth0", "wlan0"};
  Check route = only(f, "network");
  EXPECT_EQ(route.detail, route_detail);
  EXPECT_EQ(route.fix, f.nic.Fix());
  EXPECT_NE(route.fix.find("eth0, wlan0"), std::string::npos) << route.fix;

  // This error is neither of the two with wording of their own, so the detail falls back to the
  // device and says who named it. The refusal must also keep the whole report from being admitted.
  f.nic.dev = "eth9";
  f.nic.override = true;
  f.nic.err = base::Error::Wrapping("no such device: eth9", {nic::kErrNoSuchDevice});
  Check unknown = only(f, "network");
  EXPECT_EQ(unknown, (Check{"network", kRefuse, "eth9 (named by PELMOR_NIC)", f.nic.Fix()}));
  EXPECT_FALSE(Admit(Assess(f, WindowsTexts())));

  // The error from the steps above has to go first, or the row would refuse before the wireless
  // flag is looked at.
  f.nic = nic::Selection{};
  f.nic.dev = "Wi-Fi";
  f.nic.wireless = true;
  // The name appears twice because the device itself is called "Wi-Fi" and the detail puts it in
  // front of its own wording.
  EXPECT_EQ(only(f, "network"),
            (Check{"network", kWarn, "Wi-Fi is Wi-Fi (it holds this machine's default route)",
                   "Wi-Fi can be unstable; we recommend a wired connection"}));
}

TEST(Assess, EncryptionFollowsTheMode) {
  const Check encrypted{"encryption", kPass,
                        "the data volume will be encrypted (its key is kept beside it, so this "
                        "does not protect a stolen disk)",
                        ""};
  const Check no_aes{"encryption", kWarn,
                     "no AES acceleration on this CPU -- the data volume will be created "
                     "UNENCRYPTED",
                     "nothing to fix here: this is the CPU. Pelmor works normally; it just cannot "
                     "encrypt at rest without paying for it on every write"};
  struct Case {
    std::string mode;
    bool aes;
    Status status;
    std::string detail;
  };
  // Each known mode is tried with and without AES, and only "auto" may change its answer. "aes"
  // looks plausible but is no known mode, so it must refuse even on a CPU that has AES.
  for (const Case& c : {
           Case{"auto", true, kPass, encrypted.detail},
           Case{"auto", false, kWarn, no_aes.detail},
           Case{"adiantum", true, kPass, encrypted.detail},
           Case{"adiantum", false, kPass, encrypted.detail},
           Case{"off", true, kWarn,
                "encryption is off (DATA_ENCRYPTION=off) -- the data volume will be created "
                "UNENCRYPTED"},
           Case{"off", false, kWarn,
                "encryption is off (DATA_ENCRYPTION=off) -- the data volume will be created "
                "UNENCRYPTED"},
           Case{"aes", true, kRefuse, "DATA_ENCRYPTION \"aes\" is not an encryption mode"},
       }) {
    HostFacts f = good();
    f.data_encryption = c.mode;
    f.cpu_aes = c.aes;
    Check got = only(f, "encryption");
    EXPECT_EQ(got.status, c.status) << c.mode << c.aes;
    EXPECT_EQ(got.detail, c.detail) << c.mode << c.aes;
  }
  // The mode is not set here, so this pins the default: it must behave as "auto", passing with AES
  // and warning without. Comparing whole checks covers the fix texts, which the table leaves out.
  HostFacts f = good();
  EXPECT_EQ(only(f, "encryption"), encrypted);
  f.cpu_aes = false;
  EXPECT_EQ(only(f, "encryption"), no_aes);
}

TEST(Assess, ServiceAddress) {
  HostFacts f = good();
  // Without the host's own network there is no address row, and its absence must not block
  // admission.
  f.host_cidr = "";
  EXPECT_EQ(row(Assess(f, WindowsTexts()), "vip"), nullptr);
  EXPECT_TRUE(Admit(Assess(f, WindowsTexts())));
  f = good();
  // The next steps build on this one: an answered address refuses, but once the address is emptied
  // the same flag no longer counts and the row passes. Taking the lease away then turns that pass
  // into a warning.
  f.vip_answered = true;
  EXPECT_EQ(only(f, "vip").status, kRefuse);
  f.vip_addr = "";
  EXPECT_EQ(only(f, "vip").status, kPass);
  f.host_leased = false;
  EXPECT_EQ(only(f, "vip").status, kWarn);
}

TEST(NICSpeed, AdvisoryAboveOneGigabit) {
  HostFacts f = good();
  // The unchanged machine is exactly at 1 Gbit/s and 0 lies below it, so neither gives an
  // advisory.
  EXPECT_FALSE(internal::nicSpeed(f).has_value());
  f.nic_speed_bps = 0;
  EXPECT_FALSE(internal::nicSpeed(f).has_value());
  f.nic_speed_bps = 2'500'000'000;
  EXPECT_EQ(internal::nicSpeed(f),
            (Check{"nic-speed", kWarn, "Ethernet runs at 2.5 Gbit/s",
                   "Pelmor's network bridge turns this card's IPv4 checksum offload off, which "
                   "can hold transfers below that speed; Pelmor will say how to try it back on"}));
  // One decimal is always printed, hence "10.0" and not "10".
  f.nic_speed_bps = 10'000'000'000;
  EXPECT_EQ(internal::nicSpeed(f)->detail, "Ethernet runs at 10.0 Gbit/s");
}

}  // namespace
}  // namespace pelmor::reportcard
