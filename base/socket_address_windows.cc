#include "base/socket_address.h"

namespace pelmor::base::internal {

// getaddrinfo's errors are Winsock's (WSAHOST_NOT_FOUND ...); the ANSI text, for UTF-8 messages.
std::string LookupErrorText(int rc) { return gai_strerrorA(rc); }

}  // namespace pelmor::base::internal
