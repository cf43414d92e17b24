// Winsock for the Win32 leaves of the connections: the headers in their order, the library's
// start, and sockets carried in the descriptor slots of the shared types (a UniqueFd, an int).
#pragma once

// clang-format off
#include "base/win32.h"
#include <ws2tcpip.h>
#include <afunix.h>
// clang-format on

#include <cstdint>

namespace pelmor::base::win32 {

// Starts Winsock once for the program's life; every socket call comes after it.
void StartWinsock();

// A socket in an int and back: Windows' handles hold 32 significant bits, sign-extended, so that
// INVALID_SOCKET is -1 as an invalid descriptor is.
inline int AsFd(SOCKET socket) { return static_cast<int>(static_cast<intptr_t>(socket)); }
inline SOCKET AsSocket(int fd) { return static_cast<SOCKET>(static_cast<intptr_t>(fd)); }

// A new non-blocking socket that children do not inherit; INVALID_SOCKET with WSAGetLastError.
SOCKET NewSocket(int family, int type, int protocol);

}  // namespace pelmor::base::win32
