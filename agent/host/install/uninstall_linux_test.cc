/*
 * Runs the uninstall on Linux against a real temporary folder, with fakes for the services, the
 * registry, the units and the clock. The first tests take stopNode and stopApp alone.
 * installedNode then lays out a data folder with its registered services and hands out
 * UninstallDeps bound to itself, and the fixture tests run Uninstall or removeTapDriver on that
 * and look at what is left on disk, in the registry and in the log. The last test checks
 * deletableState on paths alone, for both layouts.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agent/host/install/uninstall.h"
#include "agent/host/service/warden.h"
#include "agent/host/service/warden_program.h"
#include "base/unique_fd.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/platform/fake_install_layers.h"
#include "testing/platform/fake_service_control.h"
#include "testing/platform/fake_unit_runner.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

namespace fs = std::filesystem;
using platform::ServiceStatus;

ServiceStatus state(uint32_t s) { return ServiceStatus{.state = s}; }

// A listening socket at `path` that records whether anyone connected.
base::UniqueFd listenAt(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // copy writes no terminator. One byte is left free for it, and the zeroed addr supplies it.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

// Both services are already stopped, so stopApp returns false for each and sends nothing. The
// power-off must still reach the guest's socket, because a guest can be running without its agent.
TEST(StopNode, AStoppedAgentAndNoWardenStillAskTheGuestToPowerOff) {
  testing::TempDir dir;
  testing::FakeServiceControl services;
  services.Script(std::string(kWardenService), {state(ServiceStatus::kStopped)});
  services.Script(std::string(kAgentService), {state(ServiceStatus::kStopped)});
  testing::FakeUnitRunner units;
  testing::FakeClock clock;
  testing::LogCapture log;
  base::UniqueFd qmp = listenAt(dir.Path("qmp.sock"));
  // The monitor hangs up at once: the power button was asked for and the guest is gone.
  std::atomic<bool> asked = false;
  // accept4 blocks, so it waits on its own thread while stopNode connects from this one. The peer
  // closes when the lambda ends, which is the hang-up.
  std::jthread monitor([&] {
    base::UniqueFd peer(::accept4(qmp.get(), nullptr, nullptr, SOCK_CLOEXEC));
    asked = peer.valid();
  });
  EXPECT_TRUE(stopNode(base::Context::Background(), services, units, dir.Path("qmp.sock"),
                       log.log(), clock));
  // The join comes before the check so that the thread has stored its answer.
  monitor.join();
  EXPECT_TRUE(asked);
  EXPECT_TRUE(services.Calls().empty());
  // stopNode logs that line only when it stopped a running agent itself, and here it did not.
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("powering the guest off"), std::string::npos) << line;
  }
}

TEST(StopApp, WaitsTwoMinutesForTheStop) {
  testing::FakeServiceControl services;
  // A single scripted state answers every query, so this service never stops.
  services.Script("pelmor-agent", {state(ServiceStatus::kRunning)});
  testing::FakeClock clock;
  testing::LogCapture log;
  base::Result<bool> r =
      stopApp(base::Context::Background(), services, "pelmor-agent", log.log(), clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the pelmor-agent service has not stopped 2m0s after it was asked to");
  EXPECT_EQ(services.Calls(), std::vector<std::string>{"stop pelmor-agent"});
  // The deadline is 120 s away and each sleep lasts 1 s: the loop queries at 0 s, 1 s and so on,
  // and the query at 120 s ends in the error, with 120 sleeps behind it.
  EXPECT_EQ(clock.Sleeps().size(), 120u);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"stopping the pelmor-agent service"});

  // The first state answers the query before the loop, the second the loop's first round, and the
  // third ends it after one sleep. The result is true although no stop was sent, since the service
  // was found not yet stopped.
  services.Script("pelmor-warden",
                  {state(ServiceStatus::kStopPending), state(ServiceStatus::kStopPending),
                   state(ServiceStatus::kStopped)});
  r = stopApp(base::Context::Background(), services, "pelmor-warden", log.log(), clock);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  // A stop already pending is not sent again.
  EXPECT_EQ(services.Calls().size(), 1u);
}

// A data folder laid out as after an install, with a world outside it.
struct installedNode {
  // layout_ is built from root_ and roots_ from layout_. Members are initialised in the order they
  // are declared, so those three must stay in that order below.
  installedNode()
      : layout_(DataFolder::Linux(root_.Path("prefix"))), roots_(installRoots::For(layout_)) {
    for (const char* f :
         {"agent/pelmor-agent.exe", "warden/pelmor-warden.exe", "config.env",
          "state/assignment.json", "state/data.img", "state/backup/x", "guest-image/nixos.qcow2",
          "run/x.status", "services/pelmor-agent.json"}) {
      root_.WriteFile(std::string("prefix/") + f, "x");
    }
    fs::create_directory_symlink("../agent", root_.Path("prefix/bin"));
    // Read back after the uninstall to show that the link named elsewhere was removed without
    // being followed.
    root_.WriteFile("outside/canary", "kept");
    // A link inside the data folder to a folder outside it.
    fs::create_directory_symlink(root_.Path("outside"), root_.Path("prefix/elsewhere"));
    cfg_.data_folder = layout_;
    cfg_.assignment_cache = root_.Path("prefix/state/assignment.json");
    // Nothing listens at this path, so each uninstall here must also succeed when the guest's
    // monitor cannot be reached.
    cfg_.qmp_sock = root_.Path("no-qmp.sock");
    cfg_.data_disk = root_.Path("prefix/state/data.img");
    cfg_.state_disk = root_.Path("prefix/state/state.img");
    services_.Script(std::string(kWardenService), {state(ServiceStatus::kStopped)});
    services_.Script(std::string(kAgentService), {state(ServiceStatus::kStopped)});
    registry_.registered["pelmor-agent"] = {.name = "pelmor-agent"};
    registry_.registered["pelmor-warden"] = {.name = "pelmor-warden"};
    // The update task sits in the same registry as the two services, and removeServices deletes it
    // through the same call.
    registry_.registered["pelmor-update"] = {.name = "pelmor-update", .task = true};
  }

  UninstallDeps deps() {
    // The result refers to this node's members and its lambdas capture this, so the node must
    // outlive it and stay where it is. A test may change a member such as tap_present_ afterwards
    // and the lambdas see the new value.
    return UninstallDeps{
        .cfg = cfg_,
        .roots = roots_,
        .services = services_,
        .registry = registry_,
        .processes = processes_,
        .units = units_,
        .stop = [this](const base::Context&, const base::Logf&) -> base::Status {
          // Counts the call and returns what the test chose, so a test can make the very first
          // step fail.
          ++stops_;
          return stop_result_;
        },
        .destroy_bridge = [this](const base::Context&, const nic::Offload&) -> base::Status {
          ++destroys_;
          return {};
        },
        .tap_installed = [this] { return tap_present_; },
        .remove_tap_driver = [this](const base::Context&, const base::Logf&) -> base::Status {
          ++driver_removals_;
          return {};
        },
        .clock = clock_};
  }

  std::vector<std::string> left(const std::string& folder) {
    std::vector<std::string> names;
    // A folder that is gone reads the same as an empty one, so an empty list also stands for a
    // prefix deleted with its contents.
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir root_;
  DataFolder layout_;
  installRoots roots_;
  Config cfg_;
  testing::FakeServiceControl services_;
  testing::FakeServiceRegistry registry_;
  testing::FakeProcessTable processes_;
  testing::FakeUnitRunner units_;
  testing::FakeClock clock_;
  testing::LogCapture log_;
  base::Status stop_result_;
  bool tap_present_ = false;
  int stops_ = 0, destroys_ = 0, driver_removals_ = 0;
};

// The node is a base class, so each TEST_F gets its own folder, registry and log.
class UninstallTest : public ::testing::Test, public installedNode {};

// The cache file's folder is the state folder. When it is kept, the prefix's own state folder
// stays as well, because the disk images lie there: a cache in prefix/custom leaves both custom
// and state. A delete inside the prefix takes everything. A state folder outside the prefix, or a
// root, turns the delete down, and then the prefix's state folder stays too.
TEST_F(UninstallTest, WhereTheStateFolderLiesDecidesWhatStays) {
  struct Case {
    std::string name;
    std::string cache;  // under the test's root
    bool delete_data;
    std::vector<std::string> prefix_left;
    bool outside_kept;
    std::string line;
  } cases[] = {
      {"default, kept", "prefix/state/assignment.json", false, {"state"}, true, "kept "},
      {"default, deleted", "prefix/state/assignment.json", true, {}, true, "deleted "},
      {"elsewhere in the prefix, kept",
       "prefix/custom/assignment.json",
       false,
       {"custom", "state"},
       true,
       "kept "},
      {"elsewhere in the prefix, deleted",
       "prefix/custom/assignment.json",
       true,
       {},
       true,
       "deleted "},
      {"outside, asked to delete", "outside/assignment.json", true, {"state"}, true, "kept "},
      {"a root, asked to delete", "/assignment.json", true, {"state"}, true, "kept /:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new node for each case, since an uninstall uses up the folder and the registry.
    installedNode fresh;
    // A cache given with a leading slash is used as it is, which makes the state folder the root
    // itself. The others go under the temporary folder.
    fresh.cfg_.assignment_cache = c.cache.starts_with('/') ? c.cache : fresh.root_.Path(c.cache);
    if (c.cache.starts_with("prefix/custom"))
      fresh.root_.WriteFile("prefix/custom/assignment.json", "{}");
    if (c.cache.starts_with("outside")) fresh.root_.WriteFile("outside/assignment.json", "{}");
    UninstallDeps d = fresh.deps();
    ASSERT_TRUE(Uninstall(base::Context::Background(), d, c.delete_data, fresh.log_.log()));
    EXPECT_EQ(fresh.left(fresh.root_.Path("prefix")), c.prefix_left);
    EXPECT_EQ(fresh.root_.ReadFile("outside/canary"), "kept");
    if (c.cache.starts_with("outside")) {
      EXPECT_TRUE(fs::exists(fresh.root_.Path("outside/assignment.json")));
    }
    // The names are sorted and state comes after custom, so it is enough to look at the last one.
    if (!c.prefix_left.empty() && c.prefix_left.back() == "state") {
      EXPECT_TRUE(fs::exists(fresh.root_.Path("prefix/state/data.img")));
      EXPECT_TRUE(fs::exists(fresh.root_.Path("prefix/state/backup/x")));
    }
    std::vector<std::string> lines = fresh.log_.Lines();
    // The checks below index the last two lines, so fewer must end the test here.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "pelmor is uninstalled");
    // Uninstall logs the fate of the state folder just before its closing line, and it logs that
    // closing line only when no step failed.
    EXPECT_TRUE(lines[lines.size() - 2].starts_with(c.line)) << lines[lines.size() - 2];
    EXPECT_TRUE(fresh.registry_.registered.empty());
  }
}

TEST_F(UninstallTest, AStateFolderOutsideThePrefixIsNamedAndKept) {
  root_.WriteFile("outside/assignment.json", "{}");
  cfg_.assignment_cache = root_.Path("outside/assignment.json");
  UninstallDeps d = deps();
  ASSERT_TRUE(Uninstall(base::Context::Background(), d, true, log_.log()));
  const std::vector<std::string> lines = log_.Lines();
  // This line comes before the general one about kept data, which the table above checks, so it is
  // searched for in the whole log.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "kept " + root_.Path("outside") + ": it lies outside " +
                          root_.Path("prefix") + ", so it is not deleted"),
            lines.end());
}

TEST_F(UninstallTest, AFailedStopRemovesNothing) {
  stop_result_ = base::Fail(base::Error("the agent did not stop"));
  UninstallDeps d = deps();
  base::Status s = Uninstall(base::Context::Background(), d, true, log_.log());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "stopping pelmor: the agent did not stop -- nothing was removed; fix that and run "
            "this again");
  // The nine entries are agent, warden, config.env, state, guest-image, run, services and the
  // links bin and elsewhere.
  EXPECT_EQ(left(root_.Path("prefix")).size(), 9u);
  EXPECT_EQ(registry_.registered.size(), 3u);
  EXPECT_EQ(destroys_, 0);
}

TEST_F(UninstallTest, ASecondRunLogsOnlyTheMissingTask) {
  UninstallDeps d = deps();
  ASSERT_TRUE(Uninstall(base::Context::Background(), d, false, log_.log()));
  log_.Clear();
  // The same node again: its registry is now empty. The two missing services pass silently, while
  // the missing task is logged and nothing fails.
  UninstallDeps again = deps();
  ASSERT_TRUE(Uninstall(base::Context::Background(), again, false, log_.log()));
  int task_lines = 0;
  for (const std::string& line : log_.Lines()) {
    if (line.starts_with("the update task: ")) ++task_lines;
    EXPECT_EQ(line.find("retrying"), std::string::npos) << line;
  }
  EXPECT_EQ(task_lines, 1);
  EXPECT_EQ(left(root_.Path("prefix")), std::vector<std::string>{"state"});
}

TEST_F(UninstallTest, TheTapDriverGoesOnlyWhenTheInstallPutItThereAndNoOtherAdapterUsesIt) {
  tap_present_ = true;
  UninstallDeps d = deps();
  // No marker: the driver is another product's.
  ASSERT_TRUE(removeTapDriver(base::Context::Background(), d, log_.log()));
  EXPECT_EQ(driver_removals_, 0);
  // A VPN's adapter stays for 15 s: the driver is kept and the uninstall goes on.
  root_.WriteFile("prefix/state/tap-installed", "");
  ASSERT_TRUE(removeTapDriver(base::Context::Background(), d, log_.log()));
  EXPECT_EQ(driver_removals_, 0);
  // 15 s in steps of 500 ms make 30 sleeps. The first call added none, because it returned at the
  // missing marker.
  EXPECT_EQ(clock_.Sleeps().size(), 30u);
  EXPECT_EQ(log_.Lines().back(),
            "kept the TAP driver: another TAP adapter on this machine still uses it");
  // The marker outlives the kept driver, so a later call still knows that the install put it
  // there.
  EXPECT_TRUE(fs::exists(root_.Path("prefix/state/tap-installed")));
  tap_present_ = false;
  ASSERT_TRUE(removeTapDriver(base::Context::Background(), d, log_.log()));
  EXPECT_EQ(driver_removals_, 1);
}

TEST(DeletableState, OnlyInsideThePrefix) {
  const DataFolder linux_layout = DataFolder::Linux("/var/lib/pelmor-host");
  EXPECT_TRUE(deletableState(linux_layout, "/var/lib/pelmor-host", "/var/lib/pelmor-host/state"));
  EXPECT_FALSE(deletableState(linux_layout, "/var/lib/pelmor-host", "/var/lib/pelmor-host"));
  // Shares the prefix's text but has an i where the separator would have to stand.
  EXPECT_FALSE(deletableState(linux_layout, "/var/lib/pelmor-host", "/var/lib/pelmor-hostile"));
  // Cleans to /var/lib/x, which is outside the prefix.
  EXPECT_FALSE(deletableState(linux_layout, "/var/lib/pelmor-host", "/var/lib/pelmor-host/../x"));
  EXPECT_FALSE(deletableState(linux_layout, "/var/lib/pelmor-host", "/"));
  EXPECT_FALSE(deletableState(linux_layout, "/var/lib/pelmor-host", "state"));
  const DataFolder windows = DataFolder::Windows();
  // The Windows layout folds case before comparing, so capitals do not matter.
  EXPECT_TRUE(deletableState(windows, windows.root(), "C:\\PROGRAMDATA\\PELMOR\\STATE"));
  EXPECT_FALSE(deletableState(windows, windows.root(), "C:\\Users\\u\\Documents\\Pelmor"));
  EXPECT_FALSE(deletableState(windows, windows.root(), "D:\\"));
}

}  // namespace
}  // namespace pelmor::host
