#include "agent/host/guest/bring_up.h"

#include <fmt/format.h>

#include <utility>

#include "agent/guestfirmware/fd_stream.h"
#include "agent/host/core/beat.h"
#include "agent/host/core/dial_control.h"
#include "agent/host/core/timezone.h"
#include "agent/host/flock/mesh_cache.h"
#include "agent/host/flock/pair.h"
#include "agent/host/guest/dress.h"
#include "agent/host/machine/guest_spec.h"
#include "agent/host/machine/luks_header.h"
#include "agent/host/machine/storage_spec.h"
#include "agent/selfupdate/layout.h"
#include "base/quote.h"

namespace pelmor::host {

namespace {

// The channel failure as recovery recognises it: "host: control channel never came up: <why>".
base::Error NoChannel(const base::Error& why) {
  return base::Error::Wrapping(std::string(kErrNoChannel.text) + ": " + why.message(),
                               {base::Error(kErrNoChannel), why});
}

// The client as the time-zone push asks it.
class TimezoneOf final : public TimezoneGuest {
 public:
  explicit TimezoneOf(guestagent::Client& client) : client_(client) {}
  bool SupportsTimezone() const override { return client_.SupportsTimezone(); }
  base::Status SetTimezone(const base::Context& ctx, std::string_view zone) override {
    return client_.SetTimezone(ctx, zone);
  }

