// The control channel end to end: our guest agent in the test guest under QEMU, driven by the
// host's Client over the virtio serial port's Unix socket.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/guestagent/client/client.h"
#include "agent/guestagent/verbs.h"
#include "agent/guestfirmware/conn.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;

// Boot under TCG takes 10-30 s, over two minutes on a loaded machine; the handshake waits for
// the agent to open its port.
constexpr auto kFirstAnswer = 300s;
// One handshake attempt. A guest that has never answered counts no misses, so attempts repeat.
constexpr auto kAttempt = 5s;
constexpr auto kAnswer = 60s;

// QEMU makes its socket a moment after it starts.
std::unique_ptr<guestagent::Client> DialWithin(const std::string& path, base::Duration within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), within);
  for (;;) {
    auto client = guestagent::Client::Dial(ctx, path);
    if (client) return std::move(*client);
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << client.error().message();
      return nullptr;
    }
    std::this_thread::sleep_for(100ms);
  }
}

class GuestChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      PELMOR_SKIP_WITHOUT_PEER("the test guest needs root (QEMU, the kernel package)");
    if (!base::LookPath("qemu-system-x86_64"))
      PELMOR_SKIP_WITHOUT_PEER("qemu-system-x86_64 is not installed");
    // The builder prints the guest's folder on standard output; its tools talk on standard error.
    base::RunOptions separate;
    separate.output = base::OutputMode::kSeparate;
    auto built = base::RunChecked(
        base::Context::Background(),
        {PELMOR_SOURCE_DIR "/tests/guest/build-test-guest", PELMOR_GUEST_AGENT_BINARY}, separate);
    ASSERT_TRUE(built) << built.error().message();
    const std::string guest(base::TrimSpace(*built));
    const std::string state = dir_.Path("state.img");
    int fd = ::open(state.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
    ::close(fd);
    socket_ = dir_.Path("control.sock");
    console_ = dir_.Path("console.log");
    std::tie(qemu_ctx_, stop_qemu_) = base::WithCancel(base::Context::Background());
    std::vector<std::string> argv{"qemu-system-x86_64", "-accel", "tcg", "-cpu", "max", "-m", "512",
                                  "-smp", "2", "-kernel", guest + "/vmlinuz", "-initrd",
                                  guest + "/initrd.gz", "-append", "console=ttyS0 panic=-1 quiet",
                                  // The console goes to a file, which the test reads as it grows.
                                  "-display", "none", "-monitor", "none", "-serial",
                                  "file:" + console_, "-no-reboot", "-device", "virtio-serial-pci",
                                  "-chardev",
                                  "socket,id=ctl,path=" + socket_ + ",server=on,wait=off",
                                  "-device", "virtserialport,chardev=ctl,name=pelmor.control",
                                  "-drive", "file=" + state + ",if=none,id=st,format=raw",
                                  "-device", "virtio-blk-pci,drive=st,serial=pelmor-state"};
    qemu_.Go([this, argv] {
      base::RunResult result = base::Run(qemu_ctx_, argv);
      std::lock_guard lock(mutex_);
      qemu_output_ = result.output;
      qemu_exited_ = true;
    });
  }

  void TearDown() override {
    for (const base::CancelFunc& cancel : cancels_) cancel();
    if (stop_qemu_) stop_qemu_();
    qemu_.Wait();
    if (HasFailure()) {
      std::cerr << "QEMU's output:\n"
                << QemuOutput() << "\nThe guest's console:\n"
                << Console() << "\n";
    }
  }

  std::string Console() {
    base::Result<std::string> text = base::ReadFile(console_);
    return text ? *text : std::string();
  }

  // The console's lines that start with `prefix`, once there is at least one, or none after
  // `within`.
  std::vector<std::string> ConsoleLines(std::string_view prefix, base::Duration within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      std::vector<std::string> lines;
      for (const std::string& line : base::Split(Console(), "\n")) {
        if (line.starts_with(prefix)) lines.push_back(std::string(base::TrimSpace(line)));
      }
      if (!lines.empty() || std::chrono::steady_clock::now() >= deadline) return lines;
      std::this_thread::sleep_for(100ms);
    }
  }

  std::string QemuOutput() {
    std::lock_guard lock(mutex_);
    return qemu_output_;
  }
  // Waits until the guest's console holds `count` lines containing `text`.
  bool ConsoleCounts(std::string_view text, size_t count, base::Duration within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      std::string console = Console();
      size_t seen = 0;
      for (size_t at = console.find(text); at != std::string::npos;
           at = console.find(text, at + text.size())) {
        ++seen;
      }
      if (seen >= count) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
  }
  bool QemuExited() {
    std::lock_guard lock(mutex_);
    return qemu_exited_;
  }

  // A context that ends `within` from now; the cancel function lives as long as the fixture.
  base::Context Within(base::Duration within) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), within);
    cancels_.push_back(cancel);
    return ctx;
  }

  // The first hello of a booting guest. The first attempts go out before the guest has booted:
  // QEMU holds their bytes until the agent opens its port and delivers them late, so their
  // answers match no call and are dropped.
  base::Result<guestagent::Hello> FirstHello(guestagent::Client& client) {
    base::Result<guestagent::Hello> hello = base::Fail(base::Error("no attempt"));
    const auto deadline = std::chrono::steady_clock::now() + kFirstAnswer;
    int attempts = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      ++attempts;
      hello = client.Handshake(Within(kAttempt));
      if (hello || hello.error().Is(guestfirmware::kErrChannelDown)) break;
    }
    if (!hello) ADD_FAILURE() << "after " << attempts << " attempts: " << hello.error().message();
    return hello;
  }

  testing::TempDir dir_;
  std::string socket_;
  std::string console_;
  base::Context qemu_ctx_ = base::Context::Background();
  base::CancelFunc stop_qemu_;
  base::TaskGroup qemu_;
  std::mutex mutex_;
  std::string qemu_output_;
  bool qemu_exited_ = false;
  std::vector<base::CancelFunc> cancels_;
};

