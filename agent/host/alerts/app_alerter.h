// Watches the installed apps: one that stays down for ten minutes opens an alert of its own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "shared/api/node_status.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

inline constexpr base::Duration kAppDownFor = std::chrono::seconds(600);

class appAlerter {
 public:
  // `known`: this tick's status reading succeeded; `serving`: this machine is primary and
  // quorate, so the apps are its to run.
  void observe(const base::Context& ctx, notify::Notifier* n, const std::string& node, bool known,
               bool serving, const std::vector<api::AppStatus>& apps, base::Time now,
               const base::Logf& logf);

 private:
  std::optional<std::map<std::string, base::Time>> down_;
};

}  // namespace pelmor::host
