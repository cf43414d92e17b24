/*
 * Exercises Notify without a socket, and then against a real datagram socket bound in a temporary
 * folder.
 */
#include "shared/sdnotify/sdnotify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/process.h"
#include "testing/temp_dir.h"

namespace pelmor::sdnotify {
namespace {

// Has to run before the test that calls Adopt, whose stored name lasts as long as the process and
// would be used here.
TEST(SdnotifyTest, WithoutASocketNothingIsSent) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(Notify("READY=1"));
}

TEST(SdnotifyTest, AdoptHidesTheSocketFromChildrenAndStillNotifies) {
  testing::TempDir dir;
  const std::string path = dir.Path("notify");
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  Adopt();
  // The shell's ${VAR-word} gives the word for an unset variable only; an empty one would print
  // "[]".
  auto child = base::RunChecked(base::Context::Background(),
                                {"sh", "-c", "echo \"[${NOTIFY_SOCKET-unset}]\""});
  ASSERT_TRUE(child);
  EXPECT_EQ(*child, "[unset]\n");
  ASSERT_TRUE(Notify("READY=1"));
  char buffer[64];
  // The datagram is already queued once send succeeds, so a lost one fails here instead of
  // blocking.
  ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  ASSERT_EQ(n, 7);
  EXPECT_EQ(std::string(buffer, 7), "READY=1");
  ::close(fd);
}

}  // namespace
}  // namespace pelmor::sdnotify
