// The wedge fixture blocks on a FIFO that a Linux test holds; Windows has no such fixture yet.
#include "agent/host/wedge.h"
#include "base/windows_pending.h"

namespace pelmor::host {

void wedgeForTest(const Config& cfg, const base::Logf& logf) {
  if (cfg.wedge_fifo.empty()) return;
  logf("wedge fixture: {}", base::NotBuiltForWindows(cfg.wedge_fifo));
}

}  // namespace pelmor::host
