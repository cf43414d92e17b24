/*
 * Builds the pair by connecting one socket to a short-lived loopback listener and accepting the
 * other end. Each step runs only if the one before it succeeded.
 */
#include <gtest/gtest.h>

#include "base/win32_sockets.h"
#include "testing/socket_pair.h"

namespace pelmor::testing {

std::pair<int, int> StreamSocketPair() {
  // Winsock must be started before the first socket call.
  base::win32::StartWinsock();
  SOCKET listener =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0, so the system picks a free one; getsockname then writes it into address for
  // the connect below.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  SOCKET a = INVALID_SOCKET, b = INVALID_SOCKET;
  if (listener != INVALID_SOCKET &&
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    a = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (a != INVALID_SOCKET &&
        ::connect(a, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      // The connect has already completed through the listen backlog, so one thread can do both
      // without blocking itself.
      b = ::accept(listener, nullptr, nullptr);
    }
  }
  if (listener != INVALID_SOCKET) ::closesocket(listener);
  // Set only after every earlier step succeeded, so this one check covers them all.
  if (b == INVALID_SOCKET) {
    ADD_FAILURE() << base::win32::ErrorOf(::WSAGetLastError(), "socket pair").message();
    if (a != INVALID_SOCKET) ::closesocket(a);
    return {-1, -1};
  }
  return {base::win32::AsFd(a), base::win32::AsFd(b)};
}

int QueuedBytes(int fd) {
  u_long n = 0;
  EXPECT_EQ(::ioctlsocket(base::win32::AsSocket(fd), FIONREAD, &n), 0);
  return static_cast<int>(n);
}

void ShutdownWrite(int fd) { EXPECT_EQ(::shutdown(base::win32::AsSocket(fd), SD_SEND), 0); }

}  // namespace pelmor::testing
