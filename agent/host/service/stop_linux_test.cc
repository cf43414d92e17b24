// The stop's Linux cases: the client's stop over the agent's admin socket (its modes, another
// user) and the agent's lock by process id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "agent/host/core/agent_lock.h"
#include "agent/host/core_kinds.h"
#include "agent/host/doors/admin_socket.h"
#include "agent/host/doors/dispatch.h"
#include "agent/host/service/stop.h"
#include "agent/host/service/stop_test_fixture.h"
#include "base/task_group.h"
#include "shared/api/submit.h"
#include "shared/api/unix_socket.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/ordinary_user.h"
#include "testing/platform/fake_service_control.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using namespace stop_test;

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The client's stop against the agent's own admin socket, with a stand-in for the observe loop
// that runs the real stop kind, and against sockets that misbehave.
class ClientStopTest : public ::testing::Test {
 protected:
  // No test of this fixture takes the lock on this data folder, so the wait for the agent turns on
  // the scripted service states alone.
  ClientStopTest() {
    cfg_.admin_sock = dir_.Path("run/pelmor.sock");
    cfg_.data_folder = DataFolder::Linux(dir_.Path("data"));
    agent_.down = [this](const base::Error& cause) {
      std::lock_guard lock(mu_);
      causes_.push_back(cause);
    };
  }
  // Cancelling first is what lets the tasks return; Wait then holds the members in place until
  // nothing uses them any more.
  ~ClientStopTest() override {
    stop_();
    tasks_.Wait();
  }

  // Serves the admin socket; with `loop`, the stand-in loop takes each request and dispatches
  // it, otherwise nothing ever takes one (a wedged loop).
  void Serve(bool loop) {
    AdminSocketLimits limits;
    // Two minutes outlast both answer bounds used here, 30 s by default and 300 ms for the wedged
    // loop, so the client's own bound runs out first.
    limits.io_deadline = std::chrono::seconds(120);
    tasks_.Go([this, limits] {
      serveLocal(ctx_, cfg_.admin_sock, "", local_, agent_log_.log(), limits);
    });
    // The server's log line is the sign that the socket can be dialled. 2000 tries of 2 ms give it
    // at least four seconds before the test fails.
    for (int i = 0; i < 2000 && !Listening(); ++i) std::this_thread::sleep_for(milliseconds(2));
    ASSERT_TRUE(Listening());
    if (!loop) return;
    tasks_.Go([this] {
      Dispatcher dsp = coreDispatcher(nullptr, agent_log_.log());
      for (;;) {
        // With no deadline of its own, the take comes back empty once ctx_ is cancelled, and that
        // ends the loop.
        auto rq = local_.TakeUntil(base::SteadyTime::max(), ctx_);
        if (!rq) return;
        rq->resp->Post(dsp.dispatch(ctx_, agent_, rq->d, Origin::kLocal, nullptr));
      }
    });
  }
  // The whole line has to match, path included, so a change to the server's wording makes Serve
  // fail.
  bool Listening() const {
    for (const std::string& line : agent_log_.Lines()) {
      if (line == "admin socket listening at " + cfg_.admin_sock) return true;
    }
    return false;
  }

  // Goes through internal::stop because the public Stop takes no answer bound. The wait between
  // service queries runs on the fake clock, but the answer bound passes in real time, so tests
  // that reach it pass a short one.
  base::Status RunStop(base::Duration answer_bound = kStopAnswerBound) {
    return internal::stop(cfg_, base::Context::Background(), say_.log(), stop_node_, services_,
                          clock_, answer_bound);
  }

  testing::TempDir dir_;
  Config cfg_;    // the client's
  Config agent_;  // the agent's, whose down records the cause
  std::mutex mu_;
  std::vector<base::Error> causes_;
  testing::LogCapture say_, agent_log_;
  testing::FakeServiceControl services_;
  testing::FakeClock clock_;
  std::atomic<int> node_stops_{0};
  // Left unset, the service manager's stop succeeds; a failing one is counted in node_stops_ all
  // the same.
  std::optional<base::Error> node_error_;
  StopNode stop_node_ = [this](const base::Context&) -> base::Status {
    node_stops_.fetch_add(1);
    if (node_error_) return base::Fail(*node_error_);
    return {};
  };
  LocalRequests local_;
  // Has to stay above ctx_ and stop_, which are initialised from it in the order of declaration.
  std::pair<base::Context, base::CancelFunc> pair_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = pair_.first;
  base::CancelFunc stop_ = pair_.second;
  base::TaskGroup tasks_;
};

// The agent's answer alone does not end the stop. The service reads running, running, stopped,
// which makes three queries with a 500 ms sleep after each of the first two, and the service
// manager's stop is never used.
TEST_F(ClientStopTest, AnAgentThatAnswersDoneIsWaitedForUntilItsServiceStops) {
  Serve(true);
  services_.Script("pelmor-agent", {kRunning, kRunning, kStopped});
  EXPECT_TRUE(RunStop());
  EXPECT_THAT(say_.Lines(), ElementsAre("pelmor is stopping; its VM powers off cleanly"));
  {
    // The cause handed to down is what marks the agent's end as an asked-for shutdown, so it is
    // checked as well as the count.
    std::lock_guard lock(mu_);
    ASSERT_EQ(causes_.size(), 1u);
    EXPECT_TRUE(causes_[0].Is(kErrShutdown));
  }
  EXPECT_EQ(services_.Queries("pelmor-agent"), 3);
  EXPECT_THAT(clock_.Sleeps(), ElementsAre(milliseconds(500), milliseconds(500)));
  EXPECT_EQ(node_stops_, 0);
}

