/*
 * Reads the node's pod pool, makes the podman network on it and chooses an address for each app.
 * newAllocator loads the pool and the previous routing table once; addressFor then works in
 * memory, keeping an app's old address where it can and else taking the lowest free one. The
 * choices are not written back here.
 */
#include "agent/guestagent/apps/pod_network.h"

#include "base/strings.h"
#include "shared/routes/table.h"

namespace pelmor::guestagent::internal {

std::string podPool(Executor& executor) {
  auto text = executor.ReadFile(kPodSubnetPath);
  return text ? std::string(base::TrimSpace(*text)) : "";
}

base::Status ensurePodNetwork(const base::Context& ctx, Executor& executor, std::string_view pool,
                              const base::Logf& log) {
  const std::string want = std::string(pool) + ".0/24";
  base::RunResult inspect = executor.Run(
      ctx, "podman",
      {"network", "inspect", kPodNetwork, "--format", "{{range .Subnets}}{{.Subnet}}{{end}}"});
  // A failed inspect is taken to mean that there is no network; if something else is wrong, the
  // create below reports it.
  if (inspect.ok()) {
    std::string_view found = base::TrimSpace(inspect.output);
    // The format prints all subnets without a separator, so a network with more than one never
    // matches.
    if (found != want) {
      return base::Fail(base::Errorf(
          "converge: the {} network is on {} but this node allocates from {}; the pod pool "
          "changed under a running guest",
          kPodNetwork, found, want));
    }
    return {};
  }
  auto created =
      MakeRunChecked(ctx, executor)("podman", {"network", "create", "--subnet", want, kPodNetwork});
  if (!created) {
    return base::Fail(
        base::Wrapf(created.error(), "converge: create the {} network on {}", kPodNetwork, want));
  }
  log("converge: created the {} pod network on {}", kPodNetwork, want);
  return {};
}

allocator newAllocator(Executor& executor, const base::Logf& log) {
  allocator a;
  if (auto text = executor.ReadFile(kPodSubnetPath)) a.pool = base::TrimSpace(*text);
  auto previous = executor.ReadFile(kRoutesPath);
  if (!previous) return a;
  auto table = routes::Parse(*previous);
  // Returning with no known addresses makes the apps start again from .2, in the order they are
  // asked for.
  if (!table) {
    log("converge: the previous routing table does not parse ({}); every app is being readdressed",
        table.error().message());
    return a;
  }
  for (const routes::App& app : table->apps) {
    if (!app.address.empty()) a.known[app.name] = app.address;
  }
  return a;
}

bool allocator::inUse(const std::string& address) const {
  if (taken.contains(address)) return true;
  for (const auto& [name, previous] : known) {
    if (previous == address) return true;
  }
  return false;
}

base::Result<std::string> allocator::addressFor(const manifest::Manifest& m) {
  // Host network apps share this address, so it is not marked as taken and needs no pool.
  if (m.HostNetwork()) return std::string(kHostAddress);
  if (pool.empty()) {
    return base::Fail(base::Error(
        "wants a private network and this node has no pod pool (net.configure sent none)"));
  }
  if (auto it = known.find(m.name); it != known.end()) {
    const std::string& previous = it->second;
    // The dot keeps pool 10.0.5 from accepting 10.0.50.7. The taken check settles two apps with
    // one previous address: the first to ask keeps it.
    if (previous.starts_with(pool + ".") && !taken.contains(previous)) {
      taken.insert(previous);
      return previous;
    }
  }
  // Skips .0, the network address, .1, which podman gives to the gateway by default, and .255, the
  // broadcast address. That leaves 253 addresses.
  for (int n = 2; n <= 254; ++n) {
    std::string candidate = pool + "." + std::to_string(n);
    // Also passes over previous addresses of apps that are gone or have not asked yet, so the
    // order of calls cannot cost an app its address.
    if (inUse(candidate)) continue;
    taken.insert(candidate);
    return candidate;
  }
  return base::Fail(base::Errorf("the pod pool {}.0/24 is full", pool));
}

}  // namespace pelmor::guestagent::internal
