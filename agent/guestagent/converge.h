// Converge: the app containers of this node made to match the apps installed on the data
// volume, and ConvergeStop, which stops what the last converge started. A lock file keeps any
// two of them, in the server or in a one-shot command, from overlapping.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/guestagent/apps/app_adapter.h"
#include "agent/guestagent/apps/converged_app.h"
#include "agent/guestagent/apps/routes_file.h"
#include "agent/guestagent/core/executor.h"
#include "agent/guestagent/files/files_view.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::guestagent {

inline constexpr char kConvergeLockPath[] = "/run/pelmor/converge.lock";

// What a converge works with beside the executor; the defaults are the guest's own.
struct ConvergeEnv {
  base::Logf log;
  internal::PrepareFunc prepare = internal::Prepare;
  std::string converge_lock = kConvergeLockPath;
  std::string routes_lock = internal::kRoutesLockPath;
  // The files view's places; its log is `log`.
  internal::FilesViewEnv files_view = {};
};

// The names of the apps held back because their preparation failed. `live` names the app whose
// staged manifest is tried, or is empty.
base::Result<std::vector<std::string>> Converge(const base::Context& ctx, Executor& executor,
                                                std::string_view live, const ConvergeEnv& env);
base::Status ConvergeStop(const base::Context& ctx, Executor& executor, const ConvergeEnv& env);

namespace internal {

base::Result<std::vector<convergedApp>> renderVolume(Executor& executor, std::string_view live,
                                                     const base::Logf& log);

}  // namespace internal

}  // namespace pelmor::guestagent
