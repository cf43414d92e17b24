/*
 * Turns environment variables, an optional config.env and the records in the state folder into one
 * filled Config. The file is merged into the environment first, so the field reads that follow see
 * one source, in which variables already set win. Small helpers then decide what an empty,
 * malformed or non-positive value becomes. The recorded identity is read early, because the node
 * name shapes the default peer and fresh_init; recorded subnets and identity are applied last,
 * over the filled record.
 */
#include "agent/host/core/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "agent/host/core/identity.h"
#include "agent/host/core/subnets.h"
#include "base/duration.h"
#include "base/envfile.h"
#include "base/parse_int.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "shared/nesk/nesk.h"

#ifndef PELMOR_VERSION
// Without a version from the build, BuiltInVersion() is "" and so is c.version, unless
// AGENT_VERSION is set.
#define PELMOR_VERSION ""
#endif

namespace pelmor::host {

// The extern declaration in the header gives this const external linkage; a namespace-scope const
// would otherwise be visible in this file only.
const std::vector<std::string> kPromoterUnits = {
    "pelmor-primary-storage.service", "pelmor-vip.service",       "pelmor-apps.service",
    "pelmor-reverse-proxy.service",   "pelmor-dashboard.service",
};

namespace {

// The maker's service endpoints this build carries.
constexpr std::string_view kDefaultNeskURL = "https://api.nesk.pelmor.net";
constexpr std::string_view kDefaultNeskWorkerURL = "https://worker.nesk.pelmor.net";
constexpr std::string_view kDefaultChannelURL = "https://releases.pelmor.net/channel";
// Appended directly to an origin that has no trailing slash, so it must start with one.
constexpr std::string_view kCatalogPath = "/catalog/latest.json";

constexpr int64_t kDefaultMemoryMB = 1024;
constexpr base::Duration kDefaultStatusEvery = std::chrono::seconds(5);
constexpr base::Duration kDefaultMetricsWindow = std::chrono::hours(1);
// The colon belongs to the value: parsePeers appends it as it stands to an address without a port.
constexpr std::string_view kDefaultPeerPort = ":7789";
constexpr std::string_view kDataLV = "/dev/mapper/pelmorvol-data";

// The default when the variable is empty or unset.
std::string Or(const Environment& env, std::string_view name, std::string_view fallback) {
  std::string value = env.Get(name);
  return value.empty() ? std::string(fallback) : value;
}

// "Set wins": the default only when the variable is absent; an empty value stays empty.
std::string SetWins(const Environment& env, std::string_view name, std::string_view fallback) {
  return env.Lookup(name).value_or(std::string(fallback));
}

// A count that later code divides by or loops over: a value that does not parse, and also zero
// or a negative one, gives the default.
int64_t PositiveInt(const Environment& env, std::string_view name, int64_t fallback) {
  // Parsing is strict: "4 " with its trailing space does not parse and gives the fallback, as "0"
  // and "-5" do.
  std::optional<int64_t> value = base::ParseInt64(env.Get(name));
  return value && *value > 0 ? *value : fallback;
}

// durEnv lets zero and negative durations through; this adds the check for values used as a tick
// or a window, so "0s" and "-1h" give the fallback.
base::Duration PositiveDuration(const Environment& env, std::string_view name,
                                base::Duration fallback) {
  base::Duration value = internal::durEnv(env, name, fallback);
  return value > base::Duration::zero() ? value : fallback;
}

int64_t LogicalProcessors() {
  // hardware_concurrency() may return 0 when the count is unknown. The floor of 1 matters because
  // PositiveInt returns its fallback unchecked.
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// "scheme://host[:port]" of a URL, or "" when it has none.
std::string_view Origin(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return {};
  size_t host_end = url.find_first_of("/?#", scheme + 3);
  // A delimiter right behind "://" means an empty host, which counts as no origin.
  if (host_end == scheme + 3) return {};
  return url.substr(0, host_end);
}

}  // namespace

std::string_view BuiltInVersion() { return PELMOR_VERSION; }

std::string AlertStorePath(const DataFolder& folder) {
  return folder.Under({"state", "alerts.json"});
}
std::string DefaultConfigFile(const DataFolder& folder) { return folder.Under({"config.env"}); }
std::string DefaultBackupDir(const DataFolder& folder) { return folder.Under({"state", "backup"}); }

base::Duration GuestRecoveryWindowOverride(const Environment& env) {
  // Text that does not parse, such as "10" without a unit, and values that are not positive both
  // end as zero, so callers have one value to test for "no override".
  base::Result<base::Duration> d = base::ParseDuration(env.Get("PELMOR_GUEST_RECOVERY_WINDOW"));
  return d && *d > base::Duration::zero() ? *d : base::Duration::zero();
}

namespace internal {

void loadConfigFile(Environment& env, const std::string& path) {
  // kFirstWins settles a key repeated within the file: the earliest line counts, just as a
  // variable already present beats the file.
  base::Result<base::EnvFile> file = base::ReadEnvFile(path, base::DuplicateKeys::kFirstWins);
  if (!file) return;
  for (const auto& [key, value] : file->entries) {
    // Lookup, not Get: a variable that is set but empty must count as present, or the file would
    // overwrite it.
    if (!env.Lookup(key)) env.Set(key, value);
  }
}

std::vector<drbd::Peer> parsePeers(std::string_view text) {
  std::vector<drbd::Peer> peers;
  if (text.empty()) return peers;
  for (const std::string& raw : base::Split(text, ",")) {
    std::string_view entry = base::TrimSpace(raw);
    size_t at = entry.find('@');
    // An entry without "@" or with nothing before it is dropped, and the entries after it are
    // still read.
    if (at == std::string_view::npos || at == 0) continue;
    drbd::Peer peer;
    peer.name = std::string(entry.substr(0, at));
    std::string_view rest = entry.substr(at + 1);
    size_t slash = rest.find('/');
    // Without a slash the count is npos, so the whole rest is the address.
    std::string_view address = rest.substr(0, slash);
    peer.address = std::string(address);
    if (address.find(':') == std::string_view::npos) peer.address += kDefaultPeerPort;
    // A disk is given only when a slash is followed by something other than "none"; the word
    // itself is not used, the path is always kDataLV. "a@host" and "a@host/none" both leave disk
    // empty.
    if (slash != std::string_view::npos && rest.substr(slash + 1) != "none") {
      peer.disk = std::string(kDataLV);
    }
    // Taken before the push, so ids run 0, 1, 2 over the accepted entries only. They follow the
    // order in PEERS, so reordering that list renumbers the peers.
    peer.node_id = static_cast<int>(peers.size());
    peers.push_back(std::move(peer));
  }
  return peers;
}

base::Duration durEnv(const Environment& env, std::string_view name, base::Duration fallback) {
  std::string text = env.Get(name);
  if (text.empty()) return fallback;
  base::Result<base::Duration> d = base::ParseDuration(text);
  return d ? *d : fallback;
}

std::string readFileOrNil(const std::string& path) {
  if (path.empty()) return {};
  base::Result<std::string> data = base::ReadFile(path);
  return data ? *data : std::string();
}

}  // namespace internal

Config ConfigFromEnv() {
  // This is the process's real environment, so what config.env adds is visible to later getenv
  // calls too.
  ProcessEnvironment env;
  return ConfigFromEnv(env, DataFolder::ThisMachine());
}

Config ConfigFromEnv(Environment& env, const DataFolder& folder) {
  using internal::durEnv;
  // Read before the file is loaded, so a PELMOR_CONFIG line inside config.env cannot redirect this
  // load. If the named file cannot be read, the default file is not tried.
  std::string config_file = env.Get("PELMOR_CONFIG");
  internal::loadConfigFile(env, config_file.empty() ? DefaultConfigFile(folder) : config_file);

  Config c;
  c.data_folder = folder;
  c.assignment_cache = Or(env, "ASSIGNMENT_CACHE", folder.Under({"state", "assignment.json"}));
  // StateDir() is derived from assignment_cache, which must therefore be set before this line.
  const Identity recorded = internal::recordedIdentity(c.data_folder, c.StateDir());

  // The local copy is kept because applyIdentity can still change c.node at the end, while the
  // default peer and fresh_init go by the name as it stands here.
  std::string node = env.Get("NODE");
  if (node.empty()) node = recorded.node_id;
  if (node.empty()) node = "guest";
  c.node = node;
  c.role = Or(env, "ROLE", "anchor");

  c.resource.name = Or(env, "RESOURCE", "r0");
  c.resource.device = Or(env, "DEVICE", "/dev/drbd0");
  c.resource.peers = internal::parsePeers(env.Get("PEERS"));
  // Also taken when PEERS is set but holds no usable entry. PEER_ADDR is read only in this case.
  if (c.resource.peers.empty()) {
    c.resource.peers.push_back(drbd::Peer{.name = node,
                                          .node_id = 0,
                                          .address = Or(env, "PEER_ADDR", "127.0.0.1:7789"),
                                          .disk = std::string(kDataLV),
                                          .witness_local = {}});
  }

  const std::string run_dir = folder.Under({"run"});
  const std::string state_dir = folder.Under({"state"});

  c.qemu_binary = Or(env, "QEMU", "qemu-system-x86_64");
  c.qemu_data_dir = env.Get("QEMU_DATADIR");
  // Each system's own hypervisor first; QEMU falls back to emulation where it cannot be used.
  c.accel = Or(env, "ACCEL", folder.windows() ? "whpx:tcg" : "kvm:tcg");
  c.cpu_model = Or(env, "CPU", "max");
  c.memory_mb = PositiveInt(env, "MEMORY_MB", kDefaultMemoryMB);
  c.cores = PositiveInt(env, "CORES", LogicalProcessors());
  c.guest_image = env.Get("GUEST_IMAGE");
  c.data_disk = env.Get("DATA_DISK");
  c.state_disk = env.Get("STATE_DISK");
  c.data_size = Or(env, "DATA_SIZE", "4G");
  c.serial_log = SetWins(env, "GUEST_SERIAL", folder.Under({"log", "guest-console.log"}));
  c.upgrade_budget = durEnv(env, "UPGRADE_BUDGET", std::chrono::minutes(15));
  // Zero or negative values are kept here; bringUpBudget() replaces them when the budget is asked
  // for.
  c.bring_up_budget = durEnv(env, "BRINGUP_BUDGET", std::chrono::minutes(5));
  c.reactor_snippet = env.Get("REACTOR_SNIPPET");

  c.control_sock = Or(env, "CONTROL_SOCK", folder.Join({run_dir, "ctl.sock"}));
  c.qmp_sock = Or(env, "QMP_SOCK", folder.Join({run_dir, "qmp", "guest.sock"}));
  c.admin_sock = Or(env, "ADMIN_SOCK", folder.Join({run_dir, "admin.sock"}));
  c.install_user = env.Get("INSTALL_USER_SID");
  c.admin_port_sock = Or(env, "ADMIN_PORT_SOCK", folder.Join({run_dir, "admin-port.sock"}));

  c.service_tap = SetWins(env, "SERVICE_TAP", "");
  c.system_tap = SetWins(env, "SYSTEM_TAP", "Pelmor guest link");
  c.witness_tap = SetWins(env, "WITNESS_TAP", "");
  c.net_mode = env.Get("NET_MODE");
  c.net_wrap_bin = env.Get("NET_WRAP_BIN");
  c.vip_parent = env.Get("VIP_PARENT");
  c.nic_override = env.Get("NIC");
  c.system_dev = SetWins(env, "SYSTEM_DEV", "eth1");
  c.witness_dev = Or(env, "WITNESS_DEV", "eth3");
  c.vip_dev = SetWins(env, "VIP_DEV", "eth2");
  c.system_cidr = env.Get("SYSTEM_CIDR");
  c.system_host_cidr = env.Get("SYSTEM_HOST_CIDR");
  c.priv_host_cidr = env.Get("PRIV_HOST_CIDR");
  c.witness_cidr = env.Get("WITNESS_CIDR");
  c.pod_subnet = env.Get("POD_SUBNET");
  c.vip_addr = env.Get("VIP_ADDR");
  // Copies of the Config share this cell, so it is seeded before the record is handed out.
  c.vip->set(c.vip_addr);
  c.reparent_tier = durEnv(env, "REPARENT_TIER", base::Duration::zero());
  c.forwarder_bin = env.Get("FORWARDER_BIN");
  c.witness_cert = env.Get("WITNESS_CERT");
  c.witness_key = env.Get("WITNESS_KEY");
  c.witness_ca = env.Get("WITNESS_CA");

  c.flock_id = env.Get("FLOCK_ID");
  c.flock_name = env.Get("FLOCK_NAME");
  c.data_encryption = Or(env, "DATA_ENCRYPTION", "auto");
  c.health_url = env.Get("HEALTH_URL");

  c.status_every = PositiveDuration(env, "STATUS_EVERY", kDefaultStatusEvery);
  c.controller_url = env.Get("CONTROLLER_URL");
  c.controller_token = env.Get("CONTROLLER_TOKEN");
  c.nesk_url = Or(env, "NESK_URL", kDefaultNeskURL);
  c.nesk_worker_url = Or(env, "NESK_WORKER_URL", kDefaultNeskWorkerURL);
  c.nesk_domain = Or(env, "NESK_DOMAIN", nesk::kDefaultDomain);
  c.channel_url = Or(env, "CHANNEL_URL", kDefaultChannelURL);
  // A view into c.channel_url, so that string must stay unchanged until catalog_url is built.
  std::string_view origin = Origin(c.channel_url);
  if (origin.empty()) origin = Origin(kDefaultChannelURL);
  c.catalog_url = Or(env, "CATALOG_URL", std::string(origin) + std::string(kCatalogPath));
  c.notify_url = env.Get("NOTIFY_URL");
  c.telemetry_path = env.Get("TELEMETRY_PATH");
  c.metrics_window = PositiveDuration(env, "METRICS_WINDOW", kDefaultMetricsWindow);
  c.wedge_fifo = env.Get("WEDGE_FIFO");
  c.guest_release_cache =
      Or(env, "GUEST_RELEASE_CACHE", folder.Join({state_dir, "guest-release.json"}));
  c.app_cache = Or(env, "APP_CACHE", folder.Join({state_dir, "apps"}));
  c.backup_dir = SetWins(env, "BACKUP_DIR", DefaultBackupDir(folder));
  c.mesh_cache = Or(env, "MESH_CACHE", folder.Join({state_dir, "mesh.json"}));
  // Holds the file's text, not its path; an unreadable file leaves it empty.
  c.update_keyring =
      internal::readFileOrNil(Or(env, "UPDATE_KEYRING", folder.Under({"keyring.pem"})));
  c.update_base = Or(env, "UPDATE_BASE", folder.Under({"agent"}));
  c.update_run_dir = Or(env, "UPDATE_RUN_DIR", run_dir);
  c.version = Or(env, "AGENT_VERSION", BuiltInVersion());

  // Must follow the HEALTH_URL read above, or the cleared value would be filled again.
  if (c.role == "diskless") {
    c.diskless = true;
    c.health_url.clear();
  } else {
    c.promoter = kPromoterUnits;
  }
  // front() relies on the default peer added above, which keeps the list from being empty.
  c.fresh_init = node == c.resource.peers.front().name;

  // Comes after the CIDR fields are read, because a subnet record only fills those that are still
  // empty.
  internal::applyDraw(c, internal::recordedSubnets(env, c));
  return internal::applyIdentity(c, recorded);
}

base::Duration bringUpBudget(const Config& config) {
  // A BRINGUP_BUDGET of "-90s" reaches this point unchanged and becomes five minutes.
  return config.bring_up_budget > base::Duration::zero() ? config.bring_up_budget
                                                         : kDefaultBringUpBudget;
}

}  // namespace pelmor::host
