// net.configure: the guest's system link, private link to the host, pod subnet and service-address
// device, and the environment file that the service-address scripts and the reverse proxy read.
#pragma once

#include <string>

#include "agent/guestagent/client/records_net.h"
#include "agent/guestagent/core/executor.h"
#include "agent/guestagent/core/paths.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::guestagent {

inline constexpr char kVipEnvPath[] = "/run/pelmor/vip.env";
inline constexpr char kVipLivePath[] = "/run/pelmor/vip.live";
inline constexpr char kPodSubnetPath[] = "/run/pelmor/pod.subnet";

// Checks every value first ("net.configure: bad <key> <value quoted>", nothing run), then applies
// the request step by step; the first failure ends it and what earlier steps changed stays.
// Empty fields leave their part of the network as it is.
base::Status NetConfigure(const base::Context& ctx, Executor& executor,
                          const RunCheckedFunc& run_checked, const NetConfigureRequest& request);

namespace internal {

// The refusal of the first value that must not reach `ip` or vip.env.
base::Status checkNetConfigure(const NetConfigureRequest& request);
// vip.env's lines for the request, in their fixed order; empty when none applies.
std::string vipEnvText(const NetConfigureRequest& request);

}  // namespace internal

}  // namespace pelmor::guestagent
