// The inbound socket's line protocol against a real Unix socket of the test's own.
#include "agent/guestagent/ring/inbound.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "agent/guestagent/ring/start_member.h"
#include "base/connection.h"
#include "testing/fake_clock.h"
#include "testing/guestagent/fake_executor.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::guestagent {
namespace {

using namespace std::chrono_literals;

// At 64 characters this is well over the 32-character minimum, and one more character gives a near
// miss.
const std::string kToken(64, 'a');

// The socket lives in a real temporary directory, while the token files exist only in the fake
// executor under the same path. Tests either hand ServeInbound one end of a socket pair through
// Ask, or run ListenInbound on a thread and connect with Dial.
class InboundTest : public ::testing::Test {
 public:
  void SetUp() override {
    env_.run_dir = run_.path();
    env_.log = logs_.log();
    env_.clock = &clock_;
    fake_.AddDir(env_.run_dir);
    // The stored line feed exercises the trimming in resolveCaller. The token of "short" is one
    // character under the minimum, so it must be refused even though a file holds it.
    fake_.AddFile(InboundTokenPath(env_, "notes"), kToken + "\n", 0600);
    fake_.AddFile(InboundTokenPath(env_, "short"), std::string(31, 'b'), 0600);
    fake_.runner.ExpectPrefix({"systemctl", "kill"}).Times(0);
  }

  // The reply to `request` written by a client, which then closes its side.
  std::string Ask(std::string_view request, base::Status* served = nullptr) {
    // A socket pair needs no listener, so ServeInbound runs on the test's own thread and without
    // the deadlines that ListenInbound sets.
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    base::Connection agent{base::UniqueFd{fds[0]}, "unix agent"};
    base::Connection app{base::UniqueFd{fds[1]}, "unix app"};
    // Writing on a second thread keeps a request larger than the socket buffer from blocking the
    // test before the server reads. The write's result is ignored because the server may stop
    // reading early: the padded case below is 4132 bytes, of which 36 are never read.
    std::thread client([&] {
      (void)app.WriteAll(ctx_, request);
      // Closing only the write side gives the server its end of stream, which a request cut short
      // needs to be answered, and still lets the reply come back.
      app.CloseWrite();
    });
    base::Status result = ServeInbound(ctx_, fake_, env_, agent);
    if (served) *served = result;
    // ReadToEnd stops at end of stream, so the agent's end must be closed first. The reply already
    // written stays readable in the socket.
    agent.Close();
    client.join();
    return ReadToEnd(app);
  }

  // What the other side writes until it closes.
  std::string ReadToEnd(base::Connection& connection) {
    std::string text;
    char buffer[512];
    for (;;) {
      // A failed read ends the text just as a close does, so what arrived before it is still
      // returned.
      auto n = connection.Read(ctx_, buffer);
      if (!n || *n == 0) break;
      text.append(buffer, *n);
    }
    return text;
  }

  // A connection to the listening socket, once it is there.
  base::Result<base::Connection> Dial() {
    // Starting from a failure makes the loop dial at least once. Early dials fail while the
    // listener thread is still creating the socket; after 10 s the last error is returned for the
    // caller to assert on.
    base::Result<base::Connection> connection = base::Fail(base::Error("not yet"));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!connection && std::chrono::steady_clock::now() < deadline) {
      connection =
          base::DialUnix(ctx_, InboundSocketPath(env_), std::chrono::steady_clock::now() + 1s);
      if (!connection) std::this_thread::sleep_for(10ms);
    }
    return connection;
  }

  base::Context ctx_ = base::Context::Background();
  testing::FakeExecutor fake_;
  testing::TempDir run_;
  testing::LogCapture logs_;
  testing::FakeClock clock_;
  internal::RingEnv env_;
};

TEST_F(InboundTest, TheRepliesOfTheProtocol) {
  struct Case {
    std::string what;
    std::string request;
    std::string reply;
  };
  // The list is refused at once, whereas the cut-short object is refused only when the stream
  // ends. The token with an added "b" has 65 characters and fails on length; its reply names the
  // caller and not the verb, because the token is checked first.
  const std::vector<Case> cases = {
      {"not JSON", "hello\n", "{\"error\":\"malformed request\"}\n"},
      {"a list", "[1]\n", "{\"error\":\"malformed request\"}\n"},
      {"cut short", "{\"verb\":\"app.starting\"", "{\"error\":\"malformed request\"}\n"},
      {"over 4096 bytes before the brace",
       "{\"verb\":\"app.starting\",\"pad\":\"" + std::string(4100, 'x') + "\"}",
       "{\"error\":\"malformed request\"}\n"},
      {"a 31-character token that a file holds",
       R"({"verb":"app.starting","token":")" + std::string(31, 'b') + "\"}",
       "{\"error\":\"unknown caller\"}\n"},
      {"a bad token with an unknown verb", R"({"verb":"app.stop","token":")" + kToken + "b\"}",
       "{\"error\":\"unknown caller\"}\n"},
      {"a good token with an unknown verb", R"({"verb":"app.stop","token":")" + kToken + "\"}\n",
       "{\"error\":\"unknown verb \\\"app.stop\\\"\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Ask(c.request), c.reply) << c.what;
  // Nothing was taken, nothing signalled.
  EXPECT_TRUE(fake_.runner.Commands().empty());
}

