/*
 * Builds two views of this machine: the local status that answers a directive, and the node
 * snapshot of one tick. For a tick, the answer of readVIP is passed into snapshot, which asks the
 * guest for the replication state first, because what it asks about the apps and how it judges
 * health depend on whether this node serves. Failed questions mostly leave a field empty instead
 * of failing the whole.
 */
#include "agent/host/status.h"

#include "agent/guest/health_url.h"
#include "agent/guest/host_probe.h"
#include "agent/host/alerts/alert_store.h"
#include "agent/host/apps/catalog_push.h"
#include "agent/host/core/acts.h"
#include "agent/host/doors/lane.h"
#include "agent/host/network/vip_lease.h"
#include "base/http/client.h"

namespace pelmor::host {

std::vector<api::AppUpdate> updates(const Config& cfg) {
  std::vector<api::AppUpdate> out;
  const dashboard::Catalog catalog = view(cfg.catalog, installedByName(cfg, {}));
  for (const auto& app : *catalog.apps) {
    if (app.update) out.push_back({app.name, app.title, app.version});
  }
  return out;
}

api::DirectiveOutcome applyStatus(const Config& cfg, const api::Directive& d, notify::Notifier* n) {
  api::LocalStatus st;
  // Without a health flag the node counts as not serving; likewise, without acts it counts as not
  // updating.
  st.serving = cfg.healthy && cfg.healthy->load();
  st.updating = cfg.acts && isUpdateKind(cfg.acts->kind());
  // The cast gives null both for a null `n` and for another kind of notifier; attention then keeps
  // its default.
  if (auto* store = dynamic_cast<AlertStore*>(n)) {
    st.attention = static_cast<std::int64_t>(notify::Attention(store->snapshot().first).size());
  }
  if (cfg.lease != nullptr) {
    auto [reason, fix] = cfg.lease->refusal();
    if (!reason.empty()) st.refused = reason + "; " + fix;
  }
  st.updates = updates(cfg);
  base::Result<std::string> text = base::EncodeJson(st);
  if (!text) return api::Failed(d.id, text.error().message());
  return api::Done(d.id, *text);
}

VipAnswer readVIP(const Config& cfg, const base::Context& ctx, StatusReader& guest) {
  if (cfg.vip_dev.empty()) return {};
  auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  base::Result<std::string> cidr = guest.VIP(limited, cfg.vip_dev);
  cancel();
  // The caller can tell three cases apart: no device set (no address, no error), a failed question
  // (error set) and an answer (address set).
  if (!cidr) return {"", cidr.error()};
  return {*cidr, std::nullopt};
}

namespace {

// The tick's remembered answer, so that the health URL does not ask the guest a second time.
class RememberedVIP final : public guest::VIPReader {
 public:
  // Keeps a reference, so the answer must outlive the reader; healthURL uses it only within its
  // own call.
  explicit RememberedVIP(const VipAnswer& vip) : vip_(vip) {}
  // Context and device are ignored: the answer was already read for cfg.vip_dev, and an earlier
  // failure is handed on as the same error.
  base::Result<std::string> VIP(const base::Context&, std::string_view) override {
    if (vip_.err) return base::Fail(*vip_.err);
    return vip_.cidr;
  }

 private:
  const VipAnswer& vip_;
};

std::string healthURL(const Config& cfg, const base::Context& ctx, const VipAnswer& vip) {
  RememberedVIP remembered(vip);
  return guest::ResolveHealthURL(ctx, remembered, cfg.diskless, cfg.vip_dev, cfg.health_url);
}

bool hostProbe(const base::Context& ctx, const std::string& url) {
  // Made on the first probe and shared by the later ones; the language makes this initialization
  // thread-safe.
  static const std::shared_ptr<http::Client> client = guest::NewProbeClient();
  return guest::HostProbeReady(ctx, *client, url);
}

}  // namespace

std::vector<api::AppStatus> appStatuses(const Config& cfg, const base::Context& ctx,
                                        StatusReader& guest, bool serving) {
  std::vector<api::AppStatus> out;
  for (const AppSpec& app : cfg.apps) {
    if (app.manifest.empty()) continue;
    api::AppStatus st{app.name, app.manifest, "", ""};
    if (serving) {
      // A failed question leaves the state empty, which differs from "stopped". Health is asked
      // only for an active unit.
      if (base::Result<bool> active = guest.AppActive(ctx, app.unit)) {
        st.state = *active ? "running" : "stopped";
        if (*active) {
          if (base::Result<std::string> health = guest.AppHealthOf(ctx, app.name)) {
            st.health = *health;
          }
        }
      }
    }
    out.push_back(std::move(st));
  }
  return out;
}

void mdnsNames(const base::Context& ctx, StatusReader& guest, api::NodeStatus& st) {
  if (auto name = guest.MDNSPublished(ctx)) st.published_name = *name;
  if (auto other = guest.MDNSOther(ctx)) st.other_pelmor = *other;
}

NodeSnapshot snapshot(const Config& cfg, const base::Context& ctx, StatusReader& guest,
                      const VipAnswer& vip, const std::string& system) {
  NodeSnapshot snap;
  api::NodeStatus& st = snap.status;
  st.node_name = cfg.node;
  st.role = cfg.role;
  st.system = system;
  st.agent_version = cfg.version;
  st.guest_bundle = guest.Bundle();

  // One limit covers all the questions below, so time spent on one is lost to the next: after 4 s
  // for the cluster, 1 s is left for apps and health.
  auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  base::Result<guestagent::Cluster> cluster = guest.Cluster(limited, cfg.resource.name);
  if (!cluster) {
    // Whether the node serves is unknown here, so the apps are listed by name and manifest and the
    // guest is not asked about them.
    st.apps = appStatuses(cfg, limited, guest, false);
    snap.err = cluster.error();
    cancel();
    return snap;
  }
  snap.cluster = *cluster;
  st.quorum = cluster->Quorum();
  const bool serving = cluster->Serving();
  st.apps = appStatuses(cfg, limited, guest, serving);
  // A diskless node is judged by quorum alone. With a URL, the probe decides.
  if (cfg.diskless) {
    st.healthy = st.quorum.quorate;
  } else if (std::string url = healthURL(cfg, limited, vip); !url.empty()) {
    base::Result<bool> ok = guest.AppHealth(limited, url);
    // Only a guest that fails to answer brings in the host's own probe; an answer of false stands.
    st.healthy = ok ? *ok : hostProbe(limited, url);
    snap.url = url;
  } else {
    // Without a URL nothing shows that a serving node works, so it is not healthy. A standby is,
    // when it is quorate and up to date and a peer can take over.
    st.healthy = !serving && st.quorum.quorate && st.quorum.uptodate && cluster->PeerCanTakeOver();
  }
  cancel();
  return snap;
}

std::string appLog(const std::vector<api::AppStatus>& apps) {
  std::string out;
  for (const api::AppStatus& a : apps) {
    if (!out.empty()) out += ",";
    out += a.name + "@" + a.manifest;
    // An app whose health is empty gets no mark, so a stopped app looks the same as a healthy one
    // here.
    if (a.health == "unhealthy") out += "!unhealthy";
  }
  return out;
}

}  // namespace pelmor::host
