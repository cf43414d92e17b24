// The link mirror over QMP against a running QEMU (TCG, no disk: the firmware finds nothing to
// boot and the machine stays running) whose NIC is a tap in a bridge: the frames the guest's
// self-announcement puts on the tap are counted on the tap itself. The test runs again inside a
// network namespace of its own, where the bridge, its member (a veth) and the tap live.
#include "agent/host/network/link_mirror.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "agent/nic/inventory.h"
#include "agent/nic/linux_inventory.h"
#include "agent/platform/guest.h"
#include "agent/platform/qmp.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;

constexpr char kInsideEnv[] = "PELMOR_LINK_MIRROR_INSIDE";
constexpr char kGuestMAC[] = "52:54:00:6c:6d:01";
const base::Context kBg = base::Context::Background();

bool inside() { return std::getenv(kInsideEnv) != nullptr; }

base::Status run(std::vector<std::string> argv) {
  base::Result<std::string> out = base::RunChecked(kBg, std::move(argv));
  if (!out) return base::Fail(out.error());
  return {};
}

// Frames the guest sent, as the host's side of the tap receives them.
class TapFrames {
 public:
  explicit TapFrames(const std::string& tap) {
    fd_ = base::UniqueFd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
    sockaddr_ll sa{};
    sa.sll_family = AF_PACKET;
    sa.sll_protocol = htons(ETH_P_ALL);
    sa.sll_ifindex = static_cast<int>(::if_nametoindex(tap.c_str()));
    ok_ = fd_.valid() && sa.sll_ifindex != 0 &&
          ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  }
  bool ok() const { return ok_; }

  // The self-announcements (RARP frames from the guest's MAC) seen until `want` have come or
  // `within` has passed.
  int announcements(int want, base::Duration within) {
    int seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (seen >= want || left.count() <= 0) return seen;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      unsigned char frame[2048];
      const ssize_t n = ::recv(fd_.get(), frame, sizeof frame, 0);
      if (n < 14) continue;
      const unsigned char mac[6] = {0x52, 0x54, 0x00, 0x6c, 0x6d, 0x01};
      if (std::equal(mac, mac + 6, frame + 6) && frame[12] == 0x80 && frame[13] == 0x35) ++seen;
    }
  }

 private:
  base::UniqueFd fd_;
  bool ok_ = false;
};

class LinkMirrorQEMU : public ::testing::Test {
 protected:
  void SetUp() override {
    if (inside()) return;
    if (::geteuid() != 0) PELMOR_SKIP_WITHOUT_PEER("network namespaces and taps need root");
    if (!base::LookPath("ip") || !base::LookPath("qemu-system-x86_64")) {
      PELMOR_SKIP_WITHOUT_PEER("the ip tool and qemu-system-x86_64 are needed");
    }
    ns_ = "plm" + std::to_string(::getpid());
    ASSERT_TRUE(run({"ip", "netns", "add", ns_}));
  }

  void TearDown() override {
    if (inside() || ns_.empty()) return;
    (void)run({"ip", "netns", "del", ns_});
  }

  void runInside() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    base::RunOptions options;
    options.env = {{kInsideEnv, "1"}};
    auto [ctx, cancel] = base::WithTimeout(kBg, 240s);
    base::RunResult child =
        base::Run(ctx, {"ip", "netns", "exec", ns_, self, "--gtest_filter=" + name}, options);
    cancel();
    for (const std::string& line : base::SplitLines(child.output)) {
      if (line.starts_with("bench: ")) std::cout << line << "\n";
    }
    EXPECT_TRUE(child.ok() && child.output.find("[  PASSED  ] 1 test.") != std::string::npos)
        << name << " inside " << ns_ << ": " << base::MessageOf(child.status) << "\n"
        << child.output;
  }

  std::string ns_;
};

// QEMU in the namespace, stopped by its pid when the test ends.
struct Emulator {
  testing::TempDir dir;
  pid_t pid = 0;
  std::string qmp() const { return dir.Path("qmp.sock"); }

