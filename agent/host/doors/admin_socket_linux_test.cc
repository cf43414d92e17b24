// The admin socket on Linux: its folder's modes, the peer's uid from the kernel, other users.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "agent/host/doors/admin_socket.h"
#include "agent/host/doors/dispatch.h"
#include "agent/platform/qemu_launch.h"
#include "agent/platform/qemu_spec.h"
#include "base/process.h"
#include "base/task_group.h"
#include "shared/api/submit.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/platform/fake_unit_runner.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using api::Directive;
using api::DirectiveOutcome;
using std::chrono::milliseconds;

api::Directive Kind(std::string id, std::string kind, std::string payload = {}) {
  return {std::move(id), std::move(kind), std::move(payload)};
}

// The admin socket with a stand-in for the observe loop: `answer` decides each outcome, and
// returns nullopt to keep a request unanswered.
class AdminSocketTest : public ::testing::Test {
 protected:
  // Runs serveLocal on a task and polls for up to about 5 seconds (1000 rounds of 5 ms). A test
  // that changes path_ must do so before this call, because the task reads it.
  void Start(AdminSocketLimits limits = {}, std::string owner = {}) {
    tasks_.Go([this, limits, owner] {
      serveLocal(ctx_, path_, owner, local_, log_.log(), limits);
      served_ = true;
    });
    // Ready once the server says it listens: the socket's file appears at bind, before listen
    // and before its mode is set, when a dial would still be refused.
    for (int i = 0; i < 1000 && !Listening(); ++i) std::this_thread::sleep_for(milliseconds(5));
    ASSERT_TRUE(Listening());
    ASSERT_TRUE(Exists());
  }
  bool Listening() const {
    for (const std::string& line : log_.Lines()) {
      // listenAndServe logs this line after restrictDoor has succeeded, so once it is seen the
      // socket's owner and mode are final.
      if (line == "admin socket listening at " + path_) return true;
    }
    return false;
  }
  bool Exists() const {
    struct stat st {};
    // The type is checked too, so an ordinary file left at the path does not count as the socket.
    return ::stat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }
  // Takes requests under loop_ctx_, not ctx_, so an answer can call stop_() to shut the server
  // down and the loop still lives to post its outcome.
  void Loop(std::function<std::optional<DirectiveOutcome>(const Directive&)> answer) {
    tasks_.Go([this, answer] {
      for (;;) {
        auto rq = local_.TakeUntil(base::SteadyTime::max(), loop_ctx_);
        if (!rq) return;
        seen_.fetch_add(1);
        if (auto o = answer(rq->d)) rq->resp->Post(*o);
      }
    });
  }
  // Sends raw bytes and reads the one reply.
  std::string Raw(std::string_view bytes) {
    auto c = api::UnixConn::Dial(base::Context::Background(), path_);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return "";
    EXPECT_TRUE(c->WriteAll(base::Context::Background(), bytes));
    auto text = c->ReadJsonValue(base::Context::Background(), 1 << 20);
    // A failed read returns the error's text, so a comparison in the test shows what went wrong.
    return text ? *text : text.error().message();
  }
  void TearDown() override {
    // Both contexts must end before the wait: the loop returns when loop_ctx_ ends, and a running
    // server when ctx_ does.
    stop_loop_();
    stop_();
    tasks_.Wait();
  }

  testing::TempDir dir_;
  // Neither folder level exists at first, so serveLocal has to make both. Initialised from dir_,
  // which therefore has to be declared earlier.
  std::string path_ = dir_.Path("run/admin/pelmor.sock");
  testing::LogCapture log_;
  LocalRequests local_;
  std::pair<base::Context, base::CancelFunc> ctx_pair_ =
      base::WithCancel(base::Context::Background());
  base::Context ctx_ = ctx_pair_.first;
  base::CancelFunc stop_ = ctx_pair_.second;
  std::pair<base::Context, base::CancelFunc> loop_pair_ =
      base::WithCancel(base::Context::Background());
  base::Context loop_ctx_ = loop_pair_.first;
  base::CancelFunc stop_loop_ = loop_pair_.second;
  std::atomic<int> seen_{0};
  std::atomic<bool> served_{false};
  // Declared last and so destroyed first, before the contexts, log and request channel that its
  // tasks use.
  base::TaskGroup tasks_;
};

TEST_F(AdminSocketTest, OneDirectiveOneOutcomeAndNoPayloadInTheLog) {
  Start();
  Loop([](const Directive& d) { return api::Done(d.id, "answered " + d.kind); });
  auto o = api::Submit(base::Context::Background(), path_, Kind("4", "backup-folder", "s3cr3t"));
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(*o, api::Done("4", "answered backup-folder"));
  bool said = false;
  // Looks at the whole log for two things: the payload appears in no line, while the kind is still
  // reported.
  for (const auto& line : log_.Lines()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    said |= line == "admin socket: directive kind=backup-folder submitted locally";
  }
  EXPECT_TRUE(said);
}

