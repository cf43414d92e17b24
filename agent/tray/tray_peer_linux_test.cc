// The icon against real peers: the agent's admin socket on a real socket, the built program
// twice and across a swap, python3-pil's reading of the marks, and accounts that are not the
// agent's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/host/core/data_folder.h"
#include "agent/host/doors/admin_socket.h"
#include "agent/host/service/unit_tree.h"
#include "agent/platform/cgroup_unit_runner.h"
#include "agent/platform/linux_service_control.h"
#include "agent/tray/art.h"
#include "agent/tray/linux_shell.h"
#include "agent/tray/tray.h"
#include "base/json_value.h"
#include "base/process.h"
#include "base/read_file.h"
#include "shared/api/submit.h"
#include "testing/fake_clock.h"
#include "testing/ordinary_user.h"
#include "testing/peer.h"
#include "testing/platform/cgroup_units.h"
#include "testing/platform/fake_service_control.h"
#include "testing/temp_dir.h"
#include "testing/tray/fake_tray_shell.h"
#include "testing/tray/tray_control.h"
#include "testing/tray/tray_program.h"

namespace pelmor::tray {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The agent's admin socket served for real, with a taker that answers by kind as the agent's
// loop would.
class ScriptedDoor {
 public:
  explicit ScriptedDoor(std::string path)
      : path_(std::move(path)), stop_(base::WithCancel(base::Context::Background())) {
    tasks_.Go([this] { host::serveLocal(ctx_, path_, "", local_, base::Logf()); });
    tasks_.Go([this] {
      for (;;) {
        auto rq = local_.TakeUntil(base::SteadyTime::max(), ctx_);
        if (!rq) return;
        rq->resp->Post(answer(rq->d));
      }
    });
    for (int i = 0; i < 500 && !fs::exists(path_); ++i)
      std::this_thread::sleep_for(milliseconds(10));
  }
  ~ScriptedDoor() {
    stop_.second();
    tasks_.Wait();
  }
  std::vector<std::string> Kinds() {
    std::lock_guard lock(mu_);
    return kinds_;
  }

 private:
  api::DirectiveOutcome answer(const api::Directive& d) {
    std::lock_guard lock(mu_);
    kinds_.push_back(d.kind);
    if (d.kind == "status") {
      return api::Done(d.id, R"({"serving":true,"attention":2,"updating":false})");
    }
    if (d.kind == "dashboard") {
      return api::Done(d.id, "https://home.example.net/?code=c0de\nhttp://pelmor.local/?code=c0de");
    }
    if (d.kind == "stop") return api::Failed(d.id, "an update is in flight; stop after it");
    return api::Failed(d.id, "unknown kind");
  }

  const std::string path_;
  host::LocalRequests local_;
  std::pair<base::Context, base::CancelFunc> stop_;
  const base::Context& ctx_ = stop_.first;
  std::mutex mu_;
  std::vector<std::string> kinds_;
  base::TaskGroup tasks_;
};

TrayDeps depsFor(const std::string& sock, platform::ServiceControl& services, base::Clock& clock,
                 TrayShell& shell) {
  return TrayDeps{
      .submit = [sock](const base::Context& ctx,
                       const api::Directive& d) { return api::Submit(ctx, sock, d); },
      .services = services,
      .start = {},
      .clock = clock,
      .shell = shell,
  };
}

TEST(TrayPeerTest, TheAdminSocketAnswersStatusDashboardAndStop) {
  testing::TempDir dir;
  const std::string sock = dir.Path("run/admin.sock");
  ScriptedDoor door(sock);
  testing::FakeServiceControl services;
  testing::FakeClock clock;
  testing::FakeTrayShell shell;
  Tray tray(depsFor(sock, services, clock, shell));

  Reading r = tray.read(base::Context::Background());
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(look(r).tip, "2 alerts need your attention");

  std::vector<std::string> said;
  tray.openOr([&](const std::string& t) { said.push_back(t); });
  EXPECT_TRUE(said.empty());
  EXPECT_EQ(shell.Links(), std::vector<std::string>{"https://home.example.net/?code=c0de"});

  tray.act("stop");
  EXPECT_EQ(tray.fields().note, "Pelmor did not stop: an update is in flight; stop after it");
  EXPECT_EQ(door.Kinds(), (std::vector<std::string>{"status", "dashboard", "stop"}));
}

TEST(TrayPeerTest, AThirdAccountIsRefusedByTheSocket) {
  if (::geteuid() == 0) {
    testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string sock = dir.Path("run/admin.sock");
    ScriptedDoor door(sock);
    ::setenv("PELMOR_TRAY_TEST_SOCK", sock.c_str(), 1);
    testing::RerunAsOrdinaryUser();
    ::unsetenv("PELMOR_TRAY_TEST_SOCK");
    EXPECT_TRUE(door.Kinds().empty());
    return;
  }
  const char* sock = std::getenv("PELMOR_TRAY_TEST_SOCK");
  ASSERT_NE(sock, nullptr);
  testing::FakeServiceControl services;
  testing::FakeClock clock;
  testing::FakeTrayShell shell;
  Tray tray(depsFor(sock, services, clock, shell));
  Reading r = tray.read(base::Context::Background());
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->IsPermission()) << r.err->message();
  EXPECT_EQ(look(r).tip, "Pelmor was installed by another account on this computer");
  std::vector<std::string> said;
  tray.openOr([&](const std::string& t) { said.push_back(t); });
  EXPECT_EQ(said, std::vector<std::string>{std::string(kOtherAccountOpen)});
}

