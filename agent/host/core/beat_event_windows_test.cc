// clang-format off
#include "base/win32.h"
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "agent/host/core/named_beat_event.h"
#include "base/process.h"
#include "testing/helper_program.h"

namespace pelmor::host {
namespace {

std::string Helper() { return testing::BesideTestBinary("pelmor_beat_helper.exe"); }

// An event of this test process alone: the agent's name is machine-wide.
std::string EventName(std::string_view what) {
  return fmt::format("Global\\pelmor-test-beat-{}-{}", ::GetCurrentProcessId(), what);
}

TEST(NamedBeatEventTest, AnotherProcessesSignalIsSeenOnceAndResets) {
  const std::string name = EventName("signal");
  auto warden = OpenNamedBeatEvent(name);
  ASSERT_TRUE(warden) << warden.error().message();
  EXPECT_EQ(*(*warden)->TryWait(), false);  // made not set

  base::RunResult signalled = base::Run(base::Context::Background(), {Helper(), "signal", name});
  ASSERT_TRUE(signalled.ok()) << signalled.status.error().message() << ": " << signalled.output;
  EXPECT_EQ(*(*warden)->TryWait(), true);
  EXPECT_EQ(*(*warden)->TryWait(), false);  // the wait reset it

  // Two signals before a wait leave it set once.
  ASSERT_TRUE((*warden)->Signal());
  ASSERT_TRUE((*warden)->Signal());
  EXPECT_EQ(*(*warden)->TryWait(), true);
  EXPECT_EQ(*(*warden)->TryWait(), false);
}

TEST(NamedBeatEventTest, TheWardensProcessSeesTheAgentsBeat) {
  const std::string name = EventName("wait");
  auto agent = OpenNamedBeatEvent(name);
  ASSERT_TRUE(agent) << agent.error().message();
  base::RunResult waited;
  std::thread warden([&] {
    waited = base::Run(base::Context::Background(), {Helper(), "wait", name, "20000"});
  });
  ASSERT_TRUE((*agent)->Signal());
  warden.join();
  EXPECT_TRUE(waited.ok()) << waited.status.error().message() << ": " << waited.output;

  // Without a beat the other process waits in vain.
  base::RunResult silent = base::Run(base::Context::Background(), {Helper(), "wait", name, "300"});
  EXPECT_EQ(silent.exit.code, 1);
}

TEST(NamedBeatEventTest, TheEventIsTheAgentsNameWithItsAccessList) {
  EXPECT_EQ(kBeatEventName, "Global\\pelmor-agent-beat");
  auto agent = OpenBeatEvent("unused");
  ASSERT_TRUE(agent) << agent.error().message();
  auto warden = OpenBeatEvent("unused");  // an existing event is accepted
  ASSERT_TRUE(warden) << warden.error().message();
  ASSERT_TRUE((*agent)->Signal());
  EXPECT_EQ(*(*warden)->TryWait(), true);

  // The descriptor the event was made with: protected, SYSTEM and Administrators only.
  base::win32::UniqueHandle event(
      ::OpenEventW(READ_CONTROL, FALSE, base::win32::Wide(kBeatEventName).c_str()));
  ASSERT_TRUE(event.valid());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetSecurityInfo(event.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &descriptor),
            ERROR_SUCCESS);
  LPWSTR text = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  const std::string sddl = base::win32::Utf8(text);
  ::LocalFree(text);
  ::LocalFree(descriptor);
  // Windows keeps GENERIC_ALL as the event's own full rights.
  EXPECT_TRUE(sddl == kBeatEventSddl || sddl == "D:P(A;;0x1f0003;;;SY)(A;;0x1f0003;;;BA)") << sddl;
}

TEST(NamedBeatEventTest, ANameWithANulIsRefused) {
  auto bad = OpenNamedBeatEvent(std::string("a\0b", 3));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid argument");
}

}  // namespace
}  // namespace pelmor::host
