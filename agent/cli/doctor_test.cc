/*
 * Runs the `doctor` verb against a scripted agent door, a fake service manager and a fake host
 * reader, and compares the printed report with exact text. A test scripts `services_` and `Door()`
 * before it calls `Run`, since the verb asks both while it runs. `Rows` then cuts off the head,
 * which varies with host and time. Two tests skip the command line and call `agentUnitState` and
 * `printDoctor` directly.
 */
#include "agent/cli/doctor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "agent/cli/cli_test_fixture.h"
#include "testing/reportcard/fake_host_reader.h"

namespace pelmor::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both codes default to 0, so `Status(kStopped)` alone describes a clean stop.
platform::ServiceStatus Status(uint32_t state, uint32_t exit_code = 0, uint32_t own_code = 0) {
  platform::ServiceStatus s;
  s.state = state;
  s.win32_exit_code = exit_code;
  s.service_exit_code = own_code;
  return s;
}

class DoctorTest : public CliTest {
 protected:
  // The state borrows `reader_`, a member of the fixture, so it stays valid for the whole test
  // body. The Linux texts are set on every platform, which keeps the expected wording the same on
  // Windows.
  DoctorTest() {
    // 50000 MB / 1024 is 48.83, the "48.8 GB" in `kMachineRows`.
    reader_.disk_free_mb[reader_.places.data_folder] = 50000;
    EditState([this](State& s) {
      s.reader = &reader_;
      s.texts = &reportcard::LinuxTexts();
    });
  }
  // The report without its head (host name and time) and version lines.
  static std::string Rows(const std::string& out) {
    // The first blank line ends the head, and the 2 skips both line feeds. Without a blank line
    // the whole output comes back, so a failed comparison shows it.
    size_t blank = out.find("\n\n");
    return blank == std::string::npos ? out : out.substr(blank + 2);
  }
  testing::FakeHostReader reader_;
};

// The disk figure comes from the fixture's constructor; the clock row rests on the fake reader's
// defaults.
const std::string kMachineRows =
    "[OK  ] disk        48.8 GB free on this machine\n"
    "[OK  ] clock       synchronised with a time server\n";

TEST_F(DoctorTest, AgentDownIsOneFailRowWithTheServiceState) {
  // Exit code 1 makes this stop a "failed" one; with 0 the row would read "inactive".
  services_.Script("pelmor-agent", {Status(platform::ServiceStatus::kStopped, 1)});
  Ran ran = Run({"doctor"});
  EXPECT_EQ(ran.code, 1);
  // A failing row belongs to the report on the output stream, so the error stream stays empty.
  EXPECT_EQ(ran.err, "");
  const std::string rows = Rows(ran.out);
  EXPECT_THAT(rows, StartsWith("[OK  ] disk "));
#ifdef _WIN32
  // Windows has no unit manager: the row reads "unknown" whatever the service manager says.
  const std::string unit = "unknown";
#else
  const std::string unit = "failed";
#endif
  EXPECT_THAT(rows, HasSubstr("\n[FAIL] agent       the agent did not answer (pelmor-agent is " +
                              unit + "): cannot reach the agent at " + state().admin_sock +
                              " (is pelmor-agent running?"));
  EXPECT_THAT(rows, HasSubstr("\n              -> `pelmor logs` shows why; `pelmor stop`, then "
                              "`pelmor start` if it is stuck\n\nresult: 1 problem(s) -- the FAIL "
                              "lines above, with what to do.\n"));
}