// The installing user's icon reads the agent's service state: the status files are readable
// through the passable run folder, and the unit's processes through the cgroup tree. It cannot
// start the agent.
TEST(TrayPeerTest, TheInstallingUserReadsTheServiceState) {
  if (::geteuid() == 0) {
    base::Result<std::unique_ptr<testing::CgroupUnits>> units = testing::CgroupUnits::Open();
    if (!units) PELMOR_SKIP_WITHOUT_PEER(units.error().message());
    testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0711);
    const std::string run = dir.Path("run"), closed = dir.Path("closed");
    ASSERT_EQ(::mkdir(run.c_str(), 0711), 0);
    ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
    const platform::ServiceStatus stopped{.state = platform::ServiceStatus::kStopped};
    ASSERT_TRUE(platform::ReportServiceStatus(run, "pelmor-agent", stopped));
    ASSERT_TRUE(platform::ReportServiceStatus(closed, "pelmor-agent", stopped));
    ::setenv("PELMOR_TRAY_TEST_RUN", run.c_str(), 1);
    ::setenv("PELMOR_TRAY_TEST_CLOSED", closed.c_str(), 1);
    ::setenv("PELMOR_TRAY_TEST_UNITS", (*units)->runner().root().c_str(), 1);
    testing::RerunAsOrdinaryUser();
    return;
  }
  platform::CgroupUnitRunner units(std::getenv("PELMOR_TRAY_TEST_UNITS"));
  const platform::LinuxServiceControl::Programs programs = {
      {"pelmor-agent", {.argv = {"/bin/true"}, .reports_status = true}}};
  platform::LinuxServiceControl readable(std::getenv("PELMOR_TRAY_TEST_RUN"), units, programs);
  base::Result<bool> down = platform::ServiceStopped(readable, "pelmor-agent");
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_TRUE(*down);
  // A run folder closed to the user leaves the state unknown: the icon then says "starting".
  platform::LinuxServiceControl closed(std::getenv("PELMOR_TRAY_TEST_CLOSED"), units, programs);
  base::Result<bool> unknown = platform::ServiceStopped(closed, "pelmor-agent");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().IsPermission()) << unknown.error().message();

  // Its services are cgroup units, which only root starts: the user's Start is told why not.
  testing::FakeClock clock;
  testing::FakeTrayShell shell;
  TrayDeps deps = depsFor("", readable, clock, shell);
  deps.start = [&readable](const base::Context& ctx) {
    return platform::StartService(ctx, readable, kAgentService);
  };
  Tray tray(std::move(deps));
  tray.act("start");
  EXPECT_TRUE(tray.fields().note.starts_with("Pelmor did not start: ")) << tray.fields().note;
  EXPECT_NE(tray.fields().note.find("permission denied"), std::string::npos) << tray.fields().note;
}

