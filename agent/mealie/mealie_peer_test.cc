// The prepared settings read by a Mealie stand-in running as Mealie's user, asked with curl as
// the household's reverse proxy asks it.
#include <sys/stat.h>

#include "agent/mealie/prepare.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/apps/scratch_executor.h"
#include "testing/peer.h"
#include "testing/python_peer.h"
#include "testing/temp_dir.h"

namespace pelmor::mealie {
namespace {

struct Reply {
  std::string status;
  std::string body;
};

// The body goes to a file, so curl's own output is nothing but the status code. When no response
// arrives curl prints 000, and a missing body file reads as empty, so a dead server fails the
// expectations instead of ending the test.
Reply get(int port, const std::string& path, std::vector<std::string> headers) {
  pelmor::testing::TempDir out;
  std::vector<std::string> argv = {"curl", "-s", "-o", out.Path("body"), "-w", "%{http_code}"};
  for (const std::string& header : headers) argv.insert(argv.end(), {"-H", header});
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  base::RunResult run = base::Run(base::Context::Background(), argv);
  return {run.output, base::ReadFile(out.Path("body")).value_or("")};
}

TEST(MealiePeerTest, TheStandInTrustsTheProxyOnlyWithThePreparedSecret) {
  if (!pelmor::testing::PythonPeer::Available() || ::access("/usr/bin/curl", X_OK) != 0) {
    PELMOR_SKIP_WITHOUT_PEER("python3 and curl are needed");
  }
  if (::geteuid() != 0) PELMOR_SKIP_WITHOUT_PEER("Mealie's user is taken as root");
  pelmor::testing::TempDir dir;
  // Opens the test's own directory to others, since user 911 has to pass through it to reach the
  // settings.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  apps::AdapterFolders folders{dir.Path("run"), dir.Path("state")};
  pelmor::testing::ScratchExecutor ex;
  manifest::Manifest m;
  m.name = "mealie";
  ASSERT_TRUE(Prepare(base::Context::Background(), ex, m, folders));
  // The secret is minted at random in this run, so the test has to read it back from the installed
  // file.
  const std::string secret = base::ReadFile(SettingsDir(folders) + "/" + kSecretSetting).value();

  auto peer = pelmor::testing::PythonPeer::Start(
      pelmor::testing::kPortFile +
          base::ReadFile(PELMOR_MEALIE_TESTDATA "/mealie_stand_in.py").value(),
      {SettingsDir(folders)});
  ASSERT_TRUE(peer) << peer.error().message();
  const int port = (*peer)->port();

  // Asked without headers, this shows that the server answers at all, so a 401 further down comes
  // from the sign-in.
  EXPECT_EQ(get(port, "/", {}).status, "200");
  Reply signed_in = get(port, "/api/users/self",
                        {"X-Forwarded-User: ann", "X-Mealie-Reverse-Proxy-Secret: " + secret});
  EXPECT_EQ(signed_in.status, "200") << (*peer)->dir().ReadFile("output");
  EXPECT_EQ(signed_in.body, R"({"username": "ann", "baseUrl": "http://pelmor-mealie.local"})");
  // Three ways to fall short: a user without the secret, a user with a wrong secret of the right
  // length, and the right secret without a user.
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{"X-Forwarded-User: ann"},
        {"X-Forwarded-User: ann", "X-Mealie-Reverse-Proxy-Secret: " + std::string(64, '0')},
        {"X-Mealie-Reverse-Proxy-Secret: " + secret}}) {
    EXPECT_EQ(get(port, "/api/users/self", headers).status, "401") << headers.back();
  }
}

}  // namespace
}  // namespace pelmor::mealie
