/*
 * Keeps the pairing's mesh in a file and puts it back into the configuration later, with a convert
 * intent stored in a second file beside it. cacheMesh writes the record; cachedMesh reads it and
 * works out this node's resource, which withCachedMesh puts into a copy of the configuration and
 * restorePairedMesh into the original. The intent goes from writeConvertIntent through
 * carryConvertIntent into a storage spec, and spendConvertIntent removes it afterwards. Because
 * the intent is judged against cfg.resource, the cached mesh has to be in place before it is
 * carried.
 */
#include "agent/host/flock/mesh_cache.h"

#include <cerrno>
#include <cstdio>

#include "agent/host/flock/mesh_target.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::host {

base::Status cacheMesh(const Config& cfg, const api::MeshSpec& mesh, const base::Logf& logf) {
  base::Result<std::string> json = base::EncodeJson(mesh);
  if (!json) return base::Fail(json.error());
  if (base::Status written = atomicfile::Write(cfg.mesh_cache, *json, 0600, 0700); !written) {
    logf(
        "pair: could not persist the mesh to {} ({}) -- FAILING the pairing. The guest has the "
        "mesh applied and is serving, but the host cannot re-push it, so this node would come back "
        "un-meshed on its next guest reboot. Re-deliver the pairing once the write can succeed; it "
        "is idempotent.",
        cfg.mesh_cache, written.error());
    return base::Fail(base::Wrapf(written.error(), "persist the mesh to {}", cfg.mesh_cache));
  }
  return {};
}

std::optional<std::pair<drbd::Resource, api::MeshSpec>> cachedMesh(const Config& cfg,
                                                                   const base::Logf& logf) {
  base::Result<std::string> text = base::ReadFile(cfg.mesh_cache);
  if (!text) return std::nullopt;
  base::Result<api::MeshSpec> mesh = base::DecodeJson<api::MeshSpec>(*text);
  if (!mesh) {
    logf("mesh cache at {} is unusable ({}); bringing up on the configured PEERS mesh",
         cfg.mesh_cache, mesh.error());
    return std::nullopt;
  }
  // The file holds the mesh alone; this node's resource is derived from it on each read, so a
  // changed cfg.node is noticed here.
  auto target = meshTarget(cfg.node, *mesh);
  if (!target) {
    logf("mesh cache at {} does not name this node ({}); bringing up on the configured PEERS mesh",
         cfg.mesh_cache, target.error());
    return std::nullopt;
  }
  return std::pair{std::move(target->first), std::move(*mesh)};
}

std::string convertIntentPath(const Config& cfg) { return cfg.mesh_cache + ".convert"; }

base::Status writeConvertIntent(const Config& cfg, std::string_view word) {
  const std::string path = convertIntentPath(cfg);
  if (base::Status s = atomicfile::Write(path, std::string(word) + "\n", 0600, 0700); !s) {
    return base::Fail(base::Wrapf(s.error(), "persist the convert intent to {}", path));
  }
  return {};
}

std::string convertIntent(const Config& cfg) {
  base::Result<std::string> text = base::ReadFile(convertIntentPath(cfg));
  // An unreadable file counts the same as no intent, and nothing is logged, so callers cannot tell
  // the two apart.
  if (!text) return "";
  return std::string(base::TrimSpace(*text));
}

base::Status clearConvertIntent(const Config& cfg) {
  const std::string path = convertIntentPath(cfg);
  // ENOENT means the file is already gone, which is the state asked for, so clearing twice
  // succeeds.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Error::FromErrno(errno, "remove", path));
  }
  return {};
}

std::string intentForBringUp(const Config& cfg, const drbd::Resource& resource,
                             const base::Logf& logf) {
  std::string word = convertIntent(cfg);
  if (word.empty()) return "";
  // With one diskful peer the word is carried; from two on the data is replicated and the word is
  // dropped.
  if (resource.DiskfulPeers() < 2) return word;
  logf("storage: dropping a convert intent {} that a replicated mesh overrides", base::Quote(word));
  // A failed removal does not bring the word back: this bring-up goes on without it, and the next
  // one finds the file and decides again.
  if (base::Status cleared = clearConvertIntent(cfg); !cleared) {
    logf("storage: could not clear the convert intent: {}", cleared.error());
  }
  return "";
}

Config withCachedMesh(const Config& cfg, const base::Logf& logf) {
  Config out = cfg;
  if (auto cached = cachedMesh(cfg, logf)) {
    out.resource = std::move(cached->first);
    out.mesh = std::move(cached->second);
  }
  return out;
}

void restorePairedMesh(Config& cfg, const base::Logf& logf) {
  auto cached = cachedMesh(cfg, logf);
  if (!cached) return;
  // Logged before the moves below, which would leave the name and the peers emptied.
  logf("paired mesh restored from cache: {}, {} peers (cloud witness: {})", cached->first.name,
       cached->first.peers.size(), cached->second.witness.has_value());
  cfg.resource = std::move(cached->first);
  cfg.mesh = std::move(cached->second);
}

base::Result<bool> carryConvertIntent(const Config& cfg, nodestorage::Spec& spec,
                                      const base::Logf& logf) {
  std::string word = intentForBringUp(cfg, cfg.resource, logf);
  if (word.empty()) return false;
  // Set before the check because Validate judges the whole spec. On failure the word stays in spec
  // and the intent file stays on disk, so the caller must not go on with that spec.
  spec.resource.convert = word;
  if (base::Status valid = nodestorage::Validate(spec); !valid) {
    return base::Fail(base::Wrapf(valid.error(), "host: convert intent {}", base::Quote(word)));
  }
  logf("storage: carrying the one-shot convert intent {} into this bring-up", base::Quote(word));
  return true;
}

void spendConvertIntent(const Config& cfg, const base::Logf& logf) {
  if (base::Status cleared = clearConvertIntent(cfg); !cleared) {
    logf(
        "storage: could not clear the spent convert intent ({}); the next bring-up will carry it "
        "again, harmlessly",
        cleared.error());
  }
}

}  // namespace pelmor::host
