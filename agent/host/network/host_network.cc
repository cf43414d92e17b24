/*
 * Wires the host's network objects together and hands them out as bundles for bring-up and for a
 * re-parent. The lambdas in those bundles join the long-lived objects here with one Config and one
 * logger, so their callers pass only what changes from call to call.
 */
#include "agent/host/network/host_network.h"

#include "agent/host/machine/guest_spec.h"
#include "agent/host/network/swap_member.h"
#include "agent/reportcard/readers.h"
#include "base/strings.h"

namespace pelmor::host {

namespace {

// A non-empty environment value replaces the configured one entirely; the two lists are not
// merged. Empty pieces are dropped, so "veth,,bond" gives two kinds and an empty setting gives
// none.
nic::LinuxInventoryOptions optionsFrom(const Environment& env) {
  nic::LinuxInventoryOptions options;
  std::string kinds = env.Get(kHardwareLinksEnv);
  if (kinds.empty()) kinds = env.Get(kHardwareLinksConfig);
  for (const std::string& kind : base::Split(kinds, ",")) {
    if (!kind.empty()) options.hardware_kinds.insert(kind);
  }
  return options;
}

}  // namespace

HostNetwork::HostNetwork(base::CommandRunner& runner, GuestMachine& machine, const Environment& env)
    : platform_(optionsFrom(env)),
      tool_(runner, platform_),
      inventory_(platform_),
      substrate_(inventory_, tool_),
      bridges_(inventory_, tool_),
      routes_(runner),
      keeper_(substrate_, inventory_, platformLink(routes_)),
      machine_(&machine) {}

// The lambdas copy config and logf but keep a plain pointer to this object, so it has to outlive
// the returned layer. A later change to the caller's Config does not reach them.
NetworkLayer HostNetwork::layer(const Config& config, Environment& env, const base::Logf& logf) {
  return NetworkLayer{
      .inventory = inventory_,
      .substrate = substrate_,
      .numbering = {.env = env,
                    .inventory = platform_,
                    .random = {},
                    // One ARP question of at most a second each; the draw holds the beat.
                    .answers =
                        [](const std::string& cidr) {
                          return reportcard::AddressAnswers(base::Context::Background(), cidr);
                        }},
      .swap =
          [this, config, logf](const base::Context& ctx, const std::string& bridge,
                               const std::string& to) {
            return swapMember(config, ctx, bridges_, inventory_, bridge, to, logf);
          },
      .guest_running =
          [this, config](const base::Context& ctx) {
            return machine_->Running(ctx, guestSpec(config, platform_));
          }};
}

// The swap is the same call that layer hands out, so both routes change the member in the same
// way. Here too the lambdas need this object to stay alive.
ReparentDeps HostNetwork::reparentDeps(const Config& config, const base::Logf& logf) {
  return ReparentDeps{
      .inventory = inventory_,
      .config_file = {},
      .swap =
          [this, config, logf](const base::Context& ctx, const std::string& bridge,
                               const std::string& to) {
            return swapMember(config, ctx, bridges_, inventory_, bridge, to, logf);
          },
      .rebuild = [this](const base::Context& ctx,
                        const nic::Spec& spec) { return substrate_.Rebuild(ctx, spec); },
      .rescue = {},
      .record = {}};
}

}  // namespace pelmor::host