  base::Status start() {
    base::Status s = run({"qemu-system-x86_64", "-accel", "tcg", "-nodefaults", "-display", "none",
                          "-m", "64", "-daemonize", "-pidfile", dir.Path("qemu.pid"), "-qmp",
                          "unix:" + qmp() + ",server=on,wait=off", "-netdev",
                          "tap,id=net1,ifname=ptap,script=no,downscript=no", "-device",
                          std::string("virtio-net-pci,netdev=net1,mac=") + kGuestMAC});
    std::ifstream in(dir.Path("qemu.pid"));
    in >> pid;
    return s;
  }
  ~Emulator() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

TEST_F(LinkMirrorQEMU, FollowsTheMemberAndAnnouncesOnlyWithTheLinkUp) {
  if (!inside()) return runInside();
  for (auto argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "link", "add", "pbr", "type", "bridge"},
           {"ip", "link", "set", "pbr", "alias", "Pelmor bridge"},
           {"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "lan0"},
           {"ip", "link", "set", "eth0", "master", "pbr", "up"},
           {"ip", "link", "set", "lan0", "up"},
           {"ip", "tuntap", "add", "dev", "ptap", "mode", "tap"},
           {"ip", "link", "set", "ptap", "master", "pbr", "up"},
           {"ip", "link", "set", "pbr", "up"}}) {
    ASSERT_TRUE(run(argv)) << base::Join(argv, " ");
  }
  Emulator qemu;
  ASSERT_TRUE(qemu.start());
  TapFrames frames("ptap");
  ASSERT_TRUE(frames.ok());

  nic::LinuxInventory platform{{.hardware_kinds = {"veth"}}};
  nic::Inventory inventory(platform);
  const platform::Guest guest("", qemu.qmp(), "", nullptr);
  int asks = 0;
  MirrorDeps deps{
      .member = [&](const std::string& bridge) { return inventory.Member(bridge); },
      .set_link = [&](const base::Context& ctx, bool up) { return guest.SetSystemLink(ctx, up); },
      .announce = [&](const base::Context& ctx) { return guest.AnnounceSelf(ctx); },
      .ask_now = [&] { ++asks; }};
  nic::Spec spec;
  spec.parent = nic::kBridgeName;
  spec.bridge = true;
  testing::LogCapture log;
  linkMirror m;

  // The member is up when the loop starts: the link set up once, no line, no announcement.
  mirrorLink(spec, kBg, m, deps, log.log());
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(frames.announcements(1, 1500ms), 0);

  // The member's peer goes down: the change notice, then the guest's link down within a second.
  base::Result<std::shared_ptr<nic::LinkChangeQueue>> changes = platform.LinkChanges();
  ASSERT_TRUE(changes) << changes.error().message();
  while ((*changes)->TryReceive()) {
  }
  const auto unplugged = std::chrono::steady_clock::now();
  ASSERT_TRUE(run({"ip", "link", "set", "lan0", "down"}));
  for (;;) {
    auto [ctx, cancel] = base::WithTimeout(kBg, 5s);
    ASSERT_TRUE((*changes)->Receive(ctx)) << "no interface-change notice";
    cancel();
    if (!inventory.Member(nic::kBridgeName).up) break;
  }
  mirrorLink(spec, kBg, m, deps, log.log());
  const auto followed = std::chrono::steady_clock::now() - unplugged;
  EXPECT_LT(followed, 1s);
  std::cout << "bench: carrier loss to set_link down through the notice: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(followed).count() << " ms\n";
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0], ::testing::HasSubstr("network: eth0 has no carrier; the guest's "
                                                   "link is down with it"));
  // With its link down the guest announces nothing.
  ASSERT_TRUE(guest.AnnounceSelf(kBg));
  EXPECT_EQ(frames.announcements(1, 1500ms), 0);

  // Back: one line, a renewal asked for, one announcement of five frames.
  ASSERT_TRUE(run({"ip", "link", "set", "lan0", "up"}));
  for (int i = 0; i < 100 && !inventory.Member(nic::kBridgeName).up; ++i) {
    auto [ctx, cancel] = base::WithTimeout(kBg, 100ms);
    (void)(*changes)->Receive(ctx);
    cancel();
  }
  mirrorLink(spec, kBg, m, deps, log.log());
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_THAT(log.Lines()[1], ::testing::HasSubstr("network: eth0 has its carrier back; the "
                                                   "guest's link is up again"));
  EXPECT_EQ(asks, 1);
  EXPECT_EQ(frames.announcements(6, 3s), 5);

  // A paused machine announces nothing at all.
  ASSERT_TRUE(platform::internal::qmpExecute(kBg, qemu.qmp(), "stop"));
  ASSERT_TRUE(guest.AnnounceSelf(kBg));
  EXPECT_EQ(frames.announcements(1, 1500ms), 0);
}

}  // namespace
}  // namespace pelmor::host
