/*
 * Wraps socketpair, FIONREAD and shutdown, turning a failed call into a test failure that lets the
 * test continue.
 */
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "testing/socket_pair.h"

namespace pelmor::testing {

std::pair<int, int> StreamSocketPair() {
  // These values remain when socketpair fails.
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {fds[0], fds[1]};
}

int QueuedBytes(int fd) {
  int n = 0;
  EXPECT_EQ(::ioctl(fd, FIONREAD, &n), 0);
  return n;
}

void ShutdownWrite(int fd) { EXPECT_EQ(::shutdown(fd, SHUT_WR), 0); }

}  // namespace pelmor::testing