TEST_F(AdminSocketTest, FoldersItMakesOnlyTheAgentCanEnter) {
  Start();
  struct stat st {};
  // Both levels are made by the server, and with no owner given each must be private, not just the
  // innermost one.
  for (const char* folder : {"run", "run/admin"}) {
    ASSERT_EQ(::stat(dir_.Path(folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The folder may be one that others use as well (as /run is): it is not closed under them. The
// socket's own mode and the peer check keep others out.
TEST_F(AdminSocketTest, AnExistingFolderKeepsItsModeAndAStaleSocketIsReplaced) {
  // An ordinary file stands in for the stale socket. Binding would fail on it, so the test passes
  // only if the path is cleared first.
  dir_.WriteFile("run/admin/pelmor.sock", "left over");
  // 0755 differs from both modes the server gives to folders it makes (0700 and 0711), so a reset
  // would show in the check below.
  ASSERT_EQ(::chmod(dir_.Path("run/admin").c_str(), 0755), 0);
  Start();
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Path("run/admin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AdminSocketTest, BadRequests) {
  Start();
  Loop([](const Directive& d) { return api::Done(d.id, d.kind); });
  struct Case {
    std::string send, want;
  } cases[] = {
      {"nope\n",
       R"j({"id":"","state":"failed","detail":"bad request: invalid character 'o' in literal null (expecting 'u')"})j"
       "\n"},
      {R"({"kind":5})",
       R"({"id":"","state":"failed","detail":"bad request: json: cannot unmarshal number into Go struct field Directive.kind of type string"})"
       "\n"},
      {R"({"id":"9"})", R"({"id":"9","state":"failed","detail":"directive has no kind"})"
                        "\n"},
      // Two values on one connection: only the first is read and answered.
      {"{\"id\":\"a\",\"kind\":\"k1\"}\n{\"id\":\"b\",\"kind\":\"k2\"}\n",
       R"({"id":"a","state":"done","detail":"k1"})"
       "\n"},
  };
  // Raw leaves its sending side open, so these replies show that the server answers as soon as a
  // value is complete or malformed, without waiting for the end of the stream.
  for (const Case& c : cases) EXPECT_EQ(Raw(c.send), c.want) << c.send;
  // The first three cases fail before they are offered to the loop, and the second value of the
  // last case is not read, which leaves one request seen.
  EXPECT_EQ(seen_.load(), 1);
}

TEST_F(AdminSocketTest, HalfSentDirectiveThenHangUp) {
  Start();
  auto c = api::UnixConn::Dial(base::Context::Background(), path_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WriteAll(base::Context::Background(), R"({"kind":)"));
  // Closes the sending side alone: the server meets the end of the stream in the middle of a
  // value, and the client can still read the reply.
  c->CloseWrite();
  auto text = c->ReadJsonValue(base::Context::Background(), 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"id\":\"\",\"state\":\"failed\",\"detail\":\"bad request: unexpected EOF\"}\n");
}

TEST_F(AdminSocketTest, APeerThatNeverWritesIsCutOff) {
  AdminSocketLimits limits;
  // Short enough to keep the test quick. The same limit applies to the reply, but writeOutcome
  // starts it anew, so the answer still goes out after the read has timed out.
  limits.io_deadline = milliseconds(200);
  Start(limits);
  auto c = api::UnixConn::Dial(base::Context::Background(), path_);
  ASSERT_TRUE(c);
  auto text = c->ReadJsonValue(base::Context::Background(), 1 << 20);
  ASSERT_TRUE(text);
  // ctx_ has not ended, so the timeout is reported as a bad request and not as a shutdown.
  EXPECT_EQ(*text, R"({"id":"","state":"failed","detail":"bad request: read unix )" + path_ +
                       R"(: i/o timeout"})"
                       "\n");
}

TEST_F(AdminSocketTest, ShutdownBeforeTheLoopTakesIt) {
  Start();
  // The stop comes once the request waits for the loop, which never takes it.
  std::thread later([this] {
    // The log line is written just before the request is offered. A stop that lands between the
    // two gives the same outcome, because nothing takes the request.
    auto submitted = [this] {
      for (const std::string& line : log_.Lines()) {
        if (line == "admin socket: directive kind=status submitted locally") return true;
      }
      return false;
    };
    // Gives up after about 5 seconds and stops the server anyway, so a missing log line fails the
    // test instead of hanging it.
    for (int i = 0; i < 5000 && !submitted(); ++i) std::this_thread::sleep_for(milliseconds(1));
    stop_();
  });
  auto o = api::Submit(base::Context::Background(), path_, Kind("1", "status"));
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  later.join();
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(*o, api::Failed("", "agent is shutting down"));
}

TEST_F(AdminSocketTest, ShutdownAfterTheLoopTookIt) {
  Start();
  Loop([this](const Directive&) -> std::optional<DirectiveOutcome> {
    // The request is already marked as taken here, so Offer reports success even if it wakes to
    // find the context ended. The handler then waits out its extra second before it sends the
    // failure.
    stop_();
    return std::nullopt;
  });
  auto o = api::Submit(base::Context::Background(), path_, Kind("1", "app-install"));
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(*o, api::Failed("", "agent shut down before the directive was applied"));
}

TEST_F(AdminSocketTest, AnOutcomeWithinTheGraceStillArrives) {
  Start();
  Loop([this](const Directive& d) -> std::optional<DirectiveOutcome> {
    stop_();
    // The 200 ms fall inside the one second that handleLocal still waits after the shutdown, so
    // the outcome replaces the failure.
    std::this_thread::sleep_for(milliseconds(200));
    return api::Done(d.id, "made it");
  });
  auto o = api::Submit(base::Context::Background(), path_, Kind("1", "status"));
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(*o, api::Done("1", "made it"));
}

TEST_F(AdminSocketTest, TooManyConnectionsAreRefused) {
  AdminSocketLimits limits;
  limits.max_connections = 1;
  Start(limits);
  auto held = api::UnixConn::Dial(base::Context::Background(), path_);
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->WriteAll(base::Context::Background(), R"({"kind":"status"})"));
  // The first connection is now counted and waiting for the loop, which never comes.
  for (int i = 0; i < 5000 && log_.Lines().size() < 2; ++i) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_EQ(log_.Lines().back(), "admin socket: directive kind=status submitted locally");
  // With a limit of 1, the counter already stands at 1 when this connection arrives, so it is
  // refused without its directive being read.
  auto o = api::Submit(base::Context::Background(), path_, Kind("2", "status"));
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(*o, api::Failed("", "the admin socket is serving too many requests; try again"));
}

TEST_F(AdminSocketTest, EmptyPathServesNothing) {
  path_.clear();
  // Called on the test's own thread: an empty path must make it return at once, with no context
  // ended.
  serveLocal(ctx_, path_, "", local_, log_.log());
  auto o = api::Submit(base::Context::Background(), dir_.Path("run/admin/pelmor.sock"),
                       Kind("", "status"));
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().Is(api::kErrNoAgent));
}

TEST_F(AdminSocketTest, UnknownInstallUserLeavesNoSocket) {
  // The owner is looked up before the folder is made or the socket bound, so the failure leaves
  // one log line and no socket behind.
  serveLocal(ctx_, path_, "no-such-user-here", local_, log_.log());
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_EQ(log_.Lines()[0], "admin socket: restricting " + path_ +
                                 ": the install user \"no-such-user-here\": no such user (local "
                                 "CLI unavailable)");
  EXPECT_FALSE(Exists());
}

TEST_F(AdminSocketTest, ASharedFolderIsNotTakenOver) {
  testing::TempDir shared;
  // Sticky and writable by others, as a shared temporary folder is; socketFolder must refuse it
  // even though it exists and could be used.
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  serveLocal(ctx_, shared.Path("admin.sock"), "", local_, log_.log());
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_EQ(log_.Lines()[0], "admin socket: " + shared.path() +
                                 " is not a folder of this agent's own (local CLI unavailable)");
  struct stat st {};
  ASSERT_EQ(::stat(shared.path().c_str(), &st), 0);
  // The mask is 07777 so that the sticky bit is compared as well; 0777 would miss its loss.
  EXPECT_EQ(st.st_mode & 07777, 01777u);
}

// A client of its own user: python3 run as `user` through setpriv, connecting to the socket at
// `path`, sending one status directive and printing the reply (or the error it met).
base::RunResult ConnectAs(const std::string& user, const std::string& path) {
  // Connection errors are caught and printed, so a refused client still exits normally and the
  // test can compare its output.
  constexpr std::string_view kClient = R"(
import socket, sys
try:
    s = socket.socket(socket.AF_UNIX)
    s.connect(sys.argv[1])
    s.sendall(b'{"id":"7","kind":"status"}')
    s.shutdown(socket.SHUT_WR)
    print(s.recv(65536).decode().strip())
except OSError as e:
    print("refused:", e.strerror)
)";
  passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr) return {};
  // The uid, the gid and the supplementary groups are all changed, so the client keeps none of
  // root's group access.
  return base::Run(
      base::Context::Background(),
      {"setpriv", "--reuid=" + std::to_string(pw->pw_uid), "--regid=" + std::to_string(pw->pw_gid),
       "--clear-groups", "/usr/bin/python3", "-c", std::string(kClient), path});
}

