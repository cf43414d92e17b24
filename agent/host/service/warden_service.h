// The warden's service handler: running from the start, the watch in a task of its own; a stop
// or a shutdown ends the watch, and a watch that ends by itself ends the service with 1.
#pragma once

#include <functional>

#include "agent/platform/service_host.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::host {

class wardenService final : public platform::ServiceHandler {
 public:
  // `watch` is the warden's watch (Warden) under the service's context.
  wardenService(std::function<base::Status(const base::Context&)> watch, base::Logf logf)
      : watch_(std::move(watch)), logf_(std::move(logf)) {}
  uint32_t Execute(platform::ServiceSession& session) override;

 private:
  std::function<base::Status(const base::Context&)> watch_;
  base::Logf logf_;
};

}  // namespace pelmor::host
