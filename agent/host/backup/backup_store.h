// The backup store: a folder of the PC served to the guest's backup tool as a restic repository
// over restic's REST protocol. It moves the tool's encrypted objects and nothing else; the
// repository's key never reaches the host.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/host/backup/backup_store_files.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/log.h"

namespace pelmor::host {

inline constexpr int kBackupStorePort = 7791;
// The user of the store's Basic credentials; the password is the secret minted at each start.
inline constexpr std::string_view kBackupStoreUser = "pelmor";

// The five object types of a repository, in the order restic's layout names them.
inline constexpr std::string_view kBackupObjectTypes[] = {"data", "keys", "locks", "snapshots",
                                                          "index"};

// An object name: exactly 64 lower-case hexadecimal digits.
bool IsBackupObjectName(std::string_view name);

// Made once and never changed: each request asks the getters again, so a new backup folder, or
// the backup turned off, takes effect at the next request.
struct BackupStore {
  // The live backup folder; empty when the backup is turned off.
  std::function<std::string()> folder;
  // The folder the household proposes, served read-only under "/candidate/"; empty when none.
  std::function<std::string()> candidate;
  // The only peer address served: the guest's end of the private link.
  std::string client;
  // The password the guest must send as user "pelmor". App containers leave the guest with its
  // address, so the address alone would let any app delete the household's backups.
  std::string secret;
  // Run on every directory the store makes and every new file before it is put in place.
  BackupStoreOwn own;

  http::Response ServeHTTP(http::Request& request) const;
};

// The plain-text note the store leaves in a new repository for whoever finds the folder.
std::string_view BackupStoreReadme();

// A fresh store secret: 32 random bytes as lower-case hexadecimal, safe in a URL's user part.
base::Result<std::string> MintBackupStoreSecret();

// The repository location the guest is handed: "http://pelmor:SECRET@HOST:7791/", with
// "candidate/" after it for the folder under examination. It carries the secret: it goes to the
// guest in a file, never into a log, a report or an error.
std::string BackupStoreURL(std::string_view host_address, std::string_view secret, bool candidate);

// Serves the store on the host's private-link address, port 7791, to the guest's address alone,
// until `ctx` ends. Nothing is served when either address is empty. While the address cannot be
// bound (the private link not up yet) it tries again every 5 s.
void ServeBackupStore(const base::Context& ctx, std::function<std::string()> folder,
                      std::function<std::string()> candidate, std::string host_address,
                      std::string guest_address, std::string secret, const base::Logf& log);

}  // namespace pelmor::host
