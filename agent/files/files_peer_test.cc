// The prepared configuration read by a Files app stand-in, asked with curl carrying the signed
// assertion the household's reverse proxy sends.
#include <chrono>

#include "agent/files/prepare.h"
#include "base/base64.h"
#include "base/crypto/hmac.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/apps/scratch_executor.h"
#include "testing/peer.h"
#include "testing/python_peer.h"
#include "testing/temp_dir.h"

namespace pelmor::files {
namespace {

// An assertion as the proxy signs one, for `groups`, expiring `ttl` from now.
std::string assertion(std::string_view key, std::string_view groups, std::chrono::seconds ttl) {
  // Whole seconds since the epoch, the unit of the "exp" and "iat" claims. A negative ttl puts the
  // expiry in the past.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The groups are pasted in unquoted, so the caller passes the text of a JSON array.
  const std::string claims = R"({"exp":)" + std::to_string(now + ttl.count()) + R"(,"groups":)" +
                             std::string(groups) + R"(,"iat":)" + std::to_string(now) +
                             R"(,"sub":"owner"})";
  // The signature covers this encoded text, header and claims joined by a dot, and not the raw
  // JSON.
  const std::string text = base::kBase64RawUrl.Encode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                           base::kBase64RawUrl.Encode(claims);
  return text + "." + base::kBase64RawUrl.Encode(crypto::HmacSha256(key, text));
}

// Returns the HTTP status code and the body of one request.
std::pair<std::string, std::string> get(int port, const std::string& path,
                                        std::optional<std::string> jwt) {
  pelmor::testing::TempDir out;
  // The body goes to a file, which leaves only the status code from -w on standard output.
  std::vector<std::string> argv = {"curl", "-s", "-o", out.Path("body"), "-w", "%{http_code}"};
  // Without an assertion the header is left out altogether, not sent empty.
  if (jwt) argv.insert(argv.end(), {"-H", "X-JWT-Assertion: " + *jwt});
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  base::RunResult run = base::Run(base::Context::Background(), argv);
  return {run.output, base::ReadFile(out.Path("body")).value_or("")};
}

TEST(FilesPeerTest, TheStandInAcceptsOnlyAssertionsSignedWithThePreparedKey) {
  if (!pelmor::testing::PythonPeer::Available() || ::access("/usr/bin/curl", X_OK) != 0) {
    PELMOR_SKIP_WITHOUT_PEER("python3 and curl are needed");
  }
  pelmor::testing::TempDir dir;
  apps::AdapterFolders folders{dir.Path("run"), dir.Path("state")};
  pelmor::testing::ScratchExecutor ex;
  manifest::Manifest m;
  m.name = "files";
  // Has to run first: it writes the key and the configuration that the rest of the test reads.
  ASSERT_TRUE(Prepare(base::Context::Background(), ex, m, folders));
  dir.WriteFile("run/files-view/mealie/.keep", "");
  dir.WriteFile("run/files-view/home-assistant/.keep", "");
  // The 64 hex characters serve as the HMAC key as they stand; they are not decoded to 32 bytes.
  const std::string key =
      std::string(base::TrimSpace(base::ReadFile(AppDir(folders) + "/gate.key").value()));

  auto peer = pelmor::testing::PythonPeer::Start(
      pelmor::testing::kPortFile +
          base::ReadFile(PELMOR_FILES_TESTDATA "/files_stand_in.py").value(),
      {AppDir(folders) + "/config.yaml", folders.run + "/files-view"});
  ASSERT_TRUE(peer) << peer.error().message();
  const int port = (*peer)->port();

  // The health path must answer without an assertion.
  EXPECT_EQ(get(port, "/health", std::nullopt).first, "200");
  EXPECT_EQ(
      get(port, "/api/resources", assertion(key, R"(["admin"])", std::chrono::seconds(60))),
      (std::pair<std::string, std::string>{"200", R"({"items": ["home-assistant", "mealie"]})"}))
      << (*peer)->dir().ReadFile("output");
  // Each differs from the accepted request in one respect: no assertion, another key of equal
  // length, a group other than admin, or an expiry five seconds ago.
  for (const std::optional<std::string>& jwt :
       {std::optional<std::string>(),
        std::optional(assertion(std::string(64, '0'), R"(["admin"])", std::chrono::seconds(60))),
        std::optional(assertion(key, R"(["guests"])", std::chrono::seconds(60))),
        std::optional(assertion(key, R"(["admin"])", std::chrono::seconds(-5)))}) {
    EXPECT_EQ(get(port, "/api/resources", jwt).first, "401") << jwt.value_or("(none)");
  }
}

}  // namespace
}  // namespace pelmor::files