// The run folder holds the admin socket and the guest's sockets. A launch checks that folder
// again on every start; it must not close the installing user out of it.
TEST_F(AdminSocketTest, TheInstallingUserStillConnectsAfterAGuestLaunch) {
  if (::geteuid() != 0) PELMOR_SKIP_WITHOUT_PEER("acting as other users needs root");
  if (!base::LookPath("setpriv") || ::access("/usr/bin/python3", X_OK) != 0) {
    PELMOR_SKIP_WITHOUT_PEER("setpriv and /usr/bin/python3 are needed");
  }
  if (::getpwnam("nobody") == nullptr || ::getpwnam("daemon") == nullptr) {
    PELMOR_SKIP_WITHOUT_PEER("the users nobody and daemon are needed");
  }
  // The test's own folder is private to root; the users must be able to pass it.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  // Puts the admin socket directly in the run folder, the one that the launch below also uses for
  // its control and admin port sockets.
  path_ = dir_.Path("run/admin.sock");
  // Naming an owner makes the run folder passable (0711) and gives the socket, with mode 0600, to
  // that user.
  Start({}, "nobody");
  Loop([](const Directive& d) { return api::Done(d.id, "up"); });

  platform::QEMUSpec spec;
  spec.binary = "qemu";
  spec.unit = "g.service";
  spec.control_sock = dir_.Path("run/ctl.sock");
  spec.admin_port_sock = dir_.Path("run/admin-port.sock");
  spec.qmp_sock = dir_.Path("run/qmp/guest.sock");
  spec.serial_log = dir_.Path("log/serial.log");
  testing::FakeUnitRunner units;
  // The launch goes through its folder checks and stops at the start of the unit.
  units.FailNextStart(base::Error("no qemu here"));
  EXPECT_FALSE(platform::Launch(base::Context::Background(), units, spec));

  base::RunResult as_owner = ConnectAs("nobody", path_);
  ASSERT_TRUE(as_owner.ok()) << as_owner.output;
  EXPECT_EQ(as_owner.output, R"({"id":"7","state":"done","detail":"up"})"
                             "\n");
  // Any other user is kept out by the socket's own mode.
  base::RunResult as_other = ConnectAs("daemon", path_);
  ASSERT_TRUE(as_other.ok()) << as_other.output;
  // Connecting to a Unix socket on Linux needs write permission on its file, so the kernel turns
  // this user away before the server's uid check is reached.
  EXPECT_EQ(as_other.output, "refused: Permission denied\n");
}

