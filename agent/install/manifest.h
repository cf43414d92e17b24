// The release manifest: what one release of one chain on one platform consists of, with each
// artifact's size and SHA-256, and the facts that pair an agent release with a VM release.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pelmor::install {

inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kSignatureName = "manifest.json.sig";

// The oldest installed release this agent's releases may upgrade from; written into every
// pelmor-chain manifest.
inline constexpr std::string_view kMinUpgradeFrom = "v3.20261117.5c45882";

struct Entry {
  std::string name{};
  std::string sha256{};  // 64 lower-case hexadecimal digits of the published bytes
  int64_t size = 0;      // the published size
  uint32_t mode = 0;     // permission bits to create the file with; 0 means 0644
};
PELMOR_JSON_FIELDS(Entry, (name, "name"), (sha256, "sha256"), (size, "size"),
                   (mode, "mode", kOmitEmpty));

struct Manifest {
  std::string chain{};
  std::string platform{};
  std::string version{};
  std::vector<Entry> artifacts{};  // sorted by name
  std::string system{};
  std::string min_pelmor{};
  std::string vm{};
  std::string inputs{};
  std::string min_upgrade_from{};
};
PELMOR_JSON_FIELDS(Manifest, (chain, "chain"), (platform, "platform", kOmitEmpty),
                   (version, "version"), (artifacts, "artifacts"), (system, "system", kOmitEmpty),
                   (min_pelmor, "min_pelmor", kOmitEmpty), (vm, "vm", kOmitEmpty),
                   (inputs, "inputs", kOmitEmpty),
                   (min_upgrade_from, "min_upgrade_from", kOmitEmpty));

// The release pipeline's writer: checks the arguments, then describes every regular file of
// `dir` (but the manifest and its signature) into `dir`/manifest.json. A refused call leaves the
// folder as it was.
struct ManifestFacts {
  std::string chain{};
  std::string platform{};
  std::string version{};
  std::string system{};
  std::string min_pelmor{};
  std::string vm{};
  std::string inputs{};
};
base::Status WriteManifest(const std::string& dir, const ManifestFacts& facts);

// A manifest already on disk, trusted because it was verified when it was fetched.
base::Result<Manifest> ReadManifest(const std::string& path);

namespace internal {
// The file's SHA-256 in lower-case hexadecimal, streamed.
base::Result<std::string> sha256File(const std::string& path);
}  // namespace internal

}  // namespace pelmor::install