TEST_F(DoctorTest, TheHeadIsUTCWhateverTheZoneThenTheVersionLines) {
  // Helsinki is two or three hours ahead of UTC, so a head written in local time would not fit the
  // Z form matched below.
  ScopedEnv tz("TZ", "Europe/Helsinki");
  Ran ran = Run({"doctor"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(ran.out, m,
                                std::regex("^pelmor doctor -- [^\n]* -- "
                                           "(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\n")))
      << ran.out;
  // The version lines follow the head directly, and the blank line after them is the one `Rows`
  // cuts at.
  EXPECT_THAT(ran.out, HasSubstr("Z\npelmor development build (no version stamped)\nvm     unknown "
                                 "(open "));
  EXPECT_THAT(ran.out, HasSubstr(")\n\n[OK  ] disk"));
}

TEST_F(DoctorTest, TheAgentsRowsFollowAPassWhenItAnswers) {
  // The agent sends its rows as a JSON array in the outcome's text. An empty Fix prints no arrow
  // line, as the network row shows.
  Door().Script(
      "doctor",
      api::Done("", R"([{"Name":"network","Status":"pass","Detail":"wired, 1 Gbit/s","Fix":""},
                                 {"Name":"updates","Status":"warn","Detail":"mealie 1.9 is on offer","Fix":"pelmor app install mealie"}])"));
  services_.Script("pelmor-agent", {Status(platform::ServiceStatus::kRunning)});
  Ran ran = Run({"doctor"});
  // A warning alone leaves the exit code at 0 and the result at "nothing wrong found"; failed rows
  // are what count.
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(Rows(ran.out), kMachineRows +
                               "[OK  ] agent       pelmor-agent is running and answered\n"
                               "[OK  ] network     wired, 1 Gbit/s\n"
                               "[WARN] updates     mealie 1.9 is on offer\n"
                               "              -> pelmor app install mealie\n"
                               "\nresult: nothing wrong found.\n");
  EXPECT_EQ(Door().Received().back().payload, "");
}

TEST_F(DoctorTest, AnAgentWithoutTheCheckAdvisesAnUpdate) {
  Ran ran;
  Door();  // the door answers "unhandled kind doctor", as an older agent does
  ran = Run({"doctor"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(Rows(ran.out),
              HasSubstr("[FAIL] agent       the agent answered without a diagnosis (failed): "
                        "unhandled kind doctor\n              -> run `pelmor update`: this agent "
                        "may predate the check\n"));
  // An outcome can succeed and still hold no rows. The word in brackets is the outcome's own
  // status, so here it is "done" where the unhandled kind gave "failed".
  Door().Script("doctor", api::Done("", "not rows"));
  EXPECT_THAT(Run({"doctor"}).out, HasSubstr("without a diagnosis (done): not rows\n"));
}

TEST_F(DoctorTest, ASilentAgentDelaysTheReportByThirtySeconds) {
  // The held request gets no answer, so this test spends the full `kDoctorWait` of real time.
  Door().Hold("doctor");
  const auto start = std::chrono::steady_clock::now();
  Ran ran = Run({"doctor"});
  const auto took = std::chrono::steady_clock::now() - start;
  // The run must take from 30 to under 35 seconds: less would mean the wait was cut short, more
  // that something else also blocks.
  EXPECT_GE(took, kDoctorWait);
  EXPECT_LT(took, kDoctorWait + std::chrono::seconds(5));
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.out, HasSubstr("[FAIL] agent       the agent did not answer (pelmor-agent is "
                                 "unknown): reading the outcome: context deadline exceeded\n"));
  // The machine's rows need no agent, so they are printed even when the wait runs out.
  EXPECT_THAT(ran.out, HasSubstr(kMachineRows));
}

TEST_F(DoctorTest, UnitStateFromTheServiceLayer) {
  struct Case {
    std::optional<platform::ServiceStatus> status;  // none: the service is absent
    std::string want;
  };
  // A stop counts as failed when either code is nonzero, as (1, 0) and (0, 3) show; 1077 is the
  // exception and stays "inactive". State 7 has no word of its own and falls to "unknown".
  const std::vector<Case> cases = {
      {Status(platform::ServiceStatus::kRunning), "active"},
      {Status(platform::ServiceStatus::kStartPending), "activating"},
      {Status(platform::ServiceStatus::kStopPending), "deactivating"},
      {Status(platform::ServiceStatus::kStopped), "inactive"},
      {Status(platform::ServiceStatus::kStopped, 1077), "inactive"},
      {Status(platform::ServiceStatus::kStopped, 1), "failed"},
      {Status(platform::ServiceStatus::kStopped, 0, 3), "failed"},
      {Status(7), "unknown"},
      {std::nullopt, "unknown"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh fake, so no script or open failure carries over to the next.
    testing::FakeServiceControl services;
    if (c.status) services.Script("pelmor-agent", {*c.status});
    if (!c.status) services.FailOpen(base::Error("open pelmor-agent: no such service"));
    EXPECT_EQ(agentUnitState(&services), c.want) << c.want;
  }
  EXPECT_EQ(agentUnitState(nullptr), "unknown");
}

// An unrecognised status prints a blank tag and is not counted, so the two "refuse" rows give "2
// problem(s)" while the return value stays 1. Names fill a 12-column field: "odd" gets nine
// spaces, and the 16-character name overruns it but keeps one space before its detail.
TEST_F(DoctorTest, PrintDoctorLaysRowsOut) {
  std::ostringstream out;
  EXPECT_EQ(printDoctor(out, {{.name = "odd", .status = "maybe", .detail = "neither", .fix = ""},
                              {.name = "a-very-long-name", .status = "warn", .detail = "pushed"},
                              {.name = "bad", .status = "refuse", .detail = "x", .fix = "do y"},
                              {.name = "worse", .status = "refuse", .detail = "z", .fix = ""}}),
            1);
  EXPECT_EQ(out.str(),
            "[    ] odd         neither\n"
            "[WARN] a-very-long-name pushed\n"
            "[FAIL] bad         x\n"
            "              -> do y\n"
            "[FAIL] worse       z\n"
            "\nresult: 2 problem(s) -- the FAIL lines above, with what to do.\n");
}

// Both a stray word and an unknown flag are refused as usage errors.
TEST_F(DoctorTest, WordsAreUsage) {
  EXPECT_EQ(Run({"doctor", "now"}).err, "pelmor doctor: takes no arguments\n");
  EXPECT_EQ(Run({"doctor", "-x"}).code, 2);
}

}  // namespace
}  // namespace pelmor::cli
