/*
 * Pins the exact texts the release commands give when something is missing or fails: the log's
 * tail, the keyring errors, the unset channel and a start that dies. The variables these commands
 * read belong to the whole process, so the tests change them through ScopedEnv, which puts the old
 * state back. The start test runs internal::updateStart against DyingAgent, which appends to the
 * same log file that the node's services name.
 */
#include "agent/host/service/release_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/setenv.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

// Sets an environment variable for the scope; an empty value unsets it.
class ScopedEnv {
 public:
  // Keeps the pointer and not a copy of the name, so the name must outlive the object; the tests
  // pass literals.
  ScopedEnv(const char* name, std::string value) : name_(name) {
    // Copied before the change, because setting a variable may invalidate what getenv returned. A
    // variable that was not set leaves old_ empty, and the destructor then unsets it again.
    if (const char* old = std::getenv(name)) old_ = old;
    EXPECT_TRUE(value.empty() ? base::Unsetenv(name) : base::Setenv(name, value));
  }
  ~ScopedEnv() { EXPECT_TRUE(old_ ? base::Setenv(name_, *old_) : base::Unsetenv(name_)); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LogTailTest, Table) {
  pelmor::testing::TempDir dir;
  // The old line takes bytes 0 to 8, "starting" 9 to 17, and each digit two bytes after that, so
  // "6" begins at 28. The empty line at the end must not use up one of the `n` lines.
  dir.WriteFile("log", "old line\nstarting\n1\n2\n3\n4\n5\n6\n\n");
  const int64_t offset = 9;  // after "old line\n"
  struct Case {
    std::string name;
    int64_t offset;
    int n;
    std::string want;
  };
  // Seven lines follow offset 9, so asking for five drops "starting" and 1, and asking for 50
  // gives all seven. Offset 1000 lies past the file's 31 bytes, as after a log was cut back, and
  // must not yield an empty tail.
  std::vector<Case> cases = {
      {"the last five past the offset", offset, 5, "2 | 3 | 4 | 5 | 6"},
      {"fewer lines than asked", 28, 5, "6"},
      {"an offset beyond the end reads the whole file", 1000, 3, "4 | 5 | 6"},
      {"all of it", offset, 50, "starting | 1 | 2 | 3 | 4 | 5 | 6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::logTail(dir.Path("log"), c.offset, c.n), c.want) << c.name;
  }
  // A log that does not exist gives an empty text, not an error.
  EXPECT_EQ(internal::logTail(dir.Path("none"), 0, 5), "");
}

TEST(ReadKeyringTest, UnsetUnreadableAndBad) {
  {
    ScopedEnv unset("PELMOR_KEYRING", "");
    EXPECT_EQ(internal::readKeyring().error().message(),
              "PELMOR_KEYRING unset (the release keyring PEM path)");
    // The path does not exist either, yet the keyring is what the error names.
    EXPECT_EQ(runVerifyAgent("/nowhere").error().message(),
              "PELMOR_KEYRING unset (the release keyring PEM path)");
  }
  pelmor::testing::TempDir dir;
  {
    ScopedEnv missing("PELMOR_KEYRING", dir.Path("none.pem"));
    EXPECT_EQ(internal::readKeyring().error().message(), "read keyring " + dir.Path("none.pem") +
                                                             ": open " + dir.Path("none.pem") +
                                                             ": no such file or directory");
  }
  // The block markers are well formed but of the wrong type, so the refusal must name the type it
  // found and the one it wants.
  dir.WriteFile("bad.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ScopedEnv bad("PELMOR_KEYRING", dir.Path("bad.pem"));
  EXPECT_EQ(internal::readKeyring().error().message(),
            "selfupdate: keyring: unexpected PEM block \"CERTIFICATE\" (want PUBLIC KEY)");
}

TEST(ChannelTest, UnsetChannelIsRefusedFirst) {
  ScopedEnv unset("PELMOR_CHANNEL_URL", "");
  base::Logf quiet;
  EXPECT_EQ(runUpdate(base::Context::Background(), "stable", quiet).error().message(),
            "PELMOR_CHANNEL_URL unset (the release channel root URL)");
  EXPECT_EQ(runFetchInstall(base::Context::Background(), "/tmp/x", quiet).error().message(),
            "PELMOR_CHANNEL_URL unset (the release channel root URL)");
}

// A service manager whose agent service writes its last words to its log and fails to start.
class DyingAgent final : public platform::ServiceControl {
 public:
  explicit DyingAgent(std::string log) : log_(std::move(log)) {}
  base::Result<std::unique_ptr<platform::Service>> Open(std::string_view name,
                                                        platform::ServiceAccess) override {
    return std::make_unique<Service>(log_, std::string(name));
  }
  base::Status EndProcess(uint32_t) override { return {}; }

 private:
  class Service final : public platform::Service {
   public:
    Service(std::string log, std::string name) : log_(std::move(log)), name_(std::move(name)) {}
    base::Result<platform::ServiceStatus> Query() override {
      // The state is stopped whatever was called before, so the failure shows in the status and
      // not in what Start returns.
      return platform::ServiceStatus{.state = platform::ServiceStatus::kStopped,
                                     .win32_exit_code = 1};
    }
    base::Status Start() override {
      if (name_ == "pelmor-agent") {
        // Appending leaves the earlier run's lines in front. The temporary stream closes at the
        // end of this statement, so the lines are in the file before Start returns.
        std::ofstream(log_, std::ios::app | std::ios::binary)
            << "pelmor-agent starting\n1\n2\n3\n4\nhost agent: the port is taken\n";
      }
      return {};
    }
    base::Status SendStop() override { return {}; }

   private:
    std::string log_;
    std::string name_;
  };
  std::string log_;
};

TEST(UpdateStartTest, AFailedStartCarriesTheLinesTheAgentLoggedSince) {
  pelmor::testing::TempDir dir;
  dir.WriteFile("agent.out", "an earlier run\nthat ended well\n");
  NodeServices services;
  services.agent_log = dir.Path("agent.out");
  services.control = std::make_unique<DyingAgent>(services.agent_log);
  services.programs = {dir.Path("agent/pelmor-agent.exe"), dir.Path("warden/pelmor-warden.exe")};
  pelmor::testing::LogCapture log;
  base::Status started = internal::updateStart(base::Context::Background(), services, log.log());
  ASSERT_FALSE(started);
  // Six lines were written and five are quoted, so "pelmor-agent starting" drops out.
  EXPECT_EQ(started.error().message(),
            "start pelmor-agent: it stopped while starting (exit code 1): 1 | 2 | 3 | 4 | host "
            "agent: the port is taken");
}

}  // namespace
}  // namespace pelmor::host
