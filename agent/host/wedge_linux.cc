/*
 * Stalls its caller by opening a FIFO for writing, which blocks until a reader opens the other
 * end.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agent/host/wedge.h"

namespace pelmor::host {

void wedgeForTest(const Config& cfg, const base::Logf& logf) {
  if (cfg.wedge_fifo.empty()) return;
  int fd;
  // A signal can interrupt the blocked open; wait again.
  do {
    fd = ::open(cfg.wedge_fifo.c_str(), O_WRONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  logf("wedge fixture: {} got a reader; the observe loop is moving again", cfg.wedge_fifo);
  ::close(fd);
}

}  // namespace pelmor::host
