// The client's system, disk, certificate, network and promoter verbs.
#include <algorithm>

#include "agent/guestagent/client/client.h"
#include "agent/guestagent/client/client_payloads.h"
#include "agent/guestagent/client/records_resources.h"

namespace pelmor::guestagent {

using guestfirmware::kNone;
using internal::kEmptyObject;

base::Result<std::string> Client::SystemPath(const base::Context& ctx) {
  return Ask<std::string>(ctx, "os.system", kNone);
}

base::Result<guestagent::SystemState> Client::SystemState(const base::Context& ctx) {
  // The type needs its namespace: inside this method the bare name would find the method itself.
  return Ask<guestagent::SystemState>(ctx, "os.state", kNone);
}

base::Status Client::SetHostname(const base::Context& ctx, std::string_view name) {
  return conn_.Call(ctx, "sys.hostname", HostnameRequest{std::string(name)});
}

base::Status Client::SetTimezone(const base::Context& ctx, std::string_view zone) {
  return conn_.Call(ctx, "sys.timezone", TimezoneRequest{std::string(zone)});
}

// Writes the reply into the caller's out instead of returning it in a Result. Check the status
// before reading out.
base::Status Client::Resources(const base::Context& ctx,
                               const std::map<std::string, std::string>& apps,
                               std::string_view data_dir, bool soak,
                               telemetry::NodeResources& out) {
  // The app list starts empty and is filled from the map below; the other two fields are final
  // here.
  ResourcesRequest request{{}, std::string(data_dir), soak};
  // The map is ordered by name already: the guest reports the apps in this order.
  for (const auto& [name, unit] : apps) request.apps.push_back(ResourceApp{name, unit});
  return conn_.Call(ctx, "sys.resources", request, out);
}

base::Result<std::string> Client::FsSync(const base::Context& ctx) {
  return Ask<std::string>(ctx, "fs.sync", kEmptyObject);
}

// Passes no payload argument at all, unlike its neighbours, which send kNone or an empty object.
base::Status Client::PowerOff(const base::Context& ctx) { return conn_.Call(ctx, "os.poweroff"); }

base::Result<DeadmanEpisodeReply> Client::DeadmanEpisode(const base::Context& ctx) {
  return Ask<DeadmanEpisodeReply>(ctx, "deadman.episode", kEmptyObject);
}

base::Result<StorageFreeReply> Client::StorageFree(const base::Context& ctx) {
  return Ask<StorageFreeReply>(ctx, "storage.free", kEmptyObject);
}

base::Status Client::StorageGrow(const base::Context& ctx, int64_t size) {
  return conn_.Call(ctx, "storage.grow", StorageGrowRequest{size});
}

// Certificate and key are both plain strings filled in by position, so a swapped pair would
// compile. ReadCert returns a single string, not the pair.
base::Status Client::WriteCert(const base::Context& ctx, std::string_view cert,
                               std::string_view key) {
  return conn_.Call(ctx, "cert.write", CertWriteRequest{std::string(cert), std::string(key)});
}

base::Result<std::string> Client::ReadCert(const base::Context& ctx) {
  return Ask<std::string>(ctx, "cert.read", kEmptyObject);
}

base::Status Client::ConfigureNet(const base::Context& ctx, const NetConfig& config) {
  return conn_.Call(ctx, "net.configure", config);
}

base::Result<std::string> Client::VIP(const base::Context& ctx, std::string_view dev) {
  return Ask<std::string>(ctx, "net.vip", NetVipRequest{std::string(dev)});
}

base::Status Client::SetMDNSName(const base::Context& ctx, std::string_view name) {
  return conn_.Call(ctx, "net.mdnsname", MdnsNameRequest{std::string(name)});
}

base::Result<std::string> Client::MDNSPublished(const base::Context& ctx) {
  return Ask<std::string>(ctx, "net.mdnspublished", kEmptyObject);
}

base::Result<std::string> Client::MDNSOther(const base::Context& ctx) {
  return Ask<std::string>(ctx, "net.mdnsother", kEmptyObject);
}

base::Status Client::NodeStorage(const base::Context& ctx, const nodestorage::Spec& spec) {
  // The check runs on the host, before the call. A resource named "r0.x" returns the validator's
  // own error and the guest never sees the request. BringUp relies on this, as storage is its
  // first step.
  if (base::Status valid = nodestorage::Validate(spec); !valid) return valid;
  return conn_.Call(ctx, "storage.node", spec);
}

// Sends the request as it is, without a check on the host such as NodeStorage makes.
base::Status Client::Adjust(const base::Context& ctx, const ProvisionRequest& request) {
  return conn_.Call(ctx, "drbd.adjust", request);
}

// Has no verb of its own: it asks for the whole cluster through Cluster and reduces the reply to
// its quorum view. The client's waitStatus polls this method and treats an error as "not yet", so
// a failure must stay an error and not turn into an empty state.
base::Result<QuorumState> Client::Status(const base::Context& ctx, std::string_view resource) {
  // The type is written with its namespace because the bare name means the method called on the
  // right.
  base::Result<guestagent::Cluster> cluster = Cluster(ctx, resource);
  if (!cluster) return base::Fail(cluster.error());
  return cluster->Quorum();
}

base::Result<guestagent::Cluster> Client::Cluster(const base::Context& ctx,
                                                  std::string_view resource) {
  return Ask<guestagent::Cluster>(ctx, "drbd.status", ResourceRequest{std::string(resource)});
}

// The last step of BringUp for a resource that does not replicate; a replicated one goes through
// ReactorStart instead.
base::Status Client::ChainStart(const base::Context& ctx) {
  return conn_.Call(ctx, "chain.start", kEmptyObject);
}

// BringUp builds the snippet with drbd::ReactorConfig from the same resource name that it passes
// here. A caller with its own snippet has to keep the two in step.
base::Status Client::ReactorStart(const base::Context& ctx, std::string_view resource,
                                  std::string_view snippet) {
  return conn_.Call(ctx, "drbd.reactor.start",
                    ReactorStartRequest{std::string(resource), std::string(snippet)});
}

// Takes the snippet without a resource name, and so does ReactorResume, so the snippet string
// alone says what is meant.
base::Status Client::ReactorPause(const base::Context& ctx, std::string_view snippet) {
  return conn_.Call(ctx, "reactor.pause", SnippetRequest{std::string(snippet)});
}

base::Status Client::ReactorResume(const base::Context& ctx, std::string_view snippet) {
  return conn_.Call(ctx, "reactor.resume", SnippetRequest{std::string(snippet)});
}

// Two bools side by side are easy to swap: (true, false) keeps the mask and does not unmask, and
// the request takes them in this same order.
base::Status Client::ReactorEvict(const base::Context& ctx, bool keep_masked, bool unmask) {
  return conn_.Call(ctx, "reactor.evict", EvictRequest{keep_masked, unmask});
}

// As with AppActive, a failed call is an error and not false, so a caller can tell "not active"
// from "no answer".
base::Result<bool> Client::ReactorActive(const base::Context& ctx) {
  return Ask<bool>(ctx, "reactor.active", kEmptyObject);
}

}  // namespace pelmor::guestagent
