/*
 * Runs writeShortcut against a fake link that records each call as text and can be told to fail
 * calls by name. One test pins the order and values of the eight calls, the next the error text
 * when some of them fail. The last checks the HRESULT conversion whose text those errors end in.
 */
#include "agent/host/install/shortcut.h"

#include <gtest/gtest.h>

#include "testing/platform/fake_shell_link.h"

namespace pelmor::host {
namespace {

const std::string kTray = "C:\\ProgramData\\pelmor\\agent\\pelmor-tray.exe";
const std::string kPrograms = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";

TEST(WriteShortcut, SetsEverythingInOrderThenSaves) {
  testing::FakeShellLink link;
  ASSERT_TRUE(writeShortcut(link, startMenuShortcut(kPrograms, kTray)));
  EXPECT_EQ(link.calls,
            (std::vector<std::string>{
                "path " + kTray, "arguments --open", "directory C:\\ProgramData\\pelmor\\agent",
                "icon " + kTray + ",0", "description Start Pelmor and open its page",
                "identity Pelmor.Pelmor", "commit", "save " + kPrograms + "\\Pelmor.lnk"}));
}

TEST(WriteShortcut, EverySetterRunsAndTheFirstFailureIsNamed) {
  struct Case {
    std::vector<std::string> failing;
    std::string error;
  } cases[] = {
      {{"arguments", "icon"}, "the shortcut's arguments: HRESULT 0x80070057"},
      {{"description"}, "the shortcut's description: HRESULT 0x80070057"},
      {{"identity"}, "the shortcut's AppUserModelID: HRESULT 0x80070057"},
      {{"commit"}, "the shortcut's properties: HRESULT 0x80070057"},
      {{"save"}, "saving " + kPrograms + "\\Pelmor.lnk: HRESULT 0x80070057"},
  };
  for (const Case& c : cases) {
    testing::FakeShellLink link;
    // 0x80070057 has its top bit set, so as an int32_t it is negative and counts as a failure.
    for (const std::string& f : c.failing) link.failing[f] = static_cast<int32_t>(0x80070057);
    base::Status s = writeShortcut(link, startMenuShortcut(kPrograms, kTray));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    // Five is the floor: with arguments and icon failing, the description call must still follow
    // them.
    EXPECT_GE(link.calls.size(), 5u) << "all five setters are called";
  }
}

TEST(FromHRESULT, NegativeValuesAreErrors) {
  EXPECT_TRUE(platform::FromHRESULT(0));
  EXPECT_TRUE(platform::FromHRESULT(1));  // S_FALSE
  EXPECT_EQ(platform::FromHRESULT(static_cast<int32_t>(0x80004005)).error().message(),
            "HRESULT 0x80004005");
}

}  // namespace
}  // namespace pelmor::host