TEST_F(InboundTest, ATokenWithALineFeedMatchesAndAStartIsAnsweredThenSignalled) {
  // No accepted manifest: the member cannot be taken, the failure is the reply.
  base::Status served;
  // The second JSON value is ignored because only the first one in the stream is decoded.
  EXPECT_EQ(Ask(R"({"verb":"app.starting","token":")" + kToken + "\"}\n{\"ignored\":1}", &served),
            "{\"error\":\"read the running manifest: open /var/lib/pelmor/.apps/notes.json: no "
            "such file or directory\"}\n");
  // An error sent to the app is also returned as a failed status, prefixed with the caller's name,
  // so that the listener can log it.
  ASSERT_FALSE(served);
  EXPECT_THAT(served.error().message(), ::testing::StartsWith("inbound notes: read the running"));
  // The proxy is signalled after the reply even when the member could not be taken.
  EXPECT_THAT(fake_.runner.Commands(), ::testing::ElementsAre(std::vector<std::string>{
                                           "systemctl", "kill", "--kill-whom=main",
                                           "--signal=SIGHUP", "pelmor-reverse-proxy.service"}));
}

TEST_F(InboundTest, ListeningServesOneConnectionAfterAnotherAndEndsWithTheContext) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  base::Status listened;
  std::thread server([&, &ctx = ctx] { listened = ListenInbound(ctx, fake_, env_); });
  const std::string path = InboundSocketPath(env_);
  for (int i = 0; i < 2; ++i) {
    base::Result<base::Connection> connection = Dial();
    ASSERT_TRUE(connection) << connection.error().message();
    // An empty object carries an empty token, which is under the minimum length. The client keeps
    // its write side open, so the reply also shows that a complete value is answered without
    // waiting for end of stream.
    ASSERT_TRUE(connection->WriteAll(ctx_, "{}\n"));
    char buffer[256];
    auto n = connection->Read(ctx_, buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buffer, *n), "{\"error\":\"unknown caller\"}\n");
  }
  // The mode is set before the accept loop begins, so a served connection guarantees that it is
  // already in place.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  cancel();
  server.join();
  EXPECT_TRUE(listened) << listened.error().message();
}

// One app that connects and says nothing holds back no other app's start, and loses its place
// after a short wait for its request.
TEST_F(InboundTest, ASilentCallerDelaysNoOtherCaller) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  base::Status listened;
  std::thread server([&, &ctx = ctx] { listened = ListenInbound(ctx, fake_, env_); });
  base::Result<base::Connection> silent = Dial();
  ASSERT_TRUE(silent) << silent.error().message();
  const auto silent_since = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(100ms);  // taken by the listener first

  base::Result<base::Connection> other = Dial();
  ASSERT_TRUE(other) << other.error().message();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(other->WriteAll(ctx_, "{}\n"));
  EXPECT_EQ(ReadToEnd(*other), "{\"error\":\"unknown caller\"}\n");
  // The bound lies below the 2 s request limit, so the second caller cannot have waited for the
  // silent one to time out.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

  // The read deadline ends the wait for a request, but the 30 s connection limit still leaves time
  // to write this reply.
  EXPECT_EQ(ReadToEnd(*silent), "{\"error\":\"malformed request\"}\n");
  const auto waited = std::chrono::steady_clock::now() - silent_since;
  // The 2 s run from the accept, which may come slightly before silent_since, hence the slack in
  // the lower bound.
  EXPECT_GE(waited, 1500ms);
  EXPECT_LT(waited, 10s);
  cancel();
  server.join();
  EXPECT_TRUE(listened) << listened.error().message();
}

TEST(BackupNameTest, WhatTheMarkerNames) {
  struct Case {
    std::string marker;
    std::string name;
  };
  // A marker is either JSON with a path or a bare path, and what yields no name falls back to "a
  // backup". The cap counts characters, not bytes: 79 letters and a two-byte character make 80 and
  // are kept whole at 81 bytes, while "more" is dropped. The literal is split after \x01 because
  // the following "c" would be read as another hex digit.
  const std::vector<Case> cases = {
      {R"({"path":"/config/backups/Full backup.tar"})", "backup Full backup.tar"},
      {"", "a backup"},
      {"  \n", "a backup"},
      {"/config/backups/nightly.tar\n", "backup nightly.tar"},
      {"/config/backups/", "backup backups"},
      {"///", "a backup"},
      {R"({"path":""})", "a backup"},
      {R"({"path":5})", "a backup"},
      {R"({"other":"x"})", "a backup"},
      {"name\twith\x01"
       "controls\x7f",
       "backup namewithcontrols"},
      {std::string(100, 'n'), "backup " + std::string(80, 'n')},
      {std::string(79, 'n') + "\xc3\xa9" + "more", "backup " + std::string(79, 'n') + "\xc3\xa9"},
      {"{not json", "a backup"},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::backupName(c.marker), c.name) << c.marker;
}

}  // namespace
}  // namespace pelmor::guestagent