 private:
  guestagent::Client& client_;
};

// Ends the bring-up's context, and with it the beat's lease, on every way out.
struct EndOnExit {
  base::CancelFunc cancel;
  ~EndOnExit() { cancel(); }
};

// Adopted: reconnect. Launched: dial until the socket answers, then greet once; the greeting's
// failure is the caller's to report, after the acceleration log.
struct Channel {
  std::unique_ptr<guestagent::Client> client;
  base::Status greeted;
};

base::Result<Channel> connect(const Config& config, const base::Context& ctx, bool adopted,
                              const base::Logf& log, const ChannelWaits& waits) {
  if (adopted) {
    auto client = reconnect(ctx, config.control_sock, log, waits);
    if (!client) return base::Fail(NoChannel(client.error()));
    return Channel{std::move(*client), {}};
  }
  base::Result<base::Connection> conn = dialControl(ctx, config.control_sock, *waits.clock);
  if (!conn) return base::Fail(NoChannel(conn.error()));
  Channel channel{std::make_unique<guestagent::Client>(
                      std::make_unique<guestfirmware::FdStream>(std::move(*conn)), *waits.clock),
                  {}};
  base::Result<guestagent::Hello> hello = channel.client->Handshake(ctx);
  if (!hello) {
    channel.greeted = base::Fail(NoChannel(hello.error()));
  } else {
    log("guest bundle {}, {} capabilities", base::Quote(hello->bundle), hello->capabilities.size());
  }
  return channel;
}

// The steps on a greeted channel under the budget `ctx`, up to and including the quorum wait;
// the quorum wait's end by the budget (not by the caller's `parent`) is `quorate` false, not a
// failure.
base::Status converge(const Config& config, const base::Context& parent, const base::Context& ctx,
                      guestagent::Client& client, const guestagent::BringUpSpec& bring_up,
                      const base::Logf& log, const BringUpDeps& deps, bool adopted, bool& quorate) {
  if (base::Status named = client.SetHostname(ctx, config.node); !named) return named;
  TimezoneOf zone_guest(client);
  internal::pushTimezone(ctx, zone_guest, internal::localTimezone(deps.localtime), log);

  std::string service_addr = config.vip->get();
  bool leased = false;
  if (service_addr.empty() && config.net->Get() && deps.vip_lease) {
    std::tie(service_addr, leased) = deps.vip_lease(ctx, !adopted);
  }
  if (!config.system_dev.empty() || !config.vip_dev.empty() || !service_addr.empty()) {
    std::string priv_host_mac = internal::privHostMAC(config, ctx, deps.routes, log);
    guestagent::NetConfig net =
        internal::bringUpNetConfig(config, service_addr, leased, priv_host_mac);
    if (deps.vip_router) net.vip_router = deps.vip_router(ctx);
    if (base::Status configured = client.ConfigureNet(ctx, net); !configured) return configured;
  }
  base::Status routed = internal::setNodeRoute(
      config, ctx, [&deps](const base::Context& c, const platform::NodeRoute& route) {
        return deps.routes.SetNodeRoute(c, route);
      });
  if (!routed) {
    log("node route: {} -- this host cannot reach its guest at {}", routed.error(),
        internal::bareIP(config.system_cidr));
  }
  if (deps.witness != nullptr) {
    clientMesher mesher(client);
    restoreWitnessHop(config, ctx, mesher, *deps.witness, log);
  }
  if (!config.flock_name.empty()) {
    if (base::Status named = client.SetMDNSName(ctx, config.flock_name); !named) return named;
  }
  if (base::Status up = client.BringUp(ctx, bring_up); !up) return up;
  if (bring_up.promoter.empty()) return {};
  base::Status waited = client.WaitQuorate(ctx, bring_up.storage.resource.name, kQuorumPoll);
  // Only the budget's end is "not quorate yet"; a caller that ended, or anything else, fails.
  if (!waited && waited.error().Is(base::kErrDeadlineExceeded) && !parent.Done()) {
    quorate = false;
    return {};
  }
  return waited;
}

// Go's %v of a list of names.
std::string listText(const std::vector<std::string>& names) {
  return "[" + fmt::format("{}", fmt::join(names, " ")) + "]";
}

// The launched guest runs from the committed trees: older QEMU and guest bundle trees go. A
// configuration without an installed-version layout has nothing to prune.
void pruneOldTrees(const Config& config, const base::Logf& log) {
  if (config.update_base.empty()) return;
  const selfupdate::Layout layout = selfupdate::New(config.update_base, config.update_run_dir);
  struct Kind {
    std::pair<selfupdate::Layout::Names, base::Status> (selfupdate::Layout::*prune)() const;
    const char* what;
  };
  for (const Kind& k : {Kind{&selfupdate::Layout::PruneQEMUTrees, "qemu"},
                        Kind{&selfupdate::Layout::PruneGuestTrees, "guest bundle"}}) {
    auto [removed, status] = (layout.*k.prune)();
    if (!status) log("pruning old {} trees: {}", k.what, status.error());
    if (!removed.empty()) log("pruned old {} trees {}", k.what, listText(removed));
  }
}

}  // namespace

base::Result<BroughtUp> bringUp(const Config& given, const base::Context& parent,
                                const platform::QEMUSpec& spec, const base::Logf& log,
                                const BringUpDeps& deps) {
  // A pairing since start-up is picked up here.
  const Config config = withCachedMesh(given, log);
  auto [ctx, cancel] = deps.waits.timeout(parent, bringUpBudget(config));
  EndOnExit end{cancel};
  // A long bring-up is not a stalled agent.
  if (config.beat != nullptr) config.beat->lease(ctx, base::SteadyTime::max());

  BroughtUp result;
  const bool adopted = deps.machine.Running(ctx, spec);
  if (adopted) {
    log("re-adopting running guest ({})", platform::kGuestUnit);
    result.guest = deps.machine.Adopt(spec);
  } else {
    base::Result<platform::Guest> launched = deps.machine.Launch(ctx, spec);
    if (!launched) return base::Fail(base::Wrapf(launched.error(), "host: launch guest"));
    result.guest = std::move(*launched);
    pruneOldTrees(config, log);
  }

  base::Result<nodestorage::Spec> storage =
      StorageSpec(config, config.resource, config.diskless,
                  config.fresh_init && !(config.mesh && config.mesh->join));
  if (!storage) return base::Fail(base::Wrapf(storage.error(), "host"));
  base::Result<bool> converting = carryConvertIntent(config, *storage, log);
  if (!converting) return base::Fail(converting.error());
  const guestagent::BringUpSpec bring_up{std::move(*storage), config.promoter,
                                         config.app_rendered.files, config.app_rendered.image_refs};

  base::Result<Channel> channel = connect(config, ctx, adopted, log, deps.waits);
  if (!channel) return base::Fail(channel.error());
  base::Status done = channel->greeted;
  if (done) {
    // The guest runs the programs of the host's release; a push replaces the client.
    auto dressed = dressAndRejoin(config, ctx, std::move(channel->client), log, deps.waits);
    if (dressed) {
      channel->client = std::move(*dressed);
    } else {
      done = base::Fail(dressed.error());
    }
  }
  // Said even when the greeting failed: an emulated guest is the first suspect of a slow one.
  internal::logAcceleration(ctx, result.guest, log, spec);
  if (done) {
    done = converge(config, parent, ctx, *channel->client, bring_up, log, deps, adopted,
                    result.quorate);
  }
  if (!done) {
    if (channel->client) channel->client->Close();
    return base::Fail(base::Wrapf(done.error(), "host: bring-up"));
  }

  if (*converting) spendConvertIntent(config, log);
  internal::backupLUKSHeader(config.data_folder, spec.data_disk, log);
  if (result.quorate) log("CONVERGED node={} role={}", config.node, config.role);
  result.client = std::make_shared<GuestClient>(std::move(channel->client));
  return result;
}

}  // namespace pelmor::host
