// The admin port for real: the system image launched from a host configuration with
// ADMIN_PORT_SOCK set, through the host's own launch code under TCG, and serveAdminPort on the
// socket QEMU opens. The guest's root shell plays the dashboard on /dev/virtio-ports/pelmor.admin
// first; then the dashboard's own client (a probe program in the guest) calls the host's end while
// the host is there, drops, is away, comes late and restarts. The test plays the observe loop.
#include "agent/host/doors/admin_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/host/core/config.h"
#include "agent/host/core/data_folder.h"
#include "agent/host/core/environment.h"
#include "agent/host/machine/guest_spec.h"
#include "agent/platform/cgroup_unit_runner.h"
#include "agent/platform/qemu_launch.h"
#include "agent/platform/thick_disk.h"
#include "agent/reportcard/readers.h"
#include "base/json.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "testing/peer.h"
#include "testing/platform/debug_shell.h"
#include "testing/platform/guest_image.h"
#include "testing/temp_dir.h"
#include "tests/admin_port/host_side.h"
#include "tests/admin_port/probe_line.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using api::DirectiveOutcome;
using base::Context;

constexpr auto kBoot = 300s;
constexpr auto kShell = 120s;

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
    skip_ = testing::GuestImageMissing();
    if (skip_.empty()) setup_error_ = Boot();
  }

  // Builds (or finds) the image, launches it and opens the port from the guest's shell; the
  // error, or "".
  static std::string Boot() {
    // The probe is the dashboard's client in the guest: it opens the port once the shell's
    // cases have let it go (a virtio port has one opener at a time).
    auto built = testing::BuildGuestImage(PELMOR_GUEST_AGENT_BINARY, {}, {PELMOR_ADMIN_PORT_PROBE});
    if (!built) return built.error().message();

    dir_ = new testing::TempDir();
    host::MapEnvironment env({
        {"ACCEL", "tcg"},
        {"CPU", "max"},
        {"MEMORY_MB", "1024"},
        {"CORES", "2"},
        {"GUEST_IMAGE", built->path},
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
    host_ = new testing::HostEnd(config_->admin_port_sock, local_, log_.logf());
    host_->Start();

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
    const platform::QEMUSpec qemu =
        host::internal::guestSpecFor(*config_, reportcard::MemTotalMB(), "");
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
    delete host_;  // stops the server
    if (stop_ != nullptr) (*stop_)();
    delete tasks_;  // joins the loop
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
  static inline testing::HostEnd* host_ = nullptr;
  static inline host::LocalRequests local_{nullptr};
  static inline testing::HeldInstallsLoop loop_;
  static inline testing::TimedLog log_;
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

  // The dashboard's own client from here on: the probe in the guest, one SerialPort for its life.
  void StartTheProbe() {
    // A virtio port has one opener at a time: the shell lets it go first. The shell announces
    // the probe's job on its standard error, which shares the console; and should the probe end
    // early, a write to it fails rather than ending the shell.
    EXPECT_THAT(
        Shell("exec 3>&-; trap '' PIPE; mkfifo /run/probe.in /run/probe.out && "
              "{ /usr/lib/pelmor/pelmor_test_admin_port_probe </run/probe.in >/run/probe.out "
              "2>/run/probe.err & } 2>/dev/null && exec 4>/run/probe.in 5</run/probe.out && "
              "probe() { printf '%s\\n' \"$*\" >&4; }; "
              "upto() { local l; while IFS= read -r -t 100 l <&5; do echo \"$l\"; "
              "case $l in *\"\\\"label\\\":\\\"$1\\\",\\\"event\\\":\\\"$2\\\"\"*) break;; "
              "esac; done; }; echo started"),
        ::testing::EndsWith("started"));
    ASSERT_EQ(Await("probe", "ready").event, "ready");
  }

  // Hands the probe one command.
  void Probe(const std::string& command) { Shell("probe '" + command + "'"); }

  // The probe's line for `label`'s `event`, reading its output up to it.
  testing::ProbeLine Await(const std::string& label, const std::string& event) {
    const std::string key = label + "/" + event;
    if (!probed_.contains(key)) {
      for (const std::string& line : base::SplitLines(Shell("upto " + label + " " + event))) {
        auto got = base::DecodeJson<testing::ProbeLine>(line);
        EXPECT_TRUE(got) << "not a probe line: " << line;
        if (got) probed_[got->label + "/" + got->event] = *got;
      }
    }
    auto it = probed_.find(key);
    if (it == probed_.end()) {
      ADD_FAILURE() << "the probe never said " << key
                    << "; its errors: " << Shell("cat /run/probe.err");
      return {};
    }
    return it->second;
  }
  bool Said(const std::string& label, const std::string& event) {
    return probed_.contains(label + "/" + event);
  }

  void ASecondCallCompletesWhileTheFirstWaits() {
    Probe("submit install 120000 - app-install files photos");
    std::vector<api::Directive> held = loop_.Held(1);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].payload, "files photos");
    EXPECT_THAT(held[0].id, ::testing::MatchesRegex("[0-9a-f]{16}"));
    Probe("submit usage 30000 - app-usage photos");
    testing::ProbeLine usage = Await("usage", "answered");
    EXPECT_EQ(usage.outcome.state, "done");
    EXPECT_EQ(usage.outcome.detail, "done app-usage");
    EXPECT_NE(usage.outcome.id, held[0].id);
    EXPECT_FALSE(Said("install", "answered")) << "the first call returned before the second";
    ASSERT_TRUE(loop_.Finish(1));
    EXPECT_EQ(Await("install", "answered").outcome, api::Done(held[0].id, "installed"));
    fmt::print("admin port client: a second call answered in {} ms while the first waited\n",
               usage.ms);
  }

  void TheHostsRefusalsReachTheCaller() {
    Probe("submit status 30000 st1 status");
    Probe("submit vip 30000 cs1 config-set {\"key\":\"vip\",\"value\":\"x\"}");
    EXPECT_EQ(Await("status", "answered").outcome,
              api::Failed("st1", "the VM may not ask for status; only an app install"));
    EXPECT_EQ(Await("vip", "answered").outcome,
              api::Failed("cs1", "the VM may not ask for config-set; only an app install"));
  }

  void AHostThatDropsMidWaitFailsEveryWaiter() {
    // The agent's server goes; the test serves one connection of its own and drops it, as a host
    // agent that dies does.
    host_->Stop();
    ASSERT_TRUE(host_->ServeOne(60s));
    Probe("submit held-a 120000 - app-install files");
    Probe("submit held-b 120000 - app-install notes");
    ASSERT_EQ(loop_.Held(2).size(), 2u);
    const auto dropped = std::chrono::steady_clock::now();
    host_->Drop();
    for (const char* label : {"held-a", "held-b"}) {
      testing::ProbeLine failed = Await(label, "failed");
      EXPECT_EQ(failed.error, "the admin port closed before the host answered") << label;
    }
    fmt::print("admin port client: both waiters failed {} ms after the host dropped\n",
               std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - dropped)
                   .count());
    ASSERT_TRUE(loop_.Finish(2));  // their outcomes go to the closed connection, and are lost
  }

  void AnAbsentHostFailsWithinTheBoundAndHoldsNoOneUp() {
    // Nobody serves the port now: the device takes no bytes.
    const size_t offered = loop_.Offered().size();
    Probe("submit absent 60000 ab wish mealie");
    Probe("submit behind 3000 bh wish notes");
    testing::ProbeLine behind = Await("behind", "failed");
    EXPECT_EQ(behind.error, "write to the admin port: context deadline exceeded");
    EXPECT_GE(behind.ms, 2900);
    EXPECT_LT(behind.ms, 9000);
    EXPECT_FALSE(Said("absent", "failed")) << "the second call waited behind the first";
    testing::ProbeLine absent = Await("absent", "failed");
    EXPECT_EQ(absent.error,
              "write to the admin port: write /dev/virtio-ports/pelmor.admin: i/o timeout");
    EXPECT_GE(absent.ms, 9900);
    EXPECT_LT(absent.ms, 15000);
    EXPECT_EQ(loop_.Offered().size(), offered);
    fmt::print(
        "admin port client: host absent: the call failed after {} ms, the one behind it "
        "after its own {} ms\n",
        absent.ms, behind.ms);
  }

  void AHostThatComesLateIsMatched() {
    const size_t offered = loop_.Offered().size();
    const size_t logged = log_.Size();
    Probe("submit late 60000 lt wish mealie");
    Await("late", "started");
    // The host comes while the frame waits for it.
    (void)Context::Background().WaitFor(2s);
    host_->Start();
    ASSERT_TRUE(log_.Await(
        "admin port: serving the guest's dashboard at " + config_->admin_port_sock, logged, 30s));
    testing::ProbeLine late = Await("late", "answered");
    EXPECT_EQ(late.outcome, api::Done("lt", "done wish"));
    EXPECT_GE(late.ms, 2000);
    EXPECT_LT(late.ms, 10000);
    // Only the late call reached the host: the frames that timed out were never written.
    std::vector<std::string> ids = loop_.Offered();
    EXPECT_EQ(std::vector(ids.begin() + static_cast<ptrdiff_t>(offered), ids.end()),
              std::vector<std::string>{"lt"});
    fmt::print("admin port client: a call made before the host came was answered after {} ms\n",
               late.ms);
  }

  void ARestartedHostAnswersItsShutdownAndTheNextCallReopens() {
    Probe("submit pending 120000 pd app-install photos");
    ASSERT_EQ(loop_.Held(1).size(), 1u);
    host_->Stop();
    EXPECT_EQ(Await("pending", "answered").outcome,
              api::Failed("pd", "agent shut down before the directive was applied"));
    ASSERT_TRUE(loop_.Finish(1));
    // The next opening starts with a line the host cannot read: its id-less "bad request" comes
    // back ahead of every outcome, and no caller takes it for its own.
    Probe("first-line {not json");
    const size_t logged = log_.Size();
    host_->Start();
    ASSERT_TRUE(log_.Await(
        "admin port: serving the guest's dashboard at " + config_->admin_port_sock, logged, 30s));
    Probe("submit reopened 120000 ro app-install files");
    ASSERT_EQ(loop_.Held(1).size(), 1u);
    Probe("submit quick 30000 qk app-usage files");
    EXPECT_EQ(Await("quick", "answered").outcome, api::Done("qk", "done app-usage"));
    EXPECT_FALSE(Said("reopened", "answered"));
    ASSERT_TRUE(loop_.Finish(1));
    EXPECT_EQ(Await("reopened", "answered").outcome, api::Done("ro", "installed"));
  }

  void TheProbeEndsCleanly() {
    // Its end of input: it waits for its calls, and its sanitizers have their say. The shell
    // reports the job's end on the console too.
    EXPECT_THAT(Shell("exec 4>&- 5<&-; { wait $!; rc=$?; } 2>/dev/null; echo \"exit $rc\""),
                ::testing::EndsWith("exit 0"));
    EXPECT_EQ(Shell("cat /run/probe.err"), "");
  }

  std::map<std::string, testing::ProbeLine> probed_;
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
  ASSERT_NO_FATAL_FAILURE(StartTheProbe());
  {
    SCOPED_TRACE("ASecondCallCompletesWhileTheFirstWaits");
    ASecondCallCompletesWhileTheFirstWaits();
  }
  {
    SCOPED_TRACE("TheHostsRefusalsReachTheCaller");
    TheHostsRefusalsReachTheCaller();
  }
  {
    SCOPED_TRACE("AHostThatDropsMidWaitFailsEveryWaiter");
    AHostThatDropsMidWaitFailsEveryWaiter();
  }
  {
    SCOPED_TRACE("AnAbsentHostFailsWithinTheBoundAndHoldsNoOneUp");
    AnAbsentHostFailsWithinTheBoundAndHoldsNoOneUp();
  }
  {
    SCOPED_TRACE("AHostThatComesLateIsMatched");
    AHostThatComesLateIsMatched();
  }
  {
    SCOPED_TRACE("ARestartedHostAnswersItsShutdownAndTheNextCallReopens");
    ARestartedHostAnswersItsShutdownAndTheNextCallReopens();
  }
  {
    SCOPED_TRACE("TheProbeEndsCleanly");
    TheProbeEndsCleanly();
  }
}

}  // namespace
}  // namespace pelmor
