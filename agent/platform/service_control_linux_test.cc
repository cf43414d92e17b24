/*
 * Runs small shell scripts as services in real cgroup units and checks the states, exit codes and
 * restarts that LinuxServiceControl derives from them. Tests and scripts talk through files in the
 * run folder: a test creates "ready", "release" or "crash" to move a script on, and the script
 * leaves its process id and status there for the test to read. Waits are polls with an upper
 * limit, so a script that hangs fails a check instead of blocking the run. A second fixture covers
 * what can be checked without units: names, access rights, the status file format and the refusals
 * of EndProcess.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "agent/platform/linux_service_control.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/platform/cgroup_units.h"
#include "testing/temp_dir.h"

namespace pelmor::platform {
namespace {

using std::chrono::milliseconds;

// A program that reports its status as a service does: start-pending until the file "ready"
// appears, then running; on SIGTERM stop-pending until "release" appears, whose text gives the
// exit codes of its stopped report.
constexpr std::string_view kWorker = R"sh(run=$1
echo $$ > "$run/worker.pid"
put() { printf '%s %s %s\n' "$1" "$$" "$2" > "$run/worker.status.tmp" && mv "$run/worker.status.tmp" "$run/worker.status"; }
stop() {
  put 3
  while [ ! -e "$run/release" ]; do sleep 0.02; done
  put 1 "$(cat "$run/release")"
  exit 0
}
trap stop TERM
put 2
while [ ! -e "$run/ready" ]; do sleep 0.02; done
put 4
while :; do sleep 0.02; done
)sh";

// A reporting program that fails with exit code 9 (reporting "1066 9") each time the file "crash"
// appears, and stops cleanly on SIGTERM; each start appends its process id to "phoenix.pids".
constexpr std::string_view kPhoenix = R"sh(run=$1
echo $$ >> "$run/phoenix.pids"
put() { printf '%s %s %s\n' "$1" "$$" "$2" > "$run/phoenix.status.tmp" && mv "$run/phoenix.status.tmp" "$run/phoenix.status"; }
trap 'put 1 "0 0"; exit 0' TERM
put 4
while [ ! -e "$run/crash" ]; do sleep 0.02; done
rm -f "$run/crash"
put 1 "1066 9"
exit 9
)sh";

// The process id a program wrote to `path`, once it has; 0 after 10 s without one.
uint32_t readPid(const std::string& path) {
  // 500 tries 20 ms apart make the 10 s. The shell creates the file before it writes the number,
  // so an empty file is tried again like a missing one.
  for (int i = 0; i < 500; ++i) {
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
      unsigned pid = 0;
      const bool read = std::fscanf(f, "%u", &pid) == 1;
      std::fclose(f);
      if (read && pid != 0) return pid;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return 0;
}

// Gives each test its own folder, unit hierarchy and set of programs, and skips where no cgroup
// units can be had.
class LinuxServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto units = testing::CgroupUnits::Open();
    if (!units) PELMOR_SKIP_WITHOUT_PEER(units.error().message());
    units_ = std::move(*units);
    dir_.WriteFile("worker.sh", kWorker);
    dir_.WriteFile("phoenix.sh", kPhoenix);
    control_ = std::make_unique<LinuxServiceControl>(run_, units_->runner(), programs());
  }

  // After the argument list, the first flag marks a program that reports its status and the second
  // one that is restarted on failure. "quick" is marked as reporting but exits without a word, and
  // "plain" keeps a shell and a sleep alive in one unit.
  LinuxServiceControl::Programs programs() const {
    return {
        {"worker", {{"/bin/sh", dir_.Path("worker.sh"), run_}, true}},
        {"plain", {{"/bin/sh", "-c", "echo $$ > " + run_ + "/plain.pid; sleep 60 & wait"}}},
        {"quick", {{"/bin/sh", "-c", "exit 3"}, true}},
        {"phoenix", {{"/bin/sh", dir_.Path("phoenix.sh"), run_}, true, true}},
    };
  }

  // Queries until `want` holds, for at most 10 s; the last status either way.
  ServiceStatus WaitFor(Service& service, const std::function<bool(const ServiceStatus&)>& want) {
    // The result is the last status seen even when the time runs out or a query fails, so callers
    // must check it again themselves.
    ServiceStatus st;
    for (int i = 0; i < 500; ++i) {
      base::Result<ServiceStatus> got = service.Query();
      EXPECT_TRUE(got) << got.error().message();
      if (!got) return st;
      st = *got;
      if (want(st)) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return st;
  }
  ServiceStatus WaitForState(Service& service, uint32_t state) {
    return WaitFor(service, [state](const ServiceStatus& st) { return st.state == state; });
  }

  // The order of these members matters: run_ is built from dir_, and control_ works through the
  // runner of units_, so it has to be destroyed before it.
  testing::TempDir dir_;
  const std::string run_ = dir_.Path("run");
  std::unique_ptr<testing::CgroupUnits> units_;
  std::unique_ptr<LinuxServiceControl> control_;
};

TEST_F(LinuxServiceControlTest, AReportingProgramGoesThroughItsStates) {
  auto service = control_->Open("worker", ServiceAccess::kAll);
  ASSERT_TRUE(service);
  Service& worker = **service;
  ServiceStatus st = *worker.Query();
  EXPECT_EQ(st.state, ServiceStatus::kStopped);
  EXPECT_EQ(st.process_id, 0u);
  // Without processes and without a status file Query answers stopped with both codes 0, so a
  // service that was never started counts as cleanly stopped.
  EXPECT_EQ(*ServiceStopped(*control_, "worker"), true);

  ASSERT_TRUE(worker.Start());
  // Start-pending from the start on, whether or not the program has spoken yet.
  st = *worker.Query();
  // Start writes "2 0" to the status file before it launches the unit. Without that line, a query
  // made before the script's first report would find processes but no report and answer running.
  EXPECT_EQ(st.state, ServiceStatus::kStartPending);
  const uint32_t pid = readPid(run_ + "/worker.pid");
  ASSERT_NE(pid, 0u);
  // The script's first report, "2 <pid>", replaces the placeholder. The state stays start-pending
  // because "ready" does not exist yet.
  st = WaitFor(worker, [&](const ServiceStatus& s) { return s.process_id == pid; });
  EXPECT_EQ(st.state, ServiceStatus::kStartPending);
  EXPECT_TRUE(worker.Start().error().Is(kErrServiceAlreadyRunning));

  dir_.WriteFile("run/ready", "");
  st = WaitForState(worker, ServiceStatus::kRunning);
  EXPECT_EQ(st.state, ServiceStatus::kRunning);
  EXPECT_EQ(st.process_id, pid);

  // A restarted agent, with runners of its own, finds the service by name.
  CgroupUnitRunner later_units(units_->runner().root());
  // This object shares only the run folder, the unit root and the program table with the first
  // one, so its answer has to come from the cgroup and the status file, not from memory.
  LinuxServiceControl later(run_, later_units, programs());
  EXPECT_EQ(*ServiceRunning(later, "worker"), true);

  // The signal runs the script's trap, which reports 3 and then waits for "release", so
  // stop-pending lasts long enough to be seen.
  ASSERT_TRUE(worker.SendStop());
  st = WaitForState(worker, ServiceStatus::kStopPending);
  EXPECT_EQ(st.state, ServiceStatus::kStopPending);
  EXPECT_EQ(st.process_id, pid);
  // The script copies this text into its last report, giving "1 <pid> 1066 7".
  dir_.WriteFile("run/release", "1066 7");
  // The stopped report alone is not enough: while the reporting shell lives, Query still answers
  // stop-pending. Stopped comes once the unit has no processes, and the process id is then 0
  // although the file still names one.
  st = WaitForState(worker, ServiceStatus::kStopped);
  EXPECT_EQ(st.state, ServiceStatus::kStopped);
  EXPECT_EQ(st.process_id, 0u);
  EXPECT_EQ(st.win32_exit_code, 1066u);
  EXPECT_EQ(st.service_exit_code, 7u);
  EXPECT_EQ(*ServiceStopped(later, "worker"), false);
  EXPECT_TRUE(worker.SendStop().error().Is(kErrServiceNotActive));

  // The escalations above the interface, end to end: the next run starts and stops cleanly.
  dir_.WriteFile("run/release", "0 0");
  // "ready" is still there from the first run and "release" already holds "0 0", so this run
  // neither waits to become running nor to stop.
  ASSERT_TRUE(StartService(base::Context::Background(), *control_, "worker"));
  EXPECT_EQ(*ServiceRunning(*control_, "worker"), true);
  testing::LogCapture log;
  auto stopped = StopService(base::Context::Background(), *control_, "worker",
                             std::chrono::seconds(20), log.log());
  ASSERT_TRUE(stopped) << stopped.error().message();
  // stopService logs a line before it ends a process, so an empty log proves that the stop request
  // alone was enough.
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(*ServiceStopped(*control_, "worker"), true);
}

TEST_F(LinuxServiceControlTest, EndedOrFailedProcessesStopUncleanly) {
  auto service = control_->Open("worker", ServiceAccess::kAll);
  ASSERT_TRUE(service);
  // Created before the start, so the script passes its first wait at once and reports running.
  dir_.WriteFile("run/ready", "");
  ASSERT_TRUE((*service)->Start());
  ServiceStatus st = WaitForState(**service, ServiceStatus::kRunning);
  ASSERT_EQ(st.state, ServiceStatus::kRunning);
  // SIGKILL leaves the script no time to report, so the file still says "4 <pid>". An empty unit
  // with such a report is read as an abort, not as a clean stop.
  ASSERT_TRUE(control_->EndProcess(st.process_id));
  st = WaitForState(**service, ServiceStatus::kStopped);
  EXPECT_EQ(st.state, ServiceStatus::kStopped);
  EXPECT_EQ(st.win32_exit_code, kExitProcessAborted);
  EXPECT_EQ(*ServiceStopped(*control_, "worker"), false);

  // The shell exits with 3, but that code appears nowhere: the file still holds the "2 0" written
  // by Start, which reads as an end without a stopped report and gives 1067.
  auto quick = StartService(base::Context::Background(), *control_, "quick");
  ASSERT_FALSE(quick);
  EXPECT_EQ(quick.error().message(), "start quick: it stopped while starting (exit code 1067)");
}

// The unit is started through the same runner but belongs to no entry of the program table. Being
// in a unit must not be enough for EndProcess; it has to be a service's unit.
TEST_F(LinuxServiceControlTest, EndProcessSparesAUnitThatIsNoService) {
  CgroupUnitRunner& runner = units_->runner();
  ASSERT_TRUE(runner.StartTransient(base::Context::Background(),
                                    {"--unit=bystander", "--", "sleep", "60"}));
  auto pids = runner.Processes("bystander");
  ASSERT_TRUE(pids);
  ASSERT_EQ(pids->size(), 1u);
  // The process exists, so opening it succeeds; the refusal comes from the search through the
  // services' units, which does not find the id.
  EXPECT_EQ(control_->EndProcess(static_cast<uint32_t>(pids->front())).error().message(),
            "no such process");
  EXPECT_EQ(*runner.ActiveProcesses("bystander"), 1u);
  // The sleep was spared, so the test has to end it itself.
  ASSERT_TRUE(runner.UnitStop("bystander"));
}

TEST_F(LinuxServiceControlTest, APlainProgramRunsWhileItHasProcesses) {
  // This program reports nothing, so no status file is written and having a process in its unit is
  // enough to count as running.
  ASSERT_TRUE(StartService(base::Context::Background(), *control_, "plain"));
  const uint32_t pid = readPid(run_ + "/plain.pid");
  ASSERT_NE(pid, 0u);
  // The shell, not the sleep it waits for, is the service's process.
  for (int i = 0; i < 500 && units_->runner().Processes("plain.service")->size() < 2; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  auto service = control_->Open("plain", ServiceAccess::kQuery);
  ASSERT_TRUE(service);
  ServiceStatus st = *(*service)->Query();
  EXPECT_EQ(st.state, ServiceStatus::kRunning);
  // Both processes are in the unit by now. The sleep is passed over because its parent, the shell,
  // is in the unit too, while the shell's own parent is outside.
  EXPECT_EQ(st.process_id, pid);

  testing::LogCapture log;
  ASSERT_TRUE(StopService(base::Context::Background(), *control_, "plain", std::chrono::seconds(20),
                          log.log()));
  EXPECT_TRUE(log.Lines().empty());
  // With no report to consult, a plain program that was ended by a signal still counts as a clean
  // stop.
  EXPECT_EQ(*ServiceStopped(*control_, "plain"), true);
  // The Result itself is tested, not a count: asking for a unit that is gone fails, whereas an
  // existing empty unit would give 0.
  EXPECT_FALSE(units_->runner().ActiveProcesses("plain.service"));
}

// A service recorded with a network namespace runs in it, with that namespace's links in /sys and
// the unit hierarchy still mounted, though the start is asked from this process's own network;
// this process's mounts are untouched.
TEST_F(LinuxServiceControlTest, AServiceStartsInItsRecordedNetworkNamespace) {
  // The process id keeps test runs at the same time from using the same namespace name.
  const std::string netns = "pelmor-svc-" + std::to_string(::getpid());
  base::RunResult added = base::Run(base::Context::Background(), {"ip", "netns", "add", netns});
  if (!added.ok()) PELMOR_SKIP_WITHOUT_PEER("no named network namespaces: " + added.output);
  // Deletes the namespace when the test ends, also when an ASSERT returns early.
  struct dropped {
    std::string name;
    ~dropped() { (void)base::Run(base::Context::Background(), {"ip", "netns", "del", name}); }
  } drop{netns};
  // The pair puts two links with known names into the new namespace, so the listing shows which
  // network the service sees.
  ASSERT_TRUE(
      base::Run(base::Context::Background(), {"ip", "-n", netns, "link", "add", "pelmorsvc0",
                                              "type", "veth", "peer", "name", "pelmorsvc1"})
          .ok());
  const std::string mounts_before = *base::ReadFile("/proc/self/mountinfo");
  // The script lists the links and adds "units" if the last part of the unit root is a folder
  // under /sys/fs/cgroup. The result is moved into place only when complete, so the test cannot
  // read half of it, and the sleep keeps the service running until it is stopped.
  const std::string look = "ls /sys/class/net > " + run_ + "/links.tmp; test -d /sys/fs/cgroup/" +
                           units_->runner().root().substr(units_->runner().root().rfind('/') + 1) +
                           " && echo units >> " + run_ + "/links.tmp; mv " + run_ + "/links.tmp " +
                           run_ + "/links; sleep 60 & wait";
  LinuxServiceControl control(
      run_, units_->runner(),
      {{"inside", {.argv = {"/bin/sh", "-c", look}, .network_namespace = "/run/netns/" + netns}}});
  ASSERT_TRUE(StartService(base::Context::Background(), control, "inside"));
  // Starts as a failure so that the loop condition has a value to replace; each round reads the
  // file anew until that succeeds, for at most 10 s.
  base::Result<std::string> links = base::Fail(base::Error("none"));
  for (int i = 0; i < 500 && !(links = base::ReadFile(run_ + "/links")); ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(links) << links.error().message();
  // ls sorts by name: the loopback link that a namespace has from the beginning, then the pair,
  // then the line for the unit hierarchy.
  EXPECT_EQ(*links, "lo\npelmorsvc0\npelmorsvc1\nunits\n");
  // An equal mount table shows that the mounts made for the service did not leak into the test's
  // own process.
  EXPECT_EQ(*base::ReadFile("/proc/self/mountinfo"), mounts_before);
  testing::LogCapture log;
  EXPECT_TRUE(StopService(base::Context::Background(), control, "inside", std::chrono::seconds(20),
                          log.log()));

  // A namespace that is gone is named, and nothing starts.
  LinuxServiceControl gone(
      run_, units_->runner(),
      {{"gone", {.argv = {"/bin/true"}, .network_namespace = "/run/netns/" + netns + "-gone"}}});
  base::Status started = StartService(base::Context::Background(), gone, "gone");
  ASSERT_FALSE(started);
  // The error has to carry the path, so that the user can tell which namespace is missing.
  EXPECT_NE(started.error().message().find("/run/netns/" + netns + "-gone"), std::string::npos)
      << started.error().message();
}

// What needs no units: names, access, the status file, and ending processes.
class ServiceWithoutUnitsTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // This root folder is never created, so the runner finds no unit and the queries below see
  // services without processes. "svc" is not started in these tests.
  CgroupUnitRunner units_{dir_.Path("no-cgroup")};
  LinuxServiceControl control_{dir_.Path("run"), units_, {{"svc", {{"true"}, true}}}};
};

TEST_F(ServiceWithoutUnitsTest, NamesAndAccess) {
  auto missing = control_.Open("nope", ServiceAccess::kQuery);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open nope: The specified service does not exist as an installed service.");
  EXPECT_TRUE(missing.error().Is(kErrServiceDoesNotExist));

  auto query = control_.Open("svc", ServiceAccess::kQuery);
  ASSERT_TRUE(query);
  // The access check comes before the processes are looked at, so a refusal needs no unit.
  EXPECT_EQ((*query)->Start().error().message(), "Access is denied.");
  EXPECT_EQ((*query)->SendStop().error().message(), "Access is denied.");
  auto start = control_.Open("svc", ServiceAccess::kStart);
  ASSERT_TRUE(start);
  // kStart allows a start but no stop; sending a stop takes kAll.
  EXPECT_TRUE((*start)->SendStop().error().Is(kErrServiceAccessDenied));
}

TEST_F(ServiceWithoutUnitsTest, TheStatusFileOfAServiceWithoutProcesses) {
  const std::string run = dir_.Path("run");
  EXPECT_EQ(ServiceStatusPath(run, "svc"), run + "/svc.status");
  auto service = control_.Open("svc", ServiceAccess::kQuery);
  ASSERT_TRUE(service);
  // Each case pairs a report with the exact line it is written as and the exit codes that Query
  // makes of it. A running service without progress gets the short form "4 12", so its exit code
  // of 5 is dropped and the abort code is returned instead. Any progress value brings the long
  // form with seven fields.
  struct Case {
    ServiceStatus report;
    std::string file;
    uint32_t win32, specific;
  } cases[] = {
      {{.state = ServiceStatus::kStopped,
        .process_id = 12,
        .win32_exit_code = 1066,
        .service_exit_code = 7},
       "1 12 1066 7\n",
       1066,
       7},
      {{.state = ServiceStatus::kStopped}, "1 0 0 0\n", 0, 0},
      // The process went without a stopped report.
      {{.state = ServiceStatus::kRunning, .process_id = 12, .win32_exit_code = 5},
       "4 12\n",
       kExitProcessAborted,
       0},
      {{.state = ServiceStatus::kStartPending}, "2 0\n", kExitProcessAborted, 0},
      // A stop in progress carries its checkpoint, wait hint and controls.
      {{.state = ServiceStatus::kStopPending,
        .check_point = 2,
        .wait_hint = 20'000,
        .process_id = 12},
       "3 12 0 0 2 20000 0\n",
       kExitProcessAborted,
       0},
  };
  // With no process in the unit, each report reads as stopped with id 0, whatever state it names;
  // only a stopped report supplies its own codes.
  for (const Case& c : cases) {
    ASSERT_TRUE(ReportServiceStatus(run, "svc", c.report));
    EXPECT_EQ(dir_.ReadFile("run/svc.status"), c.file);
    ServiceStatus st = *(*service)->Query();
    EXPECT_EQ(st.state, ServiceStatus::kStopped) << c.file;
    EXPECT_EQ(st.process_id, 0u) << c.file;
    EXPECT_EQ(st.win32_exit_code, c.win32) << c.file;
    EXPECT_EQ(st.service_exit_code, c.specific) << c.file;
  }
  // Valid lines have 2, 4 or 7 numbers. These have 0, 1, 3, 5 or 6, or the right count with a
  // word, a negative number or the state 0, and each must be an error and not a guessed status.
  for (const char* bad :
       {"", "4", "4 12 0", "x 12", "0 12", "4 -1", "4 12 0 0 0", "4 12 0 0 0 0"}) {
    dir_.WriteFile("run/svc.status", bad);
    auto st = (*service)->Query();
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), run + "/svc.status: not a service status");
  }
}

TEST_F(ServiceWithoutUnitsTest, EndProcessNeverReachesAGroupOrAProcessOutsideTheUnits) {
  // 0 and -1 mean "my group" and "everyone" to kill(2).
  EXPECT_EQ(control_.EndProcess(0).error().message(), "invalid argument");
  // As a signed 32-bit id this value would be -1. Ids above INT_MAX are refused before any system
  // call.
  EXPECT_EQ(control_.EndProcess(UINT32_MAX).error().message(), "invalid argument");

  // A process outside every service's unit, as the holder of a reused id is: left alone.
  pid_t child = ::fork();
  // The child only waits, so that it is alive for as long as the test needs it.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  // The child is alive here, so this answer comes from the check against the units and not from
  // the kernel.
  EXPECT_EQ(control_.EndProcess(static_cast<uint32_t>(child)).error().message(), "no such process");
  int wstatus = 0;
  // With WNOHANG, 0 means that the child has not ended: the refused call sent it nothing deadly.
  EXPECT_EQ(::waitpid(child, &wstatus, WNOHANG), 0);
  ::kill(child, SIGKILL);
  // Reaping frees the id. Before that the ended child would still hold it as a zombie.
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  // The same message now has another source: opening the process fails because the id is no longer
  // in use.
  EXPECT_EQ(control_.EndProcess(static_cast<uint32_t>(child)).error().message(), "no such process");
}

// The number of starts recorded in `path`.
size_t lineCount(const std::string& path) {
  // A file that is not there yet counts as no starts.
  base::Result<std::string> text = base::ReadFile(path);
  return text ? base::SplitLines(*text).size() : 0;
}

TEST_F(LinuxServiceControlTest, AFailedServiceStartsAgainFiveSecondsLaterEveryTime) {
  auto service = control_->Open("phoenix", ServiceAccess::kAll);
  ASSERT_TRUE(service);
  Service& phoenix = **service;
  const std::string pids = run_ + "/phoenix.pids";
  // A program that has just been started is start-pending too, but then Query gives the id of the
  // unit's main process. Id 0 singles out the pause, in which the process that reported is gone.
  auto pausing = [](const ServiceStatus& s) {
    return s.state == ServiceStatus::kStartPending && s.process_id == 0;
  };
  ASSERT_TRUE(phoenix.Start());
  ServiceStatus st = WaitForState(phoenix, ServiceStatus::kRunning);
  ASSERT_EQ(st.state, ServiceStatus::kRunning);

  // Two rounds show that the restart is not a one-time affair and that the second pause is no
  // longer than the first.
  for (size_t failures = 1; failures <= 2; ++failures) {
    dir_.WriteFile("run/crash", "");
    // Taken after "crash" is written, so the measured time also includes the script's own
    // reaction, at most about 20 ms for its sleep.
    const auto failed_at = std::chrono::steady_clock::now();
    // The pause: a start is due, so a start now finds it already on its way.
    EXPECT_TRUE(pausing(WaitFor(phoenix, pausing))) << "failure " << failures;
    // The unit is not empty during the pause, and Start refuses any unit that has processes.
    EXPECT_TRUE(phoenix.Start().error().Is(kErrServiceAlreadyRunning));
    // Each start adds one line, so the loop ends when the count passes the number of failures; it
    // gives up after 10 s.
    for (int i = 0; i < 400 && lineCount(pids) == failures; ++i) {
      std::this_thread::sleep_for(milliseconds(25));
    }
    const auto pause = std::chrono::steady_clock::now() - failed_at;
    EXPECT_EQ(lineCount(pids), failures + 1);
    // The lower limit allows 100 ms of tolerance below the five seconds. The upper one leaves room
    // for a slow machine.
    EXPECT_GE(pause, std::chrono::milliseconds(4900)) << "failure " << failures;
    EXPECT_LT(pause, std::chrono::seconds(9)) << "failure " << failures;
    // The next round needs the new process to be up and reporting before it is made to fail.
    st = WaitForState(phoenix, ServiceStatus::kRunning);
    EXPECT_EQ(st.state, ServiceStatus::kRunning);
  }

  // A stop in the pause ends it: stopped with the failure's codes, nothing left to start again.
  dir_.WriteFile("run/crash", "");
  EXPECT_TRUE(pausing(WaitFor(phoenix, pausing)));
  testing::LogCapture log;
  // The stop is accepted because the unit still holds a process in the pause, and ending that
  // takes the pending start with it.
  ASSERT_TRUE(StopService(base::Context::Background(), *control_, "phoenix",
                          std::chrono::seconds(20), log.log()));
  st = *phoenix.Query();
  EXPECT_EQ(st.state, ServiceStatus::kStopped);
  // The file still holds the "1066 9" of the third failure, since no new run has replaced it.
  EXPECT_EQ(st.win32_exit_code, 1066u);
  EXPECT_EQ(st.service_exit_code, 9u);
  EXPECT_FALSE(units_->runner().ActiveProcesses("phoenix.service"));

  // A stop of the running service is no failure either.
  ASSERT_TRUE(phoenix.Start());
  EXPECT_EQ(WaitForState(phoenix, ServiceStatus::kRunning).state, ServiceStatus::kRunning);
  ASSERT_TRUE(StopService(base::Context::Background(), *control_, "phoenix",
                          std::chrono::seconds(20), log.log()));
  st = *phoenix.Query();
  EXPECT_EQ(st.state, ServiceStatus::kStopped);
  // On SIGTERM the script reports "0 0" and exits with 0, which Restart=on-failure does not act
  // on.
  EXPECT_EQ(st.win32_exit_code, 0u);
  // Gives the unit up to 5 s to disappear: the query fails once it is gone, which ends the loop.
  for (int i = 0; i < 200 && units_->runner().ActiveProcesses("phoenix.service"); ++i) {
    std::this_thread::sleep_for(milliseconds(25));
  }
  EXPECT_FALSE(units_->runner().ActiveProcesses("phoenix.service"));
  // The four lines are the first start, one restart after each of the two failures in the loop,
  // and the start by hand. A fifth would mean that a stop had not prevented a restart.
  EXPECT_EQ(lineCount(pids), 4u);
  // One capture served both stops, so neither of them had to end a process by force.
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace pelmor::platform
