// clang-format off
#include "base/win32.h"
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/host/doors/admin_socket.h"
#include "base/win32_acl.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

// The file's access list as Windows names it, read by name as any other program would.
std::string NamedAcl(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD code =
      ::GetNamedSecurityInfoW(base::win32::Wide(path).c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &sd);
  if (code != ERROR_SUCCESS) return "error " + std::to_string(code);
  LPWSTR text = nullptr;
  std::string sddl = "unwritable";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    sddl = base::win32::Utf8(text);
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return sddl;
}

constexpr std::string_view kUser = "S-1-5-21-1004336348-1177238915-682003330-1001";

struct DoorCase {
  std::string owner;
  std::string acl;
};

std::vector<DoorCase> DoorCases() {
  return {
      {std::string(kUser), "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FW;;;" + std::string(kUser) + ")"},
      // Without an installing user: only the system and the administrators.
      {"", "D:P(A;;FA;;;SY)(A;;FA;;;BA)"},
  };
}

// A socket file stands in as a plain file: the list is set on the name itself either way.
TEST(WindowsOnlyAdminSocketTest, TheDoorsListReadsBackAsSet) {
  for (const DoorCase& c : DoorCases()) {
    SCOPED_TRACE(c.owner);
    testing::TempDir dir;
    dir.WriteFile("admin.sock", "");
    // Set at every start: a second start finds the same list.
    ASSERT_TRUE(restrictDoor(dir.Path("admin.sock"), c.owner));
    ASSERT_TRUE(restrictDoor(dir.Path("admin.sock"), c.owner));
    EXPECT_EQ(NamedAcl(dir.Path("admin.sock")), c.acl);
  }
}

// Wine keeps no access lists (it answers one made of the file's Unix mode), so the check after
// the set finds another list and the door stays shut, naming the list it wanted.
TEST(WineAdminSocketTest, AListThatDoesNotTakeKeepsTheDoorShut) {
  for (const DoorCase& c : DoorCases()) {
    SCOPED_TRACE(c.owner);
    testing::TempDir dir;
    dir.WriteFile("admin.sock", "");
    base::Status s = restrictDoor(dir.Path("admin.sock"), c.owner);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("the access list of " + dir.Path("admin.sock") +
                                                " reads back as \"D:("))
        << s.error().message();
    EXPECT_TRUE(s.error().message().ends_with(", not \"" + c.acl + "\"")) << s.error().message();
  }
}

TEST(AdminSocketWindowsTest, AMalformedInstallUserOrAMissingSocketKeepsTheDoorShut) {
  testing::TempDir dir;
  dir.WriteFile("admin.sock", "");
  base::Status s = restrictDoor(dir.Path("admin.sock"), "S-1-5-32-544)(A;;FA;;;WD");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("the install user \"S-1-5-32-544)(A;;FA;;;WD\": "))
      << s.error().message();

  base::Status missing = restrictDoor(dir.Path("gone.sock"), "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + dir.Path("gone.sock") + ": no such file or directory");
}

// An ended context: on Windows the socket is served and closed again at once.
std::vector<std::string> ServeOnce(const std::string& socket) {
  std::vector<std::string> lines;
  base::Logf logf([&](std::string_view line) { lines.emplace_back(line); });
  LocalRequests local;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  serveLocal(ctx, socket, std::string(kUser), local, logf);
  return lines;
}

TEST(WindowsOnlyAdminSocketTest, TheFolderAndTheSocketArePrivate) {
  testing::TempDir dir;
  const std::string socket = dir.Path("run\\admin.sock");
  std::vector<std::string> lines = ServeOnce(socket);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "admin socket listening at " + socket);
  EXPECT_EQ(NamedAcl(dir.Path("run")), base::win32::kPrivateFolderAcl);
}

TEST(WineAdminSocketTest, WithoutUnixSocketsTheListenFailsAndSaysSo) {
  testing::TempDir dir;
  const std::string socket = dir.Path("run\\admin.sock");
  std::vector<std::string> lines = ServeOnce(socket);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("admin socket: listen " + socket + ": ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" (local CLI unavailable)")) << lines[0];
}

TEST(AdminSocketWindowsTest, AFolderThatCannotBeMadeLeavesTheSocketOut) {
  testing::TempDir dir;
  dir.WriteFile("taken", "");
  std::vector<std::string> lines = ServeOnce(dir.Path("taken\\admin.sock"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("admin socket: mkdir ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" (local CLI unavailable)")) << lines[0];
}

}  // namespace
}  // namespace pelmor::host
