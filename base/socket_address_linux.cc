/*
 * Copies the C library's text for a getaddrinfo error into a string.
 */
#include "base/socket_address.h"

namespace pelmor::base::internal {

std::string LookupErrorText(int rc) { return gai_strerror(rc); }

}  // namespace pelmor::base::internal