TEST_F(AdminSocketTest, TheInstallUserOpensTheFolderForSearchOnly) {
  // The agent's own uid, given as a number, takes the numeric path of ownerUid and needs no change
  // of ownership, so the test does not depend on root.
  Start({}, std::to_string(::geteuid()));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Path("run/admin").c_str(), &st), 0);
  // 0711 lets others pass through to a name they know but not list the folder.
  EXPECT_EQ(st.st_mode & 0777, 0711u);
  Loop([](const Directive& d) { return api::Done(d.id); });
  auto o = api::Submit(base::Context::Background(), path_, Kind("3", "status"));
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->state, "done");
}

TEST(HandleLocal, APeerNotAllowedIsRefused) {
  int fds[2];
  // A connected pair needs no listener or folder. The kernel records the creating process as the
  // peer, so the uid can be read and the refusal comes from the callback.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  api::UnixConn client{base::Connection(base::UniqueFd(fds[0]), "unix client")};
  LocalRequests local;
  testing::LogCapture log;
  // Runs to its end on this thread before the client reads; the short reply waits in the socket's
  // buffer.
  handleLocal(
      base::Context::Background(),
      api::UnixConn(base::Connection(base::UniqueFd(fds[1]), "unix server")), local,
      [](uid_t) { return false; }, log.log(), std::chrono::seconds(1));
  auto text = client.ReadJsonValue(base::Context::Background(), 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"id":"","state":"failed","detail":"permission denied: only root and the installing user may use the admin socket"})"
      "\n");
  // The single line is the refusal with its uid; a failed write of the outcome would have added
  // another.
  EXPECT_EQ(log.Lines().size(), 1u);
}

}  // namespace
}  // namespace pelmor::host
