/*
 * Fills a string from getrandom, which may deliver fewer bytes than asked, so the loop continues
 * from where the last call stopped.
 */
#include <sys/random.h>

#include <cerrno>

#include "base/crypto/random.h"

namespace pelmor::crypto {

base::Result<std::string> RandomBytes(size_t count) {
  std::string out(count, '\0');
  size_t filled = 0;
  while (filled < count) {
    ssize_t n = getrandom(out.data() + filled, count - filled, 0);
    if (n < 0) {
      // A signal came before any byte was copied; the same range is requested again.
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "getrandom"));
    }
    filled += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace pelmor::crypto