base::RunOptions separate() {
  base::RunOptions options;
  options.output = base::OutputMode::kSeparate;
  return options;
}

TEST(TrayPeerTest, PilReadsTheMarksAsWeDo) {
  if (base::Run(base::Context::Background(), {"/usr/bin/python3", "-c", "import PIL"}).exit.code !=
      0) {
    PELMOR_SKIP_WITHOUT_PEER("python3-pil is missing");
  }
  // Each mark as PIL opens it: its mode, whether it carries transparency, its RGBA bytes.
  const std::string script = R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1])
sys.stdout.write("%s %d %d %s\n" % (im.mode, im.width, im.height, "transparency" in im.info))
sys.stdout.write(im.convert("RGBA").tobytes().hex())
)";
  for (const base::EmbeddedFile& file : internal::marks()) {
    const std::string path = std::string(PELMOR_TRAY_MARKS) + "/" + std::string(file.name);
    base::Result<std::string> out = base::RunChecked(
        base::Context::Background(), {"/usr/bin/python3", "-c", script, path}, separate());
    ASSERT_TRUE(out) << out.error().message();
    const std::string head = out->substr(0, out->find('\n'));
    const std::string hex = out->substr(out->find('\n') + 1);
    Picture ours;
    int height = 0;
    ASSERT_TRUE(decodePng(file.data, ours, height)) << file.name;
    const int z = ours.w;
    EXPECT_EQ(file.name, "mark-" + std::to_string(z) + ".png");
    EXPECT_EQ(head,
              fmt::format("{} {} {} {}", z <= 32 ? "P" : "RGBA", z, z, z <= 32 ? "True" : "False"))
        << file.name;
    std::string mine;
    for (const Pixel& p : ours.px)
      mine += fmt::format("{:02x}{:02x}{:02x}{:02x}", p.r, p.g, p.b, p.a);
    EXPECT_EQ(mine, hex) << file.name;
  }
  EXPECT_EQ(internal::marks().size(), kMarkSizes.size());
}

// The data folder the built program is pointed at: no agent answers, and its service state
// cannot be read (a status file that is not one), so the icon says "starting" and a launch waits.
// The program opens the folder's unit tree in this machine's cgroup hierarchy; it is made here
// first so that it goes with the test.
std::unique_ptr<testing::CgroupUnits> quietInstall(const testing::TempDir& dir) {
  fs::create_directories(dir.Path("data/run"));
  std::ofstream(dir.Path("data/run/pelmor-agent.status")) << "not a status\n";
  base::Result<std::unique_ptr<testing::CgroupUnits>> units =
      testing::CgroupUnits::Open(host::unitTree(host::DataFolder::Linux(dir.Path("data"))));
  return units ? std::move(*units) : nullptr;
}

// The process whose command line starts with `program`; 0 when none.
int processOf(const std::string& program) {
  for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    base::Result<std::string> line = base::ReadFile(e.path().string() + "/cmdline");
    if (line && line->starts_with(program + std::string("\0", 1))) return std::stoi(name);
  }
  return 0;
}

// The built program with its own runtime folder and an agent that is not there.
testing::TrayPlace placeIn(const testing::TempDir& dir) {
  return {.runtime = dir.Path("runtime"),
          .data = dir.Path("data"),
          .admin_sock = dir.Path("data/run/admin.sock")};
}

