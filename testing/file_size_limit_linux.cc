/*
 * Lowers the process-wide file-size limit around one callback, then puts back the limit and the
 * signal handling.
 */
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>

#include "testing/file_size_limit.h"

namespace pelmor::testing {

base::Status UnderFileSizeLimit(size_t bytes, const std::function<base::Status()>& write) {
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  // By default SIGXFSZ kills the process; ignored, it lets the write return EFBIG.
  auto previous = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit drops, so raising it again needs no privilege.
  small.rlim_cur = bytes;
  if (setrlimit(RLIMIT_FSIZE, &small) != 0) {
    signal(SIGXFSZ, previous);
    return base::Fail(base::Error::FromErrno(errno, "setrlimit"));
  }
  base::Status status = write();
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  return status;
}

}  // namespace pelmor::testing
