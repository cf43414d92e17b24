// The control channel end to end: our guest agent in the test guest under QEMU, driven over the
// virtio serial port's Unix socket with the frame writer and reader both ends share.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "agent/guestagent/records_hello.h"
#include "agent/guestagent/verbs.h"
#include "agent/guestfirmware/fd_stream.h"
#include "agent/guestfirmware/frame.h"
#include "agent/guestfirmware/protocol.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "testing/temp_dir.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using guestfirmware::Request;
using guestfirmware::Response;

// Boot under TCG takes 10-30 s; the first answer waits for the agent to open its port.
constexpr auto kFirstAnswer = 180s;
constexpr auto kAnswer = 60s;

int ConnectUnix(const std::string& path, std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(100ms);
  }
  return -1;
}

class GuestChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the test guest needs root (QEMU, the kernel package)";
    if (!base::LookPath("qemu-system-x86_64"))
      GTEST_SKIP() << "qemu-system-x86_64 is not installed";
    auto built = base::RunChecked(
        base::Context::Background(),
        {PELMOR_SOURCE_DIR "/tests/guest/build-test-guest", PELMOR_GUEST_AGENT_BINARY});
    ASSERT_TRUE(built) << built.error().message();
    const std::string guest(base::TrimSpace(*built));
    const std::string state = dir_.Path("state.img");
    int fd = ::open(state.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
    ::close(fd);
    socket_ = dir_.Path("control.sock");
    std::tie(qemu_ctx_, stop_qemu_) = base::WithCancel(base::Context::Background());
    std::vector<std::string> argv{"qemu-system-x86_64",
                                  "-accel",
                                  "tcg",
                                  "-cpu",
                                  "max",
                                  "-m",
                                  "512",
                                  "-smp",
                                  "2",
                                  "-kernel",
                                  guest + "/vmlinuz",
                                  "-initrd",
                                  guest + "/initrd.gz",
                                  "-append",
                                  "console=ttyS0 panic=-1 quiet",
                                  "-nographic",
                                  "-no-reboot",
                                  "-device",
                                  "virtio-serial-pci",
                                  "-chardev",
                                  "socket,id=ctl,path=" + socket_ + ",server=on,wait=off",
                                  "-device",
                                  "virtserialport,chardev=ctl,name=pelmor.control",
                                  "-drive",
                                  "file=" + state + ",if=none,id=st,format=raw",
                                  "-device",
                                  "virtio-blk-pci,drive=st,serial=pelmor-state"};
    qemu_.Go([this, argv] {
      base::RunResult result = base::Run(qemu_ctx_, argv);
      std::lock_guard lock(mutex_);
      qemu_output_ = result.output;
      qemu_exited_ = true;
    });
  }

  void TearDown() override {
    if (stop_qemu_) stop_qemu_();
    qemu_.Wait();
    if (HasFailure()) std::cerr << "QEMU's console:\n" << QemuOutput() << "\n";
  }

  std::string QemuOutput() {
    std::lock_guard lock(mutex_);
    return qemu_output_;
  }
  bool QemuExited() {
    std::lock_guard lock(mutex_);
    return qemu_exited_;
  }

  void Send(guestfirmware::Stream& port, uint64_t id, std::string verb, std::string payload = "") {
    auto body = base::EncodeJson(Request{id, std::move(verb), {std::move(payload)}});
    ASSERT_TRUE(body);
    ASSERT_TRUE(guestfirmware::WriteFrame(port, *body));
  }

  // The next response, or a failure once `within` passes (the port is closed to end the read).
  Response Receive(guestfirmware::Stream& port, std::chrono::seconds within) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), within);
    auto closer = ctx.OnCancel([&port, ctx = ctx] {
      if (ctx.Err().error().Is(base::kErrDeadlineExceeded)) port.Close();
    });
    auto body = guestfirmware::ReadFrame(port);
    cancel();
    EXPECT_TRUE(body) << "no answer within " << within.count() << " s: " << body.error().message();
    if (!body) return {};
    auto response = base::DecodeJson<Response>(*body);
    EXPECT_TRUE(response) << *body;
    return response ? *response : Response{};
  }

  testing::TempDir dir_;
  std::string socket_;
  base::Context qemu_ctx_ = base::Context::Background();
  base::CancelFunc stop_qemu_;
  base::TaskGroup qemu_;
  std::mutex mutex_;
  std::string qemu_output_;
  bool qemu_exited_ = false;
};

TEST_F(GuestChannelTest, HelloTimezoneCancelAndPowerOff) {
  int fd = ConnectUnix(socket_, 60s);
  ASSERT_GE(fd, 0) << "QEMU's control socket never answered";
  guestfirmware::FdStream port(fd, socket_);

  // Written at once, before the guest has booted: the frame waits in QEMU until the agent
  // opens its port.
  Send(port, 1, "hello");
  Response hello = Receive(port, kFirstAnswer);
  ASSERT_EQ(hello.id, 1u);
  ASSERT_EQ(hello.error, "");
  auto greeting = base::DecodeJson<guestagent::Hello>(hello.payload.text);
  ASSERT_TRUE(greeting) << hello.payload.text;
  EXPECT_EQ(greeting->capabilities, guestagent::GuestCapabilities());
  EXPECT_THAT(greeting->boot_id, ::testing::MatchesRegex("[0-9a-f-]+"));
  EXPECT_EQ(greeting->boot_id.size(), 36u);
  EXPECT_EQ(greeting->bundle, "");

  Send(port, 2, "sys.timezone", R"({"zone":"Europe/Berlin"})");
  Response zone = Receive(port, kAnswer);
  EXPECT_EQ(zone.id, 2u);
  EXPECT_EQ(zone.error, "");

  Send(port, 3, "sys.timezone", R"({"zone":"Europe/../etc"})");
  Response refused = Receive(port, kAnswer);
  EXPECT_EQ(refused.error, R"(sys.timezone: "Europe/../etc" is not a timezone name)");

  // The state disk never reaches a terabyte: the request waits until it is cancelled.
  Send(port, 4, "storage.grow", R"({"size":1099511627776})");
  std::this_thread::sleep_for(1s);
  Send(port, 5, "cancel", R"({"id":4})");
  Response first = Receive(port, kAnswer);
  Response second = Receive(port, kAnswer);
  if (first.id == 4) std::swap(first, second);
  EXPECT_EQ(first.id, 5u);
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(second.id, 4u);
  EXPECT_EQ(second.error, "context canceled");

  Send(port, 6, "os.poweroff");
  Response off = Receive(port, kAnswer);
  EXPECT_EQ(off.id, 6u);
  EXPECT_EQ(off.error, "");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!QemuExited() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(QemuExited()) << "QEMU still runs a minute after os.poweroff";
}

}  // namespace
}  // namespace pelmor
