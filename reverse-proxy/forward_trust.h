// Which apps accept a forwarded client address: each app's health endpoint is asked once without
// X-Forwarded-For and, once healthy, once with a harmless address; an app answering that with
// 400 refuses the header, any other answer accepts it.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/http/client.h"
#include "base/log.h"
#include "base/task_group.h"
#include "base/time.h"
#include "reverse-proxy/routing.h"

namespace pelmor::reverseproxy {

struct ProbeSettings {
  base::Duration every = std::chrono::seconds(2);       // pause while an app is not yet healthy
  base::Duration wait_for = std::chrono::seconds(600);  // how long an app may take to be healthy
  base::Duration request_timeout = std::chrono::seconds(5);
};

// The address sent in the second probe, from the block reserved for documentation.
inline constexpr char kProbeAddress[] = "192.0.2.1";

class ForwardTrust {
 public:
  explicit ForwardTrust(base::Logf log, ProbeSettings settings = {});
  // Cancels the cycle in progress and waits for its tasks.
  ~ForwardTrust();
  ForwardTrust(const ForwardTrust&) = delete;
  ForwardTrust& operator=(const ForwardTrust&) = delete;

  // The recorded verdict; false when none.
  bool allows(const std::string& app);
  // Cancels the cycle in progress and starts probing the apps of `routing` in tasks of their own.
  void recheck(const Routing& routing);
  void set(const std::string& app, bool accepts);

 private:
  struct Verdict {
    bool decided = false;
    bool accepts = false;
  };
  Verdict probeForwarded(const base::Context& ctx, const std::string& health);
  base::Result<int> probe(const base::Context& ctx, const std::string& url, bool forwarded);

  base::Logf log_;
  const ProbeSettings settings_;
  http::Client client_;
  std::shared_mutex mu_;
  std::map<std::string, bool, std::less<>> trusted_;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;
};

}  // namespace pelmor::reverseproxy
