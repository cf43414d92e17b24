/*
 * Runs the one-shot commands directly and compares their exit codes and whole output, so a change
 * of wording fails here too. The power-off is tried against a socket path where nothing exists and
 * against a real QEMU process, which the test starts, waits for and stops itself.
 */
#include "agent/host/one_shots.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;

TEST(GuestShutdownTest, NoMonitorMeansTheGuestIsOff) {
  testing::TempDir dir;
  testing::LogCapture log;
  EXPECT_EQ(guestShutdown(base::Context::Background(), dir.Path("qmp.sock"), log.log()), 0);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"guest-shutdown: the guest powered off cleanly"});
}

// A QEMU machine with nothing in it takes the power button and never powers off: its monitor
// keeps answering, and after the grace the command says so and still exits 0.
TEST(GuestShutdownTest, AMonitorThatKeepsAnsweringFailsAfterTheGrace) {
  if (!base::LookPath("qemu-system-x86_64")) {
    PELMOR_SKIP_WITHOUT_PEER("qemu-system-x86_64 is not installed");
  }
  testing::TempDir dir;
  const std::string sock = dir.Path("qmp.sock");
  auto [qemu_ctx, stop_qemu] = base::WithCancel(base::Context::Background());
  // Run occupies its thread while QEMU runs, so it gets one of its own and is ended through its
  // context.
  auto qemu = std::async(std::launch::async, [&, ctx = qemu_ctx] {
    return base::Run(ctx, {"qemu-system-x86_64", "-M", "none", "-accel", "tcg", "-nodefaults",
                           "-display", "none", "-qmp", "unix:" + sock + ",server=on,wait=off"});
  });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The wait on the future is also the loop's 50 ms pause, and it ends the loop early if QEMU
  // exits before making its socket.
  while (!std::filesystem::exists(sock) && std::chrono::steady_clock::now() < deadline &&
         qemu.wait_for(50ms) != std::future_status::ready) {
  }
  ASSERT_TRUE(std::filesystem::exists(sock));

  testing::LogCapture log;
  // One second replaces the default grace of 60 s to keep the test short; the same value appears
  // in the expected line as "1s".
  EXPECT_EQ(guestShutdown(base::Context::Background(), sock, log.log(), 1s), 0);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"guest-shutdown: platform: guest at " + sock +
                                                  " still running 1s after the power button "
                                                  "(systemd will stop the VM the hard way)"});
  // The cancel comes before the wait: this machine ignores the power button, so waiting first
  // would hang.
  stop_qemu();
  qemu.wait();
}

TEST(FetchUpdateTest, RefusesAndNamesTheReinstall) {
  std::ostringstream out;
  EXPECT_EQ(fetchUpdate(out), 1);
  EXPECT_EQ(out.str(),
            "this machine's update scripts predate the release it was offered; reinstall pelmor "
            "to keep updating\n");
}

}  // namespace
}  // namespace pelmor::host
