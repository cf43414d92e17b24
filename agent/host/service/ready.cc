/*
 * Keeps one cancellable context for the whole process and uses its cancellation as the readiness
 * signal.
 */
#include "agent/host/service/ready.h"

#include <utility>

namespace pelmor::host {
namespace {

std::pair<base::Context, base::CancelFunc>& Signal() {
  // Created on first use, so Ready and Readied may be called in either order.
  static std::pair<base::Context, base::CancelFunc> signal =
      base::WithCancel(base::Context::Background());
  return signal;
}

}  // namespace

void Ready() { Signal().second(); }

base::Context Readied() { return Signal().first; }

}  // namespace pelmor::host