// A refusal is still an answer: it comes back as the error, with no line to the user, no wait for
// the service and no fallback to the service manager.
TEST_F(ClientStopTest, AnAgentThatRefusesGivesItsSentence) {
  Serve(true);
  // Can be changed after Serve because the loop looks at agent_ when it dispatches, and no request
  // arrives before RunStop.
  agent_.down = nullptr;  // as if already stopping
  base::Status s = RunStop();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("the agent is already stopping"));
  EXPECT_TRUE(say_.Lines().empty());
  EXPECT_EQ(services_.Queries("pelmor-agent"), 0);
  EXPECT_EQ(node_stops_, 0);
}

// Serve is not called, so the dial fails at once. The user is told why the fallback was chosen
// even though it then fails, and its error comes back unwrapped.
TEST_F(ClientStopTest, NothingListeningGoesThroughTheServiceManager) {
  node_error_ = base::Error("stop pelmor-warden: access denied");
  base::Status s = RunStop();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "stop pelmor-warden: access denied");
  EXPECT_EQ(node_stops_, 1);
  ASSERT_EQ(say_.Lines().size(), 1u);
  EXPECT_THAT(say_.Lines()[0],
              HasSubstr("the agent does not answer (nothing answers on the admin socket: dial "
                        "unix "));
  EXPECT_THAT(say_.Lines()[0], HasSubstr("); stopping pelmor through the service manager"));
  EXPECT_EQ(services_.Queries("pelmor-agent"), 0);
}

// The socket accepts the connection but the request is never taken. Real time is measured here:
// the stop must give the agent its full 300 ms before it turns to the service manager, and then
// does so once.
TEST_F(ClientStopTest, AnAgentWhoseLoopIsWedgedCountsAsNotAnswering) {
  Serve(false);
  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(RunStop(milliseconds(300)));
  EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds(300));
  EXPECT_EQ(node_stops_, 1);
  ASSERT_EQ(say_.Lines().size(), 1u);
  EXPECT_THAT(say_.Lines()[0], HasSubstr("the agent does not answer (no outcome within 300ms: "));
  EXPECT_THAT(say_.Lines()[0], HasSubstr("); stopping pelmor through the service manager"));
}

// A connection that opens and then closes without an answer is taken for an agent on its way out,
// so the client waits for the service and leaves the service manager's stop alone.
TEST_F(ClientStopTest, AnAgentThatHangsUpIsWaitedFor) {
  cfg_.admin_sock = dir_.Path("hangup.sock");
  // Already listening before the client dials, so unlike Serve this needs no wait for readiness.
  auto listener = api::UnixListener::Listen(cfg_.admin_sock);
  ASSERT_TRUE(listener) << listener.error().message();
  tasks_.Go([&] {
    // Reads the one request, up to 1 MiB, and returns; the connection closes as `c` goes out of
    // scope, with nothing written back.
    auto c = listener->Accept(ctx_);
    if (c) (void)c->ReadJsonValue(ctx_, 1 << 20);
  });
  services_.Script("pelmor-agent", {kStopped});
  EXPECT_TRUE(RunStop());
  EXPECT_THAT(say_.Lines(),
              ElementsAre("the agent hung up without answering; waiting for it to stop"));
  EXPECT_EQ(node_stops_, 0);
  tasks_.Wait();  // the stand-in agent is done with the listener before it goes
}

TEST_F(ClientStopTest, APermissionErrorTouchesNoService) {
  // Root passes over file modes, so the closed socket would open for it and prove nothing.
  if (::geteuid() == 0) return testing::RerunAsOrdinaryUser();
  // A socket this user may not open, as a user who is not the installer meets the agent's.
  cfg_.admin_sock = dir_.Path("closed.sock");
  auto listener = api::UnixListener::Listen(cfg_.admin_sock);
  ASSERT_TRUE(listener) << listener.error().message();
  // Connecting to a Unix socket needs write permission on its file, which mode 0 denies to its
  // owner too.
  ASSERT_EQ(::chmod(cfg_.admin_sock.c_str(), 0), 0);
  base::Status s = RunStop();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().IsPermission()) << s.error().message();
  // The error counts as "no agent" as well, so the stop has to look for the permission error
  // before it chooses the fallback; otherwise it would go on to the service manager.
  EXPECT_TRUE(s.error().Is(api::kErrNoAgent)) << s.error().message();
  EXPECT_EQ(node_stops_, 0);
  EXPECT_TRUE(say_.Lines().empty());
  EXPECT_EQ(services_.Queries("pelmor-agent"), 0);
}

TEST(Start, RefusedWhileAnAgentRunsOnTheFolder) {
  testing::TempDir dir;
  const DataFolder folder = DataFolder::Linux(dir.path());
  // The lock is taken by the test's own process, which is why the refusal names getpid(). It has
  // to be held until Start returns.
  base::Result<base::UniqueFd> agent = HoldAgentLock(folder);
  ASSERT_TRUE(agent) << agent.error().message();
  testing::LogCapture say;
  int started = 0;
  base::Status s = Start(
      base::Context::Background(), say.log(),
      [&](const base::Context&) {
        ++started;
        return base::Status{};
      },
      folder);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "pelmor is already running here (pid " + std::to_string(::getpid()) + ")");
  // The refusal comes before anything is started or said.
  EXPECT_EQ(started, 0);
  EXPECT_TRUE(say.Lines().empty());
}

}  // namespace
}  // namespace pelmor::host
