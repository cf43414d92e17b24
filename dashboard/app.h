// The server record: made once at start and shared by every request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/task_group.h"
#include "base/time.h"
#include "dashboard/install_record.h"
#include "dashboard/pull_progress.h"
#include "dashboard/restore_record.h"
#include "dashboard/watched_files.h"
#include "shared/routes/hostname.h"

namespace pelmor::base {
class CommandRunner;
}

namespace pelmor::dashboard {

class AdminPort;
class PageSet;
struct DeviceRows;

// The Mealie sign-in bridge's settings; Mealie's published defaults for its first account.
struct MealieSettings {
  std::string own_user = "pelmor-admin";
  std::string default_password = "KettleDrum";
  std::string default_email = "changeme@example.com";
  std::string container = "pelmor-mealie-app";
  base::Duration budget = std::chrono::seconds(60);
  base::Duration request_timeout = std::chrono::seconds(10);
};

// A browser's request to be let in, waiting for a trusted device to approve its code.
struct JoinRequest {
  std::string code;    // six digits, leading zeros kept
  std::string secret;  // the hash of the join secret only the asking browser holds
  std::string agent;
  std::string address;  // the asking device's address, as the reverse proxy names it
  base::Time asked = base::kZeroTime;
  std::string token;  // empty until approved; then the new device's session token
};

// A hop code's session: handed over unchanged when the code is redeemed.
struct Hop {
  std::string token;
  base::Time at = base::kZeroTime;
};

// The last name claim sent from this dashboard, while it matters.
struct NeskAsk {
  std::string email;
  bool failed = false;
  std::string detail;  // the host's answer or the error
};

// The last resolution recheck sent from this dashboard.
struct NeskRecheck {
  base::Time at = base::kZeroTime;
  bool failed = false;
  std::string detail;
};

// A "back up now" the host accepted, whose end the household has not been told yet.
struct BackupNowOp {
  base::Time asked = base::kZeroTime;   // by the dashboard's clock
  base::Time before = base::kZeroTime;  // the record's ended.started when it was asked
};

struct App {
  std::string routes_path;
  std::string handoff_path;
  std::string state_path;
  std::string token_path;
  // The household's zone file, read again after each change (tests point it elsewhere).
  std::string zone_path = "/etc/localtime";
  // The files the pages show, held between their changes; read through it, a changed file shows
  // on the next page.
  mutable WatchedFiles files;
  // The device list's rows as last worked out, with the registry and zone they came from: the
  // same registry in the same zone gives the same rows. Guarded by device_rows_mu.
  mutable std::mutex device_rows_mu;
  mutable std::shared_ptr<const DeviceRows> device_rows;
  std::function<base::Time()> now;
  base::Logf log;   // "dashboard: " is part of each line
  std::string csp;  // ContentSecurityPolicy(), computed at start
  const PageSet* pages = nullptr;
  // Every act reaches the host through this one port.
  AdminPort* port = nullptr;
  // How long a handler waits for the guest's records to show an act that was done.
  base::Duration view_wait = std::chrono::seconds(15);

  // The name-service view, read afresh for each use.
  std::string nesk_path = "/run/pelmor/dashboard/nesk.json";
  // The maker's page on reaching the home from outside; the link is left out while empty.
  std::string remote_docs;
  // The maker's name-service domain.
  std::string domain;
  // The key only the reverse proxy can read, which its gate questions carry; empty refuses all.
  std::string gate_key;
  // The appliance's own .local name.
  std::string local_name = routes::kApplianceLocalName;
  // The backup record, and the recovery key with the marker that the household saved it.
  std::string backup_path = "/run/pelmor/dashboard/backup.json";
  std::string backup_key_path = "/var/lib/pelmor/.backup-key";
  std::string backup_key_saved_path = "/var/lib/pelmor/.backup-key-saved";
  // The snapshot ring's folder, whose "uninstall" points are the kept copies of uninstalled apps.
  std::string snapshots_path = "/var/lib/pelmor/data/.snapshots/";
  // The household's alerts as the guest agent copies them, and the stamp of the host's last word.
  std::string alerts_path = "/run/pelmor/alerts/alerts.json";
  std::string host_contact_path = "/run/pelmor/.host-contact";
  // The broker's account for the household's devices, as the guest agent shares it; read at each
  // view of the broker's page.
  std::string broker_path = "/run/pelmor/dashboard/broker.json";
  MealieSettings mealie;
  // Runs a command in place of `podman exec` into the Mealie container when set (tests).
  base::CommandRunner* mealie_exec = nullptr;
  // After Home Assistant's install, how often and how long its first user waits for it to run.
  base::Duration hass_retry = std::chrono::seconds(5);
  base::Duration hass_claim_for = std::chrono::minutes(10);
  // Where the dashboard records that Home Assistant has its first user, for the reverse proxy,
  // which keeps Home Assistant's onboarding closed until then; empty: nothing is recorded.
  std::string hass_owner_path;
  // How often the installed apps are looked at for a Home Assistant without its first user.
  base::Duration hass_watch_every = std::chrono::seconds(2);
  // Held across one whole claim, so that the install's and the watch's never make two users.
  std::mutex hass_claim_mu;

  // Guards the join requests, the hop codes and every read-modify-write of the device registry.
  std::mutex mu;
  std::map<std::string, JoinRequest> pending;
  std::map<std::string, Hop> hops;
  std::string backup_asked;  // why the last backup request failed; empty after one that did not
  std::optional<BackupNowOp> backup_now;
  std::optional<NeskAsk> nesk_asked;
  std::optional<NeskRecheck> nesk_recheck;
  // Why the broker's account could not be read last time; empty once it reads.
  std::string broker_unread;
  // Held across one whole Mealie sign-in.
  std::mutex mealie_mu;

  // The catalog as the guest agent last wrote it.
  std::string catalog_path = "/run/pelmor/dashboard/catalog.json";
  // Where an app's download progress is read.
  PullPaths pulls;
  // The installs in flight or just ended, by app name; guarded by mu.
  std::map<std::string, Install> installs;
  // The undos and restores in flight or just ended, by app name; guarded by mu.
  std::map<std::string, RestoreOp> restores;

  // The acts that outlive their request (installs); last, so they are joined first.
  base::TaskGroup tasks;
};

}  // namespace pelmor::dashboard
