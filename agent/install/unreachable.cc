/*
 * Sorts errors into those where the channel gave no usable answer and the rest, first by error
 * kind and then by errno.
 */
#include <cerrno>

#include "agent/install/fetcher.h"

namespace pelmor::install {

bool Unreachable(const base::Error& err) {
  if (err.Is(http::kErrNoResponse) || err.Is(base::kErrUnexpectedEOF)) return true;
  switch (err.Errno()) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ETIMEDOUT:
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTUNREACH:
    case EPIPE:
      return true;
    default:
      return false;
  }
}

}  // namespace pelmor::install
