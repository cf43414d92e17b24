// notify.py, which Home Assistant's start runs, against the guest agent's real inbound socket.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/guestagent/ring/inbound.h"
#include "agent/hass/texts.h"
#include "base/process.h"
#include "gtest/gtest.h"
#include "testing/fake_clock.h"
#include "testing/guestagent/fake_executor.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::guestagent {
namespace {

using namespace std::chrono_literals;

// The script with its two container paths pointed at the test's files.
std::string notifier(const std::string& token_path, const std::string& socket_path) {
  std::string text(::pelmor::hass::internal::embeddedText("notify.py"));
  // The quotes are part of the search text, so the whole Python literal is matched, and the first
  // occurrence alone is replaced. If the script no longer holds the literal, find gives npos and
  // replace throws std::out_of_range, so the test cannot quietly run against the container paths.
  auto point = [&text](const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
  };
  point("\"/pelmor/inbound.token\"", "\"" + token_path + "\"");
  point("\"/pelmor-agent.sock\"", "\"" + socket_path + "\"");
  return text;
}

std::string stderrOf(const std::string& script) {
  base::RunOptions options;
  options.output = base::OutputMode::kSeparate;
  base::RunResult ran = base::Run(base::Context::Background(), {"python3", "-c", script}, options);
  EXPECT_TRUE(ran.ok()) << ran.error_output;  // it always exits with success
  return std::string(ran.error_output);
}

TEST(HassNotifyTest, TheStartIsAnnouncedOnTheInboundSocket) {
  if (::access("/usr/bin/python3", X_OK) != 0) PELMOR_SKIP_WITHOUT_PEER("no python3");
  testing::TempDir run;
  testing::FakeClock clock;
  internal::RingEnv env;
  env.run_dir = run.path();
  env.clock = &clock;
  testing::FakeExecutor fake;
  fake.AddDir(env.run_dir);
  const std::string token(64, 'c');
  fake.AddFile(InboundTokenPath(env, "home-assistant"), token, 0600);
  fake.runner.ExpectMatching("anything", [](const auto&) { return true; }).Times(0);
  // The script reads these real files while the agent looks tokens up in the fake executor. The
  // bad token also has 64 characters, so it passes both length checks and is refused on its
  // content.
  std::ofstream(run.Path("good.token")) << token << "\n";
  std::ofstream(run.Path("bad.token")) << std::string(64, 'd');

  const std::string socket = InboundSocketPath(env);
  // Nobody listens yet, so connecting must fail. The rfind from position 0 is a prefix test, which
  // leaves the reason in the parentheses open.
  EXPECT_EQ(
      stderrOf(notifier(run.Path("good.token"), socket)).rfind("pelmor: no inbound channel (", 0),
      0u);
  // The socket is absent here too, so this message shows that the script reads the token before it
  // connects.
  EXPECT_EQ(
      stderrOf(notifier(run.Path("missing.token"), socket)).rfind("pelmor: no inbound token (", 0),
      0u);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread server([&, &ctx = ctx] { (void)ListenInbound(ctx, fake, env); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(stderrOf(notifier(run.Path("bad.token"), socket)), "pelmor: unknown caller\n");
  // The rest of the answer depends on how taking the member goes, so the test only rules out
  // silence and a refused token.
  const std::string answered = stderrOf(notifier(run.Path("good.token"), socket));
  EXPECT_TRUE(answered.starts_with("pelmor: ")) << answered;
  EXPECT_EQ(answered.find("did not answer"), std::string::npos) << answered;
  EXPECT_EQ(answered.find("unknown caller"), std::string::npos) << answered;
  // The listener returns on a cancelled context, so the join would wait forever without this.
  cancel();
  server.join();
}

}  // namespace
}  // namespace pelmor::guestagent
