// What the command line's tests share: a data folder of their own as the client's state, the
// real admin socket with a scripted agent behind it, and a run of Main with its outputs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/cli/main.h"
#include "agent/cli/state.h"
#include "base/context.h"
#include "base/setenv.h"
#include "testing/host/scripted_door.h"
#include "testing/platform/fake_service_control.h"
#include "testing/temp_dir.h"

namespace pelmor::cli {

struct Ran {
  int code = -1;
  std::string out, err;
};

// Sets an environment variable for one test, or unsets it; restored afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
    const base::Status set = value ? base::Setenv(name_, *value) : base::Unsetenv(name_);
    EXPECT_TRUE(set.has_value()) << set.error().message();
  }

  const char* name_;
  std::optional<std::string> old_;
};

class CliTest : public ::testing::Test {
 protected:
  CliTest() {
    State s;
    s.app_cache_dir = dir_.Path("state/apps");
    s.guest_release_record = dir_.Path("state/guest-release.json");
    s.log_dir = dir_.Path("log");
    s.config_env = dir_.Path("config.env");
    s.alert_store = dir_.Path("state/alerts.json");
    s.admin_sock = dir_.Path("run/admin.sock");
    s.update_base = dir_.Path("agent");
    s.update_run_dir = dir_.Path("run");
    s.services = &services_;
    SetState(std::move(s));
  }

  // Changes the state for this test.
  template <typename Edit>
  void EditState(Edit edit) {
    State s = state();
    edit(s);
    SetState(std::move(s));
  }

  // The scripted agent behind the default admin socket, started on first use.
  testing::ScriptedDoor& Door() {
    if (!door_) door_ = std::make_unique<testing::ScriptedDoor>(state().admin_sock);
    return *door_;
  }

  Ran Run(std::vector<std::string> words, const base::Context& ctx = base::Context::Background()) {
    std::ostringstream out, err;
    Ran ran;
    ran.code = Main(ctx, words, out, err);
    ran.out = out.str();
    ran.err = err.str();
    return ran;
  }

  ScopedEnv admin_sock_env_{"ADMIN_SOCK", std::nullopt};
  testing::TempDir dir_;
  testing::FakeServiceControl services_;
  std::unique_ptr<testing::ScriptedDoor> door_;
};

}  // namespace pelmor::cli
