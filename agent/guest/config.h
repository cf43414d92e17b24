// The readiness manager's settings and their defaults.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/time.h"

namespace pelmor::http {
class Client;
}

namespace pelmor::guest {

inline constexpr base::Duration kDefaultGateInterval = std::chrono::seconds(2);
inline constexpr base::Duration kDefaultHealthPollTimeout = std::chrono::seconds(15);
inline constexpr base::Duration kDefaultHTTPTimeout = std::chrono::seconds(5);
// How long a call detached from its caller's cancellation may last. Resuming the promoter must
// outlive a caller that gave up, but on a silent guest nothing else would end the call, and it
// would hold the act lane until the warden took the agent for hung.
inline constexpr base::Duration kDetachedCallBound = std::chrono::seconds(60);

// Unset (empty, zero) members take their defaults in NewManager.
struct Config {
  std::string health_url;  // configured; when empty, derived from the service address
  std::string vip_dev;     // the guest device holding the flock's service address
  bool diskless = false;   // a witness: no apps, no health URL
  std::string resource;    // the DRBD resource; when empty no quorum state is read
  std::shared_ptr<http::Client> http_client;  // for the host's own probe
  base::Duration http_timeout{};              // bounds each host probe (5 s)
  base::Duration gate_interval{};             // between two readiness polls (2 s)
  base::Duration health_poll_timeout{};       // one readiness poll (15 s)
  std::string reactor_snippet;                // the promoter; when empty maintenance is a no-op
  base::Logf logf;
  base::Duration detached_call_bound{};  // kDetachedCallBound; shorter only in tests
};

}  // namespace pelmor::guest
