// The address texts' conversions (inet_pton, inet_ntop), their structures, byte order and the
// resolver's records, from each system's own headers: Winsock has them under the same names.
// PollSockets waits on sockets as poll(2) does (WSAPoll on Windows, the same pollfd records).
#pragma once

#include <cstddef>

#ifdef _WIN32
#include "base/win32_sockets.h"
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#endif

namespace pelmor::base {

inline int PollSockets(pollfd* fds, size_t count, int timeout_ms) {
#ifdef _WIN32
  return ::WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
#else
  return ::poll(fds, count, timeout_ms);
#endif
}

}  // namespace pelmor::base
