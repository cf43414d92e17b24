// The reboot gate: one line on TCP that tells the host's recovery whether a reboot of this guest
// would be quorum-safe now, so that it does not restart a silent guest from outside when that
// would drop a serving peer.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace pelmor::deadman {

class Gate {
 public:
  std::function<base::Time()> Now;  // none: the system clock
  base::Logf Logf;                  // none: silent

  // An error makes the verdict unknown; otherwise it is stated and stamped now.
  void Publish(bool allowed, const base::Status& read);
  // "pelmor-gate/1 allowed=1 age=20\n", or "pelmor-gate/1 allowed=? age=?\n" when unknown.
  std::string Render();
  // Answers every connection to `address` ("host:port" or ":port") with the line until `ctx`
  // ends; then returns its error. "deadman: listen %s: %w" when it cannot listen.
  base::Status Serve(const base::Context& ctx, std::string_view address);

 private:
  base::Time now() const;

  std::mutex mutex_;
  bool known_ = false;
  bool allowed_ = false;
  base::Time stamp_ = base::kZeroTime;
};

}  // namespace pelmor::deadman
