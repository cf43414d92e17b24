// Removing an app: optionally a kept copy of its data (and files) first, then its record and
// units, its areas and every other snapshot it left; and putting a kept files copy back when the
// household reinstalls it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/guestagent/core/executor.h"
#include "agent/guestagent/ring/ring_env.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace pelmor::guestagent::internal {

// Stops and removes the units of apps no longer installed (a converge with no live app).
using ConvergeAllFunc = std::function<base::Status(const base::Context&, Executor&)>;

base::Status uninstallApp(const base::Context& ctx, Executor& executor, const RingEnv& env,
                          const RunCheckedFunc& run, const ConvergeAllFunc& converge,
                          std::string_view app, bool keep, base::Time at);

base::Status reinstateApp(const base::Context& ctx, Executor& executor, const RingEnv& env,
                          const RunCheckedFunc& run, std::string_view app,
                          const std::string& member);

// The files half of the kept copy whose data half is `path`.
std::string filesKept(std::string_view path);

// The app's ring members (oldest first), then every name among the files versions that reads as
// one of its members, all as full paths.
std::vector<std::string> appCopies(const base::Context& ctx, Executor& executor,
                                   std::string_view app);

}  // namespace pelmor::guestagent::internal
