// The host agent's one configuration record, built from config.env and the environment.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/drbd/drbd.h"
#include "agent/host/core/data_folder.h"
#include "agent/host/core/environment.h"
#include "agent/nic/spec.h"
#include "agent/quadlet/quadlet.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/tz/location.h"
#include "shared/api/mesh.h"

namespace pelmor::host {

class ActLane;
class Beat;
class vipLeaser;
struct appMachine;
struct backupCells;
struct catalogState;

// One installed app as the host hands it around; the app subsystem fills it from the app's
// manifest. Apps without a manifest identity are skipped by the status.
struct AppSpec {
  std::string name;
  std::string data_dir;
  std::vector<std::string> units;
  std::string unit;      // the serving unit
  std::string manifest;  // the installed manifest's identity
  std::string version;
  int64_t min_memory_mb = 0;
};

// The network spec in force, one cell shared by every copy of a Config: empty until network
// bring-up sets it, replaced in place when the guest moves to another adapter, read by the tasks
// that act on the guest's network.
class NetSpec {
 public:
  std::optional<nic::Spec> Get() const {
    std::lock_guard lock(mutex_);
    return spec_;
  }
  void Set(nic::Spec spec) {
    std::lock_guard lock(mutex_);
    spec_ = std::move(spec);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<nic::Spec> spec_;
};

// The flock's service address in force, with its prefix; "" while DHCP leases one. One value that
// every copy of the configuration shares, replaced whole, so readers see the old or the new.
class SharedVIP {
 public:
  std::string get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(std::string value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  std::string value_;
};

// A field left empty means "not configured". Paths are those of the data folder's platform.
// Every directive, act and pull gets its own copy: what a task changes in the plain fields stays
// with it, while the run-state at the end is shared by all copies.
struct Config {
  // Where the defaults below lie and how paths join.
  DataFolder data_folder = DataFolder::ThisMachine();

  // Guest machine.
  std::string qemu_binary;           // QEMU
  std::string qemu_data_dir;         // QEMU_DATADIR
  std::string accel;                 // ACCEL
  std::string cpu_model;             // CPU
  int64_t memory_mb = 0;             // MEMORY_MB, MiB at boot
  int64_t cores = 0;                 // CORES
  std::string guest_image;           // GUEST_IMAGE
  std::string data_disk;             // DATA_DISK
  std::string state_disk;            // STATE_DISK
  std::string data_size;             // DATA_SIZE
  std::string serial_log;            // GUEST_SERIAL
  base::Duration upgrade_budget{};   // UPGRADE_BUDGET
  base::Duration bring_up_budget{};  // BRINGUP_BUDGET
  std::string reactor_snippet;       // REACTOR_SNIPPET

  // Sockets and local access.
  std::string control_sock;     // CONTROL_SOCK
  std::string qmp_sock;         // QMP_SOCK
  std::string admin_sock;       // ADMIN_SOCK
  std::string install_user;     // INSTALL_USER_SID
  std::string admin_port_sock;  // ADMIN_PORT_SOCK

  // Network.
  std::string service_tap;         // SERVICE_TAP
  std::string system_tap;          // SYSTEM_TAP
  std::string witness_tap;         // WITNESS_TAP
  std::string net_mode;            // NET_MODE
  std::string net_wrap_bin;        // NET_WRAP_BIN
  std::string vip_parent;          // VIP_PARENT
  std::string nic_override;        // NIC
  std::string system_dev;          // SYSTEM_DEV
  std::string witness_dev;         // WITNESS_DEV
  std::string vip_dev;             // VIP_DEV
  std::string system_cidr;         // SYSTEM_CIDR
  std::string system_host_cidr;    // SYSTEM_HOST_CIDR
  std::string priv_host_cidr;      // PRIV_HOST_CIDR
  std::string witness_cidr;        // WITNESS_CIDR
  std::string pod_subnet;          // POD_SUBNET
  std::string vip_addr;            // VIP_ADDR
  base::Duration reparent_tier{};  // REPARENT_TIER
  std::string forwarder_bin;       // FORWARDER_BIN
  std::string witness_cert;        // WITNESS_CERT
  std::string witness_key;         // WITNESS_KEY
  std::string witness_ca;          // WITNESS_CA

  // Identity, role and replicated storage.
  std::string node;         // NODE; "guest" counts as unset
  std::string flock_id;     // FLOCK_ID
  std::string flock_name;   // FLOCK_NAME
  std::string role;         // ROLE
  drbd::Resource resource;  // RESOURCE, DEVICE, PEERS, PEER_ADDR
  // The paired mesh the resource was built from, once the mesh cache supplied one.
  std::optional<api::MeshSpec> mesh;
  bool diskless = false;              // ROLE is "diskless"
  bool fresh_init = false;            // this node is the resource's first peer
  std::string data_encryption;        // DATA_ENCRYPTION
  std::vector<std::string> promoter;  // empty on a diskless node
  std::string health_url;             // HEALTH_URL; always empty on a diskless node

