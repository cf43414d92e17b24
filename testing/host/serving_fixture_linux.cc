/*
 * Runs the agent as a separate process on the inherited node fixture and watches it from outside:
 * through its log file, its admin socket and the process count of the guest's unit. The files lie
 * under dir_, so SetUp, StartAgent and the readers must agree on the same relative paths.
 */
#include <chrono>
#include <iostream>
#include <thread>

#include "agent/platform/qemu_spec.h"
#include "base/context.h"
#include "base/read_file.h"
#include "shared/api/submit.h"
#include "testing/host/serving_fixture.h"

namespace pelmor::testing {
void ServingFixture::PrepareImage(const std::string& agent, const std::string& guest_agent,
                                  const std::vector<std::string>& programs,
                                  const std::vector<std::string>& stand_ins) {
  agent_ = agent;
  BuildImage(guest_agent, programs, stand_ins);
}

void ServingFixture::SetUp() { MakeNode(dir_.Path("data")); }

void ServingFixture::TearDown() {
  if (HasFailure()) {
    std::cerr << "agent:\n"
              << Log() << "\nguest unit:\n"
              << base::ReadFile(dir_.Path("data/log/pelmor-guest.log")).value_or("") << "\n";
  }
  units_.reset();  // stops the guest and removes the install's unit tree
}

ServingFixture::EnvVars ServingFixture::ServingEnvFor(const std::string& node,
                                                      const std::string& flock) const {
  return NodeEnv(dir_.Path("data"), node, flock);
}

std::unique_ptr<AgentProcess> ServingFixture::StartAgent(EnvVars env,
                                                         std::vector<std::string> prefix) {
  // Agents started in one test share these log and pid paths, so Log, Count and WaitFor read the
  // same file after a restart.
  return std::make_unique<AgentProcess>(agent_, std::move(env), dir_.Path("agent.log"),
                                        dir_.Path("agent.pid"), std::move(prefix));
}

std::string ServingFixture::Log() const {
  // A log that does not exist yet reads as empty, so it can be queried before the agent starts.
  return base::ReadFile(dir_.Path("agent.log")).value_or("");
}

size_t ServingFixture::Count(std::string_view text) const { return CountInLog(Log(), text); }

bool ServingFixture::WaitFor(std::string_view text, base::Duration within, size_t times) const {
  return WaitForLog(dir_.Path("agent.log"), text, within, times);
}

bool ServingFixture::GuestRunning() {
  auto n = units_->runner().ActiveProcesses(platform::kGuestUnit);
  // A count that cannot be read gives false, like a count of zero.
  return n && *n > 0;
}

bool ServingFixture::GuestEndsWithin(base::Duration within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  // Polls every 200 ms, so one second allows about five checks; a `within` of zero returns false
  // without checking.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!GuestRunning()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

api::DirectiveOutcome ServingFixture::Ask(std::string kind, std::string payload,
                                          base::Duration within) const {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), within);
  // `kind` is copied, not moved like the payload, because the failure message below still needs
  // it.
  auto outcome = api::Submit(ctx, AdminSock(),
                             api::Directive{.id = "", .kind = kind, .payload = std::move(payload)});
  cancel();
  // EXPECT is used since ASSERT cannot return from a function with a result. The test is marked
  // failed and the caller goes on with a default outcome.
  EXPECT_TRUE(outcome) << kind << ": " << outcome.error().message();
  return outcome.value_or(api::DirectiveOutcome{});
}

}  // namespace pelmor::testing
