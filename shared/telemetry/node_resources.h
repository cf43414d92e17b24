// The guest's resource readings, as sys.resources answers them. Every key is left out when zero.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace pelmor::telemetry {

// One measured app unit.
struct AppResources {
  std::string name;
  int64_t rss_kb = 0;  // anonymous memory of the unit's control group
  int64_t fds = 0;     // open descriptors of its main process
  uint64_t restarts = 0;
};
PELMOR_JSON_FIELDS(AppResources, (name, "name"), (rss_kb, "rss_kb", kOmitEmpty),
                   (fds, "fds", kOmitEmpty), (restarts, "restarts", kOmitEmpty));

struct NodeResources {
  int64_t agent_rss_kb = 0;  // filled by the host for its own agent, never by the guest
  int64_t agent_fds = 0;
  std::vector<AppResources> payloads;
  double load1 = 0;
  int64_t volume_used_kb = 0;
  int64_t snapshot_count = 0;
  int64_t log_size_kb = 0;
  int64_t podman_store_kb = 0;
  int64_t mem_total_kb = 0;
  int64_t mem_available_kb = 0;
  int64_t anon_kb = 0;
  int64_t zram_orig_kb = 0;
  int64_t zram_used_kb = 0;
  uint64_t pswpin = 0;
  uint64_t pswpout = 0;
  double mem_psi_some60 = 0;
  double mem_psi_full60 = 0;
  std::vector<std::string> kernel_errors;
  std::vector<std::string> dm_targets;
  std::string quota_mode;
  std::vector<std::string> qgroups;
};
PELMOR_JSON_FIELDS(
    NodeResources, (agent_rss_kb, "agent_rss_kb", kOmitEmpty), (agent_fds, "agent_fds", kOmitEmpty),
    (payloads, "payloads", kOmitEmpty), (load1, "load1", kOmitEmpty),
    (volume_used_kb, "volume_used_kb", kOmitEmpty), (snapshot_count, "snapshot_count", kOmitEmpty),
    (log_size_kb, "log_size_kb", kOmitEmpty), (podman_store_kb, "podman_store_kb", kOmitEmpty),
    (mem_total_kb, "mem_total_kb", kOmitEmpty), (mem_available_kb, "mem_available_kb", kOmitEmpty),
    (anon_kb, "anon_kb", kOmitEmpty), (zram_orig_kb, "zram_orig_kb", kOmitEmpty),
    (zram_used_kb, "zram_used_kb", kOmitEmpty), (pswpin, "pswpin", kOmitEmpty),
    (pswpout, "pswpout", kOmitEmpty), (mem_psi_some60, "mem_psi_some60", kOmitEmpty),
    (mem_psi_full60, "mem_psi_full60", kOmitEmpty), (kernel_errors, "kernel_errors", kOmitEmpty),
    (dm_targets, "dm_targets", kOmitEmpty), (quota_mode, "quota_mode", kOmitEmpty),
    (qgroups, "qgroups", kOmitEmpty));

}  // namespace pelmor::telemetry
