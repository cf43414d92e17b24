// The pod network: the /24 pool the host chose for this node, the podman network made on it,
// and the addresses a converge hands out, stable for as long as an app stays installed.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "agent/guestagent/core/executor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "shared/manifest/manifest.h"

namespace pelmor::guestagent::internal {

inline constexpr char kPodSubnetPath[] = "/run/pelmor/pod.subnet";
inline constexpr char kRoutesPath[] = "/run/pelmor/routes.json";
inline constexpr char kPodNetwork[] = "pelmor";
inline constexpr char kHostAddress[] = "127.0.0.1";

// The pool ("10.12.34"), trimmed; empty when the file cannot be read.
std::string podPool(Executor& executor);

// Makes the pod network on <pool>.0/24 when there is none; an existing one must be on exactly
// that subnet and is never changed.
base::Status ensurePodNetwork(const base::Context& ctx, Executor& executor, std::string_view pool,
                              const base::Logf& log);

// Hands out addresses for one converge. Every address of the previous routes table stays
// reserved for the app that had it, so a new app never takes one that was somebody's last time.
class allocator {
 public:
  base::Result<std::string> addressFor(const manifest::Manifest& m);
  bool inUse(const std::string& address) const;

  std::string pool;
  std::set<std::string> taken;
  std::map<std::string, std::string> known;  // app name -> previous address
};

allocator newAllocator(Executor& executor, const base::Logf& log);

}  // namespace pelmor::guestagent::internal
