/*
 * Checks, with a real QEMU on a real TAP device, that a launch is refused while another process
 * holds the guest's TAP. The work happens in a private network namespace, which needs root. A QEMU
 * without a control socket is tried first, then one whose socket lies in another node's data
 * folder; the error must name the process or the node. The second QEMU stays up while the launch
 * path, the node's own guest and the other links are tried.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "agent/host/machine/bring_up_machine.h"
#include "agent/host/machine/tap_refusal.h"
#include "agent/platform/tap_holder.h"
#include "base/process.h"
#include "testing/peer.h"
#include "testing/platform/fake_unit_runner.h"
#include "testing/private_network.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

constexpr char kTap[] = "pelmortap0";

// The holder once it shows, for at most 10 s.
std::optional<platform::TapHolder> waitForHolder() {
  // 500 tries 20 ms apart. QEMU starts in the background, so the TAP is not held yet when the
  // constructor returns.
  for (int i = 0; i < 500; ++i) {
    if (auto holder = platform::TapHeldBy(kTap)) return holder;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// QEMU holding the TAP, with the control socket an agent's launch gives it when `sock` is set.
class HoldingQemu {
 public:
  explicit HoldingQemu(const std::string& sock) {
    // No machine, devices or display: the process exists only to keep the TAP open. The scripts
    // are switched off so that QEMU does not try to configure the link.
    std::vector<std::string> argv{
        "qemu-system-x86_64",
        "-machine",
        "none",
        "-nodefaults",
        "-display",
        "none",
        "-netdev",
        std::string("tap,id=n1,ifname=") + kTap + ",script=no,downscript=no"};
    // The socket path on the command line is what ties the holder to a node; without it only the
    // process can be named.
    if (!sock.empty()) {
      argv.insert(argv.end(),
                  {"-chardev", "socket,id=pelmorctl,path=" + sock + ",server=on,wait=off"});
    }
    // Must come before the thread starts, since the thread reads `ctx_`.
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    thread_ = std::jthread([this, argv] { (void)base::Run(ctx_, argv); });
  }
  // Cancelling first is needed: this QEMU does not end by itself, and the join would wait for it.
  // Once the join returns, the run is over and the TAP can be taken again.
  ~HoldingQemu() {
    cancel_();
    thread_.join();
  }

 private:
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::jthread thread_;
};

// Everything runs in a thread of its own inside a network namespace of the test's making, so the
// machine's own links are never looked at or touched, and the namespace ends with the thread.
void inPrivateNetwork(const std::function<void()>& body) {
  // A new thread or process inherits the network namespace of the one that starts it, so the QEMUs
  // begun inside `body` see this TAP. Joining at once keeps the captured references valid.
  std::jthread([&] {
    if (base::Status entered = testing::EnterPrivateNetwork({}); !entered) {
      ADD_FAILURE() << entered.error().message();
      return;
    }
    base::Result<std::string> made = base::RunChecked(
        base::Context::Background(), {"ip", "tuntap", "add", "dev", kTap, "mode", "tap"});
    // A failed assertion leaves only this lambda, so `body` is skipped and the join still happens.
    ASSERT_TRUE(made) << made.error().message();
    body();
  }).join();
}

TEST(TapRefusal, NamesWhatHoldsTheGuestsTapBeforeQemuStarts) {
  if (::geteuid() != 0) PELMOR_SKIP_WITHOUT_PEER("needs root for a network namespace");
  if (!base::LookPath("qemu-system-x86_64")) PELMOR_SKIP_WITHOUT_PEER("needs qemu-system-x86_64");
  testing::TempDir other;
  // The name an install mints and records in its state folder.
  other.WriteFile("state/node-id", "pelmor-node-c0ffee\n");
  // Creates the run folder, because QEMU does not create the directory of its socket.
  other.WriteFile("run/.keep", "");
  const std::string folder = other.path();

  inPrivateNetwork([&] {
    platform::QEMUSpec spec;
    spec.system_tap = kTap;
    EXPECT_EQ(tapRefusal(spec), std::nullopt) << "a tap nobody holds";

    {
      // The scope ends the first QEMU before the second starts, as this TAP takes one holder at a
      // time.
      HoldingQemu qemu("");
      std::optional<platform::TapHolder> holder = waitForHolder();
      ASSERT_TRUE(holder);
      EXPECT_EQ(holder->control_sock, "");
      std::optional<base::Error> refused = tapRefusal(spec);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->message(),
                fmt::format("pelmortap0 is held open by process {} ({}): the guest cannot have its "
                            "network link while it does; end that process first",
                            holder->pid, holder->program));
    }

    // This path ends in the suffix a node's control socket has; what precedes it is the data
    // folder, from which the node's name is read.
    HoldingQemu qemu(folder + "/run/ctl.sock");
    std::optional<platform::TapHolder> holder = waitForHolder();
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->control_sock, folder + "/run/ctl.sock");
    // The holder is the QEMU child, not the test that started it.
    EXPECT_NE(holder->pid, static_cast<uint32_t>(::getpid()));

    // The launch itself refuses, and no unit is started.
    testing::FakeUnitRunner units;
    UnitGuestMachine machine(units);
    base::Result<platform::Guest> launched = machine.Launch(base::Context::Background(), spec);
    ASSERT_FALSE(launched);
    EXPECT_EQ(
        launched.error().message(),
        fmt::format("pelmortap0 is in use by the pelmor node pelmor-node-c0ffee at {} (its guest, "
                    "process {}): this PC's network bridge carries one node; stop that node "
                    "first (PELMOR_DATA_DIR={} pelmor stop)",
                    folder, holder->pid, folder));
    // The refusal has to come before a unit is started, not from a QEMU that failed.
    EXPECT_TRUE(units.Starts().empty());

    platform::QEMUSpec own = spec;
    // The same socket as the holder's marks it as this node's own guest, so there is no refusal
    // although the TAP is still held.
    own.control_sock = folder + "/run/ctl.sock";
    EXPECT_EQ(tapRefusal(own), std::nullopt) << "this node's own guest, still ending";

    struct Case {
      const char* what;
      platform::QEMUSpec spec;
      bool refused;
    };
    // Still names the held TAP as its system link; only the mode differs from the refused spec.
    platform::QEMUSpec passed = spec;
    passed.net_mode = "macvtap";  // the wrapper opens it, not QEMU by name
    platform::QEMUSpec witness;
    witness.witness_tap = kTap;
    platform::QEMUSpec service;
    service.service_tap = kTap;
    // None of these specs has a control socket, so the holder cannot pass for their own guest.
    for (const Case& c :
         {Case{"descriptor passing", passed, false}, Case{"witness link", witness, true},
          Case{"service link", service, true}}) {
      EXPECT_EQ(tapRefusal(c.spec).has_value(), c.refused) << c.what;
    }
  });
}

}  // namespace
}  // namespace pelmor::host
