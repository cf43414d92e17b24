// Host routes and neighbour entries toward the guest and the flock's service address, set with
// the `ip` tool. A host without it (Windows) keeps the same operations with fixed answers: every
// change fails with "unsupported operation" and every presence check answers yes, so that the
// periodic repair of the private link never acts there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/runner.h"

namespace pelmor::platform {

// The error of every route operation on a host without the ip tool.
inline constexpr base::Sentinel kErrUnsupported{"unsupported operation"};

// A host route to the guest, with a permanent neighbour entry for its link-layer address.
struct NodeRoute {
  std::string guest_ip;  // the guest's address
  std::string dev;       // the host device
  std::string src;       // the host's source address
  std::string lladdr;    // the guest's link-layer address
};

// A host route to the flock's service address.
struct VIPRoute {
  std::string addr;
  std::string via;  // gateway
  std::string dev;
  std::string src;
};

class Routes {
 public:
  // Runs `ip` through `runner`, which outlives this.
  explicit Routes(base::CommandRunner& runner) : runner_(&runner) {}
  // The fixed answers of a host without the ip tool.
  static Routes Unsupported() { return Routes(); }

  // Replaces the neighbour entry of the guest address, then the /32 route to it.
  base::Status SetNodeRoute(const base::Context& ctx, const NodeRoute& route) const;
  // Replaces the /32 route to the service address.
  base::Status SetVIPRoute(const base::Context& ctx, const VIPRoute& route) const;
  // Deletes the /32 route to `addr` on `dev`; a route that is gone already is no error.
  base::Status ClearVIPRoute(const base::Context& ctx, std::string_view addr,
                             std::string_view dev) const;
  // The device's hardware address as ip prints it.
  base::Result<std::string> LinkMAC(const base::Context& ctx, std::string_view dev) const;
  // The route and its neighbour entry are in place as SetNodeRoute leaves them.
  bool NodeRoutePresent(const base::Context& ctx, const NodeRoute& route) const;
  // A /32 route to `addr` on `dev` through `gateway` exists.
  bool VIPRoutePresent(const base::Context& ctx, std::string_view addr, std::string_view dev,
                       std::string_view gateway) const;

 private:
  Routes() = default;
  struct Ran {
    base::Status status;
    std::string output;  // trimmed
  };
  Ran ip(const base::Context& ctx, const std::vector<std::string>& args) const;

  base::CommandRunner* runner_ = nullptr;  // none: no ip tool on this host
};

namespace internal {
// The word after "link/ether" in ip's output, or "".
std::string linkMACFrom(std::string_view output);
// ip's output says the route does not exist.
bool routeAbsent(std::string_view output);
}  // namespace internal

}  // namespace pelmor::platform
