// The icon against the real agent: pelmor-agent runs as the service pelmor-agent on the Linux
// service control and serves the guest system image; the icon starts it and stops it from its
// menu, as the household does, and shows each state on the way.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "agent/host/core/config.h"
#include "agent/host/core/data_folder.h"
#include "agent/host/service/services.h"
#include "agent/host/service/stop.h"
#include "agent/platform/linux_service_control.h"
#include "agent/tray/tray.h"
#include "base/read_file.h"
#include "shared/api/submit.h"
#include "testing/host/serving_node_fixture.h"
#include "testing/temp_dir.h"
#include "testing/tray/fake_tray_shell.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;

class TrayAgentTest : public testing::AgentServiceNodeTest {
 protected:
  static void SetUpTestSuite() { BuildImage(PELMOR_GUEST_AGENT_BINARY); }

  void SetUp() override {
    MakeAgentNode("pelmor-node-tray01", "tray-flock",
                  {{"pelmor-agent", {{PELMOR_AGENT_BINARY, "run"}, true}}});
  }

  // Waits until the icon shows `tip`; every tip shown on the way is kept in `seen`.
  bool Shows(std::string_view tip, base::Duration within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto shows = shell_.Shows();
      for (std::size_t i = seen_; i < shows.size(); ++i) {
        tips_.push_back(shows[i].tip);
        seen_ = i + 1;
        if (shows[i].tip == tip) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  testing::FakeTrayShell shell_;
  std::vector<std::string> tips_;
  std::size_t seen_ = 0;
};

TEST_F(TrayAgentTest, StartAndStopFromTheMenu) {
  if (!NodeReady()) return;
  const std::string sock = folder_.Under({"run", "admin.sock"});
  const base::Logf discard([](std::string_view) {});
  tray::Tray icon(tray::TrayDeps{
      .submit = [sock](const base::Context& ctx,
                       const api::Directive& d) { return api::Submit(ctx, sock, d); },
      .services = *services_,
      .start =
          [this, &discard](const base::Context& ctx) {
            return host::Start(
                ctx, discard,
                [this](const base::Context& c) {
                  return platform::StartService(c, *services_, "pelmor-agent");
                },
                folder_);
          },
      .clock = base::RealClock(),
      .shell = shell_,
      .next_path = folder_.Under({"agent", "pelmor-agent.exe.next"}),
      .prev_path = folder_.Under({"agent", "pelmor-agent.exe.prev"}),
  });
  std::thread run([&] { EXPECT_FALSE(icon.Run(false, "")); });

  // Never started: the service reads stopped, and the menu offers the start.
  ASSERT_TRUE(Shows("Pelmor is stopped", 30s));
  shell_.ChooseNext(tray::kCmdStart);
  shell_.Post(tray::ShellEvent::kMenu);
  ASSERT_TRUE(Shows("Pelmor is starting", 30s));
  // The agent answers once it holds its door; then it serves (or names what it waits for).
  const auto answered = [&](base::Duration within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      tray::Tray::Fields f = icon.fields();
      if (!f.last.err && f.pending.empty()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  };
  ASSERT_TRUE(answered(300s)) << ::testing::PrintToString(tips_);
  EXPECT_EQ(shell_.Menus().back().back().text, "Start Pelmor");

  shell_.ChooseNext(tray::kCmdStop);
  shell_.Post(tray::ShellEvent::kMenu);
  ASSERT_TRUE(Shows("Pelmor is stopping", 30s)) << ::testing::PrintToString(tips_);
  ASSERT_TRUE(Shows("Pelmor is stopped", 300s)) << ::testing::PrintToString(tips_);
  EXPECT_EQ(shell_.Menus().back().back().text, "Stop Pelmor");

  // And back.
  shell_.ChooseNext(tray::kCmdStart);
  shell_.Post(tray::ShellEvent::kMenu);
  ASSERT_TRUE(Shows("Pelmor is starting", 30s));
  ASSERT_TRUE(answered(300s)) << ::testing::PrintToString(tips_);
  EXPECT_TRUE(shell_.Boxes().empty());
  for (const tray::Toast& t : shell_.Toasts()) {
    EXPECT_FALSE(t.text.starts_with("Pelmor did not")) << t.text;
  }

  shell_.Post(tray::ShellEvent::kClose);
  run.join();
  std::cout << "tips shown: " << ::testing::PrintToString(tips_) << "\n";
}

}  // namespace
}  // namespace pelmor
