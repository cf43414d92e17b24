/*
 * Gives a node a lasting identity: values recorded in the state folder are read back, missing ones
 * are minted and written there, and the result fills gaps in the configuration. One table drives
 * both reading and minting. The first read takes no lock, so a start with a complete identity
 * stays cheap; otherwise a file lock is taken and the files are read again before anything is
 * generated.
 */
#include "agent/host/core/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto/hex.h"
#include "base/crypto/random.h"
#include "base/crypto/uuid.h"
#include "base/file_lock.h"
#include "base/mkdir_all.h"
#include "base/strings.h"
#include "shared/atomicfile/atomicfile.h"
#include "shared/flockname/flockname.h"

namespace pelmor::host {

namespace {

constexpr mode_t kStateFolderMode = 0700;
// Held while minting, so that two first starts (two processes, or two tasks) mint one identity.
constexpr std::string_view kLockName = ".identity.lock";

// One recorded value: its file name, the Identity member it fills, how to mint it and the file's
// mode.
struct IdentityFile {
  std::string_view name;
  std::string Identity::*value;
  base::Result<std::string> (*generate)();
  mode_t mode;
};

// A new row is read and minted without further code, but applyIdentity must also copy its value,
// and LogMinted would give it the message of its last branch.
const IdentityFile kIdentityFiles[] = {
    {"node-id", &Identity::node_id, &internal::newNodeID, 0600},
    {"flock-id", &Identity::flock_id, &internal::newFlockID, 0600},
    {"flock-name", &Identity::flock_name, &flockname::Generate, 0644},
};

void LogMinted(const base::Logf& log, std::string_view file, const std::string& value,
               const std::string& path) {
  if (file == "node-id") {
    log("identity: this machine is {} (recorded at {} -- keep this file; the replicated disk is "
        "keyed to it)",
        value, path);
  } else if (file == "flock-id") {
    // Unlike the other two messages, this one gives the path and not the value.
    log("identity: this home's id is recorded at {} -- keep this file to keep your address", path);
  } else {
    log("identity: this install is called {} -- that is the name it answers to on your network "
        "({})",
        value, path);
  }
}

}  // namespace

namespace internal {

Identity recordedIdentity(const DataFolder& paths, const std::string& folder) {
  Identity identity;
  for (const IdentityFile& file : kIdentityFiles) {
    // Trimming removes the newline that mintIdentity writes. A file with nothing but whitespace
    // counts as not recorded and is minted anew.
    identity.*file.value =
        std::string(base::TrimSpace(readFileOrNil(paths.Join({folder, file.name}))));
  }
  return identity;
}

Config applyIdentity(Config config, const Identity& identity) {
  // Values already configured win over recorded ones, except that the node name "guest" counts as
  // unset.
  if ((config.node.empty() || config.node == "guest") && !identity.node_id.empty()) {
    config.node = identity.node_id;
  }
  if (config.flock_id.empty()) config.flock_id = identity.flock_id;
  if (config.flock_name.empty()) config.flock_name = identity.flock_name;
  return config;
}

base::Result<std::string> newNodeID() {
  // Three bytes become six hex digits after the prefix.
  base::Result<std::string> bytes = crypto::RandomBytes(3);
  if (!bytes) return base::Fail(bytes.error());
  return "pelmor-node-" + crypto::HexEncode(*bytes);
}

base::Result<std::string> newFlockID() {
  base::Result<crypto::Uuid> id = crypto::NewUuidV4();
  if (!id) return base::Fail(id.error());
  return id->String();
}

}  // namespace internal

base::Result<Config> mintIdentity(const Config& config, const Environment& env,
                                  const base::Logf& log) {
  // With NODE set or no assignment cache, the configuration goes back unchanged and no file is
  // read or written.
  if (!env.Get("NODE").empty() || config.assignment_cache.empty()) return config;
  const DataFolder& paths = config.data_folder;
  const std::string folder = config.StateDir();

  Identity identity = internal::recordedIdentity(paths, folder);
  bool complete = true;
  for (const IdentityFile& file : kIdentityFiles)
    complete = complete && !(identity.*file.value).empty();
  if (complete) return internal::applyIdentity(config, identity);

  // Read again under the lock: another start may have minted since.
  if (base::Status made = base::MkdirAll(folder, kStateFolderMode); !made) {
    return base::Fail(base::Wrapf(made.error(), "recording this node's identity"));
  }
  // The descriptor lives until the function returns, so the lock covers the second read and all
  // the writes.
  base::Result<base::UniqueFd> lock =
      base::LockExclusive(paths.Join({folder, kLockName}), base::LockTarget::kFile);
  if (!lock) return base::Fail(base::Wrapf(lock.error(), "recording this node's identity"));
  identity = internal::recordedIdentity(paths, folder);

  for (const IdentityFile& file : kIdentityFiles) {
    std::string& value = identity.*file.value;
    // A value already recorded is never replaced: if just the flock-name file is missing, the two
    // ids stay as they are.
    if (!value.empty()) continue;
    base::Result<std::string> minted = file.generate();
    if (!minted)
      return base::Fail(base::Wrapf(minted.error(), "minting this node's {}", file.name));
    const std::string path = paths.Join({folder, file.name});
    // Recorded before it is logged or used, so a failed write never leaves the node running under
    // an identity that the next start would not find. Files written earlier in the loop stay, and
    // a later start mints only the rest.
    if (base::Status written = atomicfile::Write(path, *minted + "\n", file.mode, kStateFolderMode);
        !written) {
      return base::Fail(base::Wrapf(written.error(), "recording this node's {}", file.name));
    }
    value = *minted;
    LogMinted(log, file.name, value, path);
  }
  return internal::applyIdentity(config, identity);
}

}  // namespace pelmor::host
