// The admin port for real: the system image launched from a host configuration with
// ADMIN_PORT_SOCK set, through the host's own launch code under TCG, and serveAdminPort on the
// socket QEMU opens. The guest's root shell plays the dashboard on /dev/virtio-ports/pelmor.admin;
// the test plays the observe loop.
#include "agent/host/admin_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/host/config.h"
#include "agent/host/data_folder.h"
#include "agent/host/environment.h"
#include "agent/host/guest_spec.h"
#include "agent/platform/cgroup_unit_runner.h"
#include "agent/platform/qemu_launch.h"
#include "agent/platform/thick_disk.h"
#include "base/json.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "testing/peer.h"
#include "testing/platform/debug_shell.h"
#include "testing/temp_dir.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using api::DirectiveOutcome;
using base::Context;

constexpr char kBuilder[] = PELMOR_SOURCE_DIR "/tests/guest/build-guest-image";
constexpr auto kBoot = 300s;
constexpr auto kShell = 120s;

// The observe loop's part: every directive answered at once, but app installs held until the
// test lets them finish.
class Loop {
 public:
  void Run(const Context& ctx, host::LocalRequests& local) {
    for (;;) {
      auto rq = local.TakeUntil(base::SteadyTime::max(), ctx);
      if (!rq) return;
      if (rq->d.kind == "app-install") {
        std::lock_guard lock(mu_);
        held_.push_back(std::move(*rq));
        changed_.notify_all();
        continue;
      }
      rq->resp->Post(api::Done(rq->d.id, "done " + rq->d.kind));
    }
  }
  // Finishes the held installs once `n` are held; false when they are not within a minute.
  bool Finish(size_t n) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, 60s, [&] { return held_.size() >= n; })) return false;
    for (host::LocalRequest& rq : held_) rq.resp->Post(api::Done(rq.d.id, "installed"));
    held_.clear();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<host::LocalRequest> held_;
};

// What the host logged, with the moment of each line.
class Logged {
 public:
  base::Logf logf() {
    return base::Logf([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.push_back({std::string(line), std::chrono::steady_clock::now()});
    });
  }
  // The moment of the first line equal to `text` after `from` (an index), and its index.
  std::optional<std::pair<base::SteadyTime, size_t>> Find(const std::string& text,
                                                          size_t from = 0) {
    std::lock_guard lock(mu_);
    for (size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].text == text) return std::pair{lines_[i].at, i};
    }
    return std::nullopt;
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l.text + "\n";
    return all;
  }

 private:
  struct Line {
    std::string text;
    base::SteadyTime at;
  };
  std::mutex mu_;
  std::vector<Line> lines_;
};

std::vector<DirectiveOutcome> Outcomes(const std::string& lines) {
  std::vector<DirectiveOutcome> out;
  for (const std::string& line : base::SplitLines(lines)) {
    auto o = base::DecodeJson<DirectiveOutcome>(line);
    EXPECT_TRUE(o) << "not an outcome: " << line;
    if (o) out.push_back(*o);
  }
  return out;
}

class AdminPortImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      skip_ = "the system image needs root (mmdebstrap, cgroups)";
      return;
    }
    for (const char* tool : {"qemu-system-x86_64", "qemu-img", "mmdebstrap"}) {
      if (!base::LookPath(tool)) {
        skip_ = fmt::format("{} is not installed (see scripts/packages)", tool);
        return;
      }
    }
    setup_error_ = Boot();
  }

  // Builds (or finds) the image, launches it and opens the port from the guest's shell; the
  // error, or "".
  static std::string Boot() {
    auto [built_ctx, built_cancel] = base::WithTimeout(Context::Background(), 40min);
    base::RunOptions separate;
    separate.output = base::OutputMode::kSeparate;
    base::RunResult built = base::Run(built_ctx, {kBuilder, PELMOR_GUEST_AGENT_BINARY}, separate);
    built_cancel();
    if (!built.ok()) return "build-guest-image: " + built.error_output;

    dir_ = new testing::TempDir();
    host::MapEnvironment env({
        {"ACCEL", "tcg"},
        {"CPU", "max"},
        {"MEMORY_MB", "1024"},
        {"CORES", "2"},
        {"GUEST_IMAGE", std::string(base::TrimSpace(built.output))},
        {"STATE_DISK", dir_->Path("disks/state.raw")},
        {"CONTROL_SOCK", dir_->Path("run/control.sock")},
        {"QMP_SOCK", dir_->Path("run/qmp.sock")},
        {"ADMIN_PORT_SOCK", dir_->Path("run/admin-port.sock")},
        {"GUEST_SERIAL", dir_->Path("log/serial.log")},
        {"SYSTEM_TAP", ""},
    });
    config_ =
        new host::Config(host::ConfigFromEnv(env, host::DataFolder::Linux(dir_->Path("data"))));
    std::filesystem::create_directories(dir_->Path("disks"));
    std::filesystem::create_directories(dir_->Path("data/log"));
    if (auto s = platform::AllocateThick(config_->state_disk, int64_t{128} << 20); !s) {
      return s.error().message();
    }
    auto units = platform::CgroupUnitRunner::Open(fmt::format("pelmor-admin-port-{}", getpid()));
    if (!units) return units.error().message();
    units_ = units->release();

    // The port is served from the start, as the agent does: QEMU's socket appears with the launch.
    auto [ctx, stop] = base::WithCancel(Context::Background());
    stop_ = new base::CancelFunc(stop);
    tasks_ = new base::TaskGroup();
    tasks_->Go([ctx = ctx] { loop_.Run(ctx, local_); });
    tasks_->Go(
        [ctx = ctx] { host::serveAdminPort(ctx, config_->admin_port_sock, local_, log_.logf()); });

    std::string opened = LaunchAndOpen();
    // Now and then the guest's kernel oopses while booting under TCG (an emulator fault, not
    // ours): boot it once more; a second crash fails.
    if (!opened.empty() && KernelCrashed()) {
      fmt::print("admin port: the guest's kernel crashed while booting under TCG; again\n");
      units_->UnitKill(std::string(platform::kGuestUnit));
      (void)platform::RemoveUnit(*units_, platform::kGuestUnit);
      std::filesystem::remove(config_->serial_log);
      delete shell_;
      opened = LaunchAndOpen();
    }
    return opened;
  }

  static std::string LaunchAndOpen() {
    const auto started = std::chrono::steady_clock::now();
    const platform::QEMUSpec qemu = host::guestSpec(*config_);
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 2min);
    auto guest = platform::Launch(ctx, *units_, qemu);
    cancel();
    if (!guest) return guest.error().message();
    shell_ = new testing::DebugShell(qemu.qmp_sock);
    // udev names the port after the boot; the shell answers once its getty runs.
    auto opened = shell_->Run(kBoot,
                              "udevadm settle -t 60; exec 3<>/dev/virtio-ports/pelmor.admin && "
                              "echo opened");
    if (!opened) return opened.error().message();
    if (*opened != "opened") return "the guest could not open its admin port: " + *opened;
    // The dashboard's two moves: send lines, and read outcome lines until one with an id.
    auto defined =
        shell_->Run(kShell,
                    "ask() { printf '%s\\n' \"$@\" >&3; }; "
                    "answers() { local n=$1 l; while [ $n -gt 0 ] && IFS= read -r -t 60 l <&3; do "
                    "echo \"$l\"; n=$((n-1)); done; }; "
                    "answers_to() { local l; while IFS= read -r -t 60 l <&3; do echo \"$l\"; "
                    "case $l in *\"\\\"id\\\":\\\"$1\\\"\"*) break;; esac; done; }; echo defined");
    if (!defined || *defined != "defined") {
      return "defining the shell's helpers: " + (defined ? *defined : defined.error().message());
    }
    fmt::print("admin port: the guest opened its port {} ms after the launch (TCG)\n",
               std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count());
    return "";
  }

  static bool KernelCrashed() {
    auto console = base::ReadFile(config_->serial_log, 64 << 20);
    return console && (console->find("Oops:") != std::string::npos ||
                       console->find("Kernel panic") != std::string::npos);
  }

  static void TearDownTestSuite() {
    if (stop_ != nullptr) (*stop_)();
    delete tasks_;  // joins the server and the loop
    delete shell_;
    if (units_ != nullptr) {
      if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
        auto console = base::ReadFile(config_->serial_log, 64 << 20);
        std::cerr << "host log:\n"
                  << log_.All() << "console tail:\n"
                  << (console ? console->substr(console->size() > 8000 ? console->size() - 8000 : 0)
                              : "")
                  << "\n";
      }
      units_->UnitKill(std::string(platform::kGuestUnit));
      (void)units_->UnitStop(std::string(platform::kGuestUnit));
      ::rmdir(units_->root().c_str());
      delete units_;
    }
    delete config_;
    delete dir_;
  }

  void SetUp() override {
    if (!skip_.empty()) PELMOR_SKIP_WITHOUT_PEER(skip_);
    ASSERT_EQ(setup_error_, "");
  }

  std::string Shell(const std::string& command) {
    auto out = shell_->Run(kShell, command);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : "";
  }

  static inline std::string skip_, setup_error_;
  static inline testing::TempDir* dir_ = nullptr;
  static inline host::Config* config_ = nullptr;
  static inline platform::CgroupUnitRunner* units_ = nullptr;
  static inline testing::DebugShell* shell_ = nullptr;
  static inline base::CancelFunc* stop_ = nullptr;
  static inline base::TaskGroup* tasks_ = nullptr;
  static inline host::LocalRequests local_{nullptr};
  static inline Loop loop_;
  static inline Logged log_;
};