TEST_F(GuestChannelTest, HelloTimezoneCancelAndPowerOff) {
  std::unique_ptr<guestagent::Client> client = DialWithin(socket_, 60s);
  ASSERT_TRUE(client) << "QEMU's control socket never answered";
  base::Result<guestagent::Hello> hello = FirstHello(*client);
  ASSERT_TRUE(hello);

  EXPECT_EQ(hello->capabilities, guestagent::GuestCapabilities());
  EXPECT_THAT(hello->boot_id, ::testing::MatchesRegex("[0-9a-f-]+"));
  EXPECT_EQ(hello->boot_id.size(), 36u);
  EXPECT_EQ(client->BootID(), hello->boot_id);
  EXPECT_EQ(hello->bundle, "");
  EXPECT_TRUE(client->SupportsTimezone());
  EXPECT_TRUE(client->Supports("storage.node"));
  EXPECT_TRUE(client->Supports("drbd.adjust"));
  // A verb the guest does not advertise is not supported.
  EXPECT_FALSE(client->Supports("no.such.verb"));

  // The agent serves on for as long as the host stays, well past its five-second stop grace.
  std::this_thread::sleep_for(7s);
  base::Result<guestagent::SystemState> state = client->SystemState(Within(kAnswer));
  ASSERT_TRUE(state) << state.error().message();
  // The test guest's systemctl answers as a healthy system's does: running, nothing failed.
  EXPECT_EQ(state->state, "running");
  EXPECT_THAT(state->failed, ::testing::IsEmpty());

  base::Status zone = client->SetTimezone(Within(kAnswer), "Europe/Berlin");
  EXPECT_TRUE(zone) << zone.error().message();
  EXPECT_EQ(base::MessageOf(client->SetTimezone(Within(kAnswer), "Europe/../etc")),
            R"(sys.timezone: "Europe/../etc" is not a timezone name)");

  // The state disk never reaches a terabyte: the act polls its size every 200 ms for 10 s under
  // the act lock, unless the host gives up and the client's cancel ends it in the guest. Once the
  // guest shows its first poll, the host gives up.
  constexpr std::string_view kPoll = "pelmor-test-guest: blockdev --getsize64 ";
  auto [grow_ctx, give_up] = base::WithCancel(base::Context::Background());
  base::TaskGroup grower;
  base::Status grown;
  grower.Go([&, grow_ctx = grow_ctx] { grown = client->StorageGrow(grow_ctx, int64_t{1} << 40); });
  const bool polling = !ConsoleLines(kPoll, kAnswer).empty();
  give_up();
  grower.Wait();
  ASSERT_TRUE(polling) << "the grow never reached the guest";
  EXPECT_EQ(base::MessageOf(grown), "context canceled");
  // The next act takes the act lock, so the grow has ended in the guest when it is answered.
  zone = client->SetTimezone(Within(kAnswer), "Europe/Berlin");
  EXPECT_TRUE(zone) << zone.error().message();
  // It ended by the cancel, not by its own 10 s wait: on the guest's clock, which that wait
  // reads, the polls stopped well before.
  std::vector<std::string> polls = ConsoleLines(kPoll, 0s);
  ASSERT_FALSE(polls.empty());
  auto uptime = [&](const std::string& line) {
    return std::stod(line.substr(line.rfind(" at ") + 4));
  };
  EXPECT_LT(uptime(polls.back()) - uptime(polls.front()), 8.0)
      << polls.size() << " polls, from " << polls.front() << " to " << polls.back();

  base::Status off = client->PowerOff(Within(kAnswer));
  EXPECT_TRUE(off) << off.error().message();
  const auto exit_deadline = std::chrono::steady_clock::now() + 60s;
  while (!QemuExited() && std::chrono::steady_clock::now() < exit_deadline) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(QemuExited()) << "QEMU still runs a minute after os.poweroff";
  base::Result<guestagent::SystemState> after = client->SystemState(Within(kAnswer));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(guestfirmware::kErrChannelDown)) << after.error().message();
  EXPECT_THAT(Console(), ::testing::Not(::testing::HasSubstr("agent exited")));
}

// The agent that served a host hands the port back when the host leaves and restarts after a
// grace. A host that comes back within that grace must not lose its first hello to the leaving
// agent: only an agent that has closed the port makes QEMU keep the new host's bytes for the next.
TEST_F(GuestChannelTest, AHostThatComesBackSoonIsAnswered) {
  std::unique_ptr<guestagent::Client> client = DialWithin(socket_, 60s);
  ASSERT_TRUE(client) << "QEMU's control socket never answered";
  base::Result<guestagent::Hello> first = FirstHello(*client);
  ASSERT_TRUE(first);
  for (size_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    client.reset();  // the host leaves
    // Back as soon as the guest has seen it leave: inside the leaving agent's grace, while the
    // next agent has not started yet.
    ASSERT_TRUE(ConsoleCounts("the host disconnected", round, kAnswer));
    client = DialWithin(socket_, kAnswer);
    ASSERT_TRUE(client);
    // One hello only, with time for the agent's grace and restart.
    base::Result<guestagent::Hello> again = client->Handshake(Within(kAnswer));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->boot_id, first->boot_id);
  }
}

}  // namespace
}  // namespace pelmor