  // Services, caches and updates.
  base::Duration status_every{};    // STATUS_EVERY
  std::string controller_url;       // CONTROLLER_URL
  std::string controller_token;     // CONTROLLER_TOKEN: a secret, never logged
  std::string nesk_url;             // NESK_URL
  std::string nesk_worker_url;      // NESK_WORKER_URL
  std::string nesk_domain;          // NESK_DOMAIN
  std::string channel_url;          // CHANNEL_URL
  std::string catalog_url;          // CATALOG_URL
  std::string notify_url;           // NOTIFY_URL
  std::string telemetry_path;       // TELEMETRY_PATH
  base::Duration metrics_window{};  // METRICS_WINDOW
  std::string wedge_fifo;           // WEDGE_FIFO
  std::string assignment_cache;     // ASSIGNMENT_CACHE; its folder is the state folder
  std::string guest_release_cache;  // GUEST_RELEASE_CACHE
  std::string app_cache;            // APP_CACHE
  std::string backup_dir;           // BACKUP_DIR
  std::string mesh_cache;           // MESH_CACHE
  std::string update_keyring;       // the PEM text of the file UPDATE_KEYRING names
  std::string update_base;          // UPDATE_BASE
  std::string update_run_dir;       // UPDATE_RUN_DIR
  std::string version;              // AGENT_VERSION

  // Not read from the environment: the installed apps, filled from the app cache, and the union
  // of their rendered units, which bring-up hands the guest. Replaced whole, never edited.
  std::vector<AppSpec> apps;
  quadlet::Rendered app_rendered;
  // How long an updated app may settle before the readiness gate judges it; zero: each
  // assessor's own time.
  base::Duration readiness_settle{};
  // The time source of snapshot stamps; none: the system clock.
  base::Clock* clock = nullptr;
  // Where the app install fetches a manifest's verified bytes; none: the signed catalog at
  // CATALOG_URL checked with the release keyring.
  std::function<base::Result<std::string>(const base::Context&, std::string_view name)>
      manifest_source;
  // The zone times are shown to the household in; none: this PC's own.
  std::optional<tz::Location> zone;
  // The guest machine's memory and state disk as the app roads grow them; none: the guest of
  // QMP_SOCK and this PC's own readings.
  std::shared_ptr<const appMachine> app_machine;

  // Run-state, shared by every copy: ConfigFromEnv leaves the pointers null and the flag down,
  // and the agent's run fills them once at start. The lane and the beat are owned by the run,
  // which outlives every task that holds a copy, so they are plain pointers: a task must never
  // hold the last reference to the lane whose tasks it joins.
  ActLane* acts = nullptr;  // none: every directive runs inline
  // Owned by the run like the lane; none: this machine reads no catalog.
  catalogState* catalog = nullptr;
  Beat* beat = nullptr;
  // The service-address leaser, owned by the run like the lane; none: no leaser.
  vipLeaser* lease = nullptr;
  // The guest last answered healthy; owned jointly, since any copy may be the last.
  std::shared_ptr<std::atomic<bool>> healthy = std::make_shared<std::atomic<bool>>(false);
  base::CancelCauseFunc down;  // cancels the agent's run with a cause
  // The service address in force: VIP_ADDR at start, then what config-set records.
  std::shared_ptr<SharedVIP> vip = std::make_shared<SharedVIP>();
  // The network chosen for the guest; the cell is made with the Config and shared by its copies.
  std::shared_ptr<NetSpec> net = std::make_shared<NetSpec>();
  // The backup's live setting, Documents folder, candidate, kick and last end; none: this agent
  // keeps no backup settings and runs no backup scheduler.
  std::shared_ptr<backupCells> backup;

  // The state folder: the folder of the assignment cache, which holds the identity files,
  // `subnets` and the other state.
  std::string StateDir() const { return data_folder.Dir(assignment_cache); }
};

// The services the guest's promoter starts on the node that serves, in order.
extern const std::vector<std::string> kPromoterUnits;

// The version stamped into this build ("" for a development build).
std::string_view BuiltInVersion();

// Builds the configuration from this process's environment after loading config.env into it
// (variables already set win). Never fails: every problem falls back to a default.
Config ConfigFromEnv();
// The same over `env` and `folder`, for tests and for the Windows layout's defaults.
Config ConfigFromEnv(Environment& env, const DataFolder& folder);

// Start-up paths of the package under the data folder.
std::string AlertStorePath(const DataFolder& folder);
std::string DefaultConfigFile(const DataFolder& folder);
std::string DefaultBackupDir(const DataFolder& folder);
// PELMOR_GUEST_RECOVERY_WINDOW when it parses and is positive, else 0. Read from the process's
// own environment before config.env is loaded, so that the file cannot set it.
base::Duration GuestRecoveryWindowOverride(const Environment& env);

namespace internal {

// Loads one env file into `env`; variables already present (even empty) win; an unreadable file
// is ignored.
void loadConfigFile(Environment& env, const std::string& path);
// The replication peers written in PEERS.
std::vector<drbd::Peer> parsePeers(std::string_view text);
// The duration in the variable, or `fallback` when it is empty or malformed.
base::Duration durEnv(const Environment& env, std::string_view name, base::Duration fallback);
// A file's bytes, or "" when the path is empty or the file cannot be read.
std::string readFileOrNil(const std::string& path);

}  // namespace internal

// The budget when the configuration gives none.
inline constexpr base::Duration kDefaultBringUpBudget = std::chrono::minutes(5);
// The bring-up's budget: BringUpBudget, or kDefaultBringUpBudget when that is not positive.
base::Duration bringUpBudget(const Config& config);

}  // namespace pelmor::host