// One boot serves every case: each test process boots its own guest, and TCG boots are the
// expensive part.
class AdminPortImageCases : public AdminPortImageTest {
 protected:
  void AQuickDirectiveIsAnsweredBeforeASlowOne() {
    EXPECT_EQ(Outcomes(Shell("ask '{\"id\":\"slow\",\"kind\":\"app-install\"}' "
                             "'{\"id\":\"quick\",\"kind\":\"app-usage\"}'; answers 1")),
              std::vector{api::Done("quick", "done app-usage")});
    ASSERT_TRUE(loop_.Finish(1));
    EXPECT_EQ(Outcomes(Shell("answers 1")), std::vector{api::Done("slow", "installed")});
  }

  void BlankLinesGetNoAnswer() {
    // An answer to a blank line would come before the wish's.
    EXPECT_EQ(Outcomes(Shell("printf '\\n   \\n\\r\\n\\t \\n' >&3; "
                             "ask '{\"id\":\"after-blank\",\"kind\":\"wish\"}'; answers 1")),
              std::vector{api::Done("after-blank", "done wish")});
  }

  void KindsOfThisMachineAreRefusedByName() {
    EXPECT_EQ(Outcomes(Shell("ask '{\"id\":\"s\",\"kind\":\"STATUS\"}' "
                             "'{\"id\":\"t\",\"kind\":\"stop\"}'; answers 2")),
              (std::vector{api::Failed("s", "the VM may not ask for STATUS; only an app install"),
                           api::Failed("t", "the VM may not ask for stop; only an app install")}));
  }

  void TheThirtyThirdInFlightIsRefused() {
    EXPECT_EQ(
        Outcomes(
            Shell("for i in $(seq 33); do printf '{\"id\":\"f%s\",\"kind\":\"app-install\"}\\n' "
                  "$i; done >&3; answers 1")),
        std::vector{api::Failed("f33", "too many directives from the VM at once; try again")});
    ASSERT_TRUE(loop_.Finish(32));
    std::vector<DirectiveOutcome> finished = Outcomes(Shell("answers 32"));
    std::set<std::string> ids;
    for (const DirectiveOutcome& o : finished) {
      EXPECT_EQ(o, api::Done(o.id, "installed"));
      ids.insert(o.id);
    }
    EXPECT_EQ(ids.size(), 32u);
    EXPECT_EQ(ids.count("f33"), 0u);
  }

  void ATwoMebibyteLineEndsTheConnectionAndTheHostComesBackAfterASecond() {
    // The write waits while the host is away, and its rest reaches the new connection.
    std::vector<DirectiveOutcome> got =
        Outcomes(Shell("{ head -c 2097151 /dev/zero | tr '\\0' a; echo; } >&3; "
                       "ask '{\"id\":\"after-reconnect\",\"kind\":\"backup-list\"}'; "
                       "answers_to after-reconnect"));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), api::Done("after-reconnect", "done backup-list"));
    // What came through of the long line after the reconnect is at most one bad line.
    EXPECT_LE(got.size(), 2u);
    for (size_t i = 0; i + 1 < got.size(); ++i) {
      EXPECT_EQ(got[i].id, "");
      EXPECT_THAT(got[i].detail, ::testing::StartsWith("bad request: invalid character 'a'"));
    }
    auto ended = log_.Find("admin port: bufio.Scanner: token too long; reconnecting");
    ASSERT_TRUE(ended) << log_.All();
    auto again = log_.Find(
        "admin port: serving the guest's dashboard at " + config_->admin_port_sock, ended->second);
    ASSERT_TRUE(again) << log_.All();
    EXPECT_GE(again->first - ended->first, 1s);
    EXPECT_LT(again->first - ended->first, 3s);
  }
};

TEST_F(AdminPortImageCases, TheDashboardsLineProtocol) {
  {
    SCOPED_TRACE("AQuickDirectiveIsAnsweredBeforeASlowOne");
    AQuickDirectiveIsAnsweredBeforeASlowOne();
  }
  {
    SCOPED_TRACE("BlankLinesGetNoAnswer");
    BlankLinesGetNoAnswer();
  }
  {
    SCOPED_TRACE("KindsOfThisMachineAreRefusedByName");
    KindsOfThisMachineAreRefusedByName();
  }
  {
    SCOPED_TRACE("TheThirtyThirdInFlightIsRefused");
    TheThirtyThirdInFlightIsRefused();
  }
  {
    SCOPED_TRACE("ATwoMebibyteLineEndsTheConnectionAndTheHostComesBackAfterASecond");
    ATwoMebibyteLineEndsTheConnectionAndTheHostComesBackAfterASecond();
  }
}

}  // namespace
}  // namespace pelmor