TEST(TrayPeerTest, ASecondStartForwardsTheLaunchOrJustEnds) {
  testing::TempDir dir;
  std::unique_ptr<testing::CgroupUnits> units = quietInstall(dir);
  testing::TrayProgram first(placeIn(dir), PELMOR_TRAY_PROGRAM);
  first.Start({});
  testing::TrayControl control(dir.Path("runtime/pelmor-tray.sock"));
  ASSERT_TRUE(control.valid());
  EXPECT_TRUE(control.Until(R"("kind":"icon","state":"working","tip":"Pelmor is starting")"));

  // Without --open a second start ends and changes nothing.
  base::RunResult plain = testing::TrayProgram(placeIn(dir), PELMOR_TRAY_PROGRAM).Once({});
  EXPECT_TRUE(plain.ok()) << plain.output;
  EXPECT_EQ(plain.output, "");
  std::this_thread::sleep_for(milliseconds(500));
  control.Send("menu");
  std::vector<std::string> seen;
  ASSERT_TRUE(control.Until(R"("kind":"menu")", &seen));
  for (const std::string& line : seen) EXPECT_EQ(line.find("toast"), std::string::npos) << line;
  EXPECT_NE(seen.back().find(R"({"text":"Pelmor is starting","command":0,"greyed":true})"),
            std::string::npos)
      << seen.back();
  control.Send("choose 0");

  // With --open (and only as the first word) the first icon begins the launch.
  base::RunResult second_word =
      testing::TrayProgram(placeIn(dir), PELMOR_TRAY_PROGRAM).Once({"-open", "--open"});
  EXPECT_TRUE(second_word.ok());
  base::RunResult open = testing::TrayProgram(placeIn(dir), PELMOR_TRAY_PROGRAM).Once({"--open"});
  EXPECT_TRUE(open.ok()) << open.output;
  EXPECT_EQ(open.output, "");
  seen.clear();
  EXPECT_TRUE(control.Until(R"("text":"Pelmor is starting and opens when it is ready.")", &seen));

  control.Send("close");
  EXPECT_TRUE(control.Until(R"({"kind":"delete"})"));
  base::RunResult ended = first.Wait();
  EXPECT_TRUE(ended.ok()) << ended.output;
  EXPECT_FALSE(fs::exists(dir.Path("runtime/pelmor-tray.sock")));
}

std::string commandLine(int pid) {
  base::Result<std::string> text = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  return text ? *text : "";
}

TEST(TrayPeerTest, ASwapRelaunchesTheNewProgramOnceCommitted) {
  testing::TempDir dir;
  std::unique_ptr<testing::CgroupUnits> units = quietInstall(dir);
  const std::string base_dir = dir.Path("data/agent");
  fs::create_directories(base_dir);
  const std::string exe = base_dir + "/pelmor-tray.exe";
  fs::copy_file(PELMOR_TRAY_PROGRAM, exe);
  std::ofstream(base_dir + "/pelmor-agent.exe.prev") << "";

  testing::TrayProgram icon(placeIn(dir), exe);
  icon.Start({"--open"});
  testing::TrayControl control(dir.Path("runtime/pelmor-tray.sock"));
  ASSERT_TRUE(control.valid());
  // With .prev there the swap is under way: that is what the readings say, whether or not this
  // client came in time for the picture before the first of them.
  ASSERT_TRUE(control.Until("Pelmor is updating"));
  const int pid = processOf(exe);
  ASSERT_NE(pid, 0);

  // A new program renamed over the old one while .prev exists: the old one keeps running.
  fs::copy_file(PELMOR_TRAY_PROGRAM, base_dir + "/pelmor-tray.exe.new");
  fs::rename(base_dir + "/pelmor-tray.exe.new", exe);
  std::this_thread::sleep_for(seconds(6));
  ASSERT_TRUE(fs::exists(dir.Path("runtime/pelmor-tray.sock")));
  EXPECT_EQ(commandLine(pid), exe + std::string("\0--open\0", 8));

  // The commit removed .prev: at the next reading the icon ends and the new program takes its
  // place, with no arguments.
  fs::remove(base_dir + "/pelmor-agent.exe.prev");
  EXPECT_TRUE(control.Until(R"({"kind":"delete"})", nullptr, seconds(10)));
  const std::string relaunched = exe + std::string("\0", 1);
  for (int i = 0; i < 500 && commandLine(pid) != relaunched; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(commandLine(pid), relaunched);
  // The new program is the icon: it holds a socket of its own and reads the agent afresh.
  testing::TrayControl again(dir.Path("runtime/pelmor-tray.sock"));
  ASSERT_TRUE(again.valid());
  EXPECT_TRUE(again.Until("Pelmor is starting"));
  again.Send("close");
  base::RunResult ended = icon.Wait();
  EXPECT_TRUE(ended.ok()) << ended.output;
}

}  // namespace
}  // namespace pelmor::tray
