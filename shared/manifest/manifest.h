// The app manifest: the JSON document that describes one release of one household app. Every
// program that reads a manifest parses it here, so this is the one definition of the format.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pelmor::manifest {

// Wrapped by every parse and validation failure, so that a bad manifest can be told from a
// transport failure.
inline constexpr base::Sentinel kErrInvalid{"manifest: invalid"};
// The catalog client's refusal when it has nothing to check signatures with.
inline constexpr base::Sentinel kErrNoVerifier{
    "manifest: no release keyring \u2014 every app manifest refused"};

// The storage tiers of the guest's data volume, in the order error texts print them.
inline constexpr std::array<std::string_view, 4> kTiers = {"data", "files", "cache", "unversioned"};

// A directory of the app's area in one tier, mounted into a container.
struct Mount {
  std::string tier;
  std::string dir;   // a slug: the subdirectory of the app's area in the tier
  std::string path;  // the clean absolute path inside the container
};
PELMOR_JSON_FIELDS(Mount, (tier, "tier"), (dir, "dir"), (path, "path"));

struct Container {
  std::string name;
  std::string image;  // repository@sha256:<64 hex digits>
  std::vector<Mount> mounts;
  std::map<std::string, std::string> env;
  bool primary = false;
  // The app's port and health path; read only on the primary container.
  std::int64_t port = 0;
  std::string health_path;

  // Whether any mount has exactly this tier.
  bool UsesTier(std::string_view tier) const;
};
PELMOR_JSON_FIELDS(Container, (name, "name"), (image, "image"),
                   (mounts, "mounts", base::kOmitEmpty), (env, "env", base::kOmitEmpty),
                   (primary, "primary", base::kOmitEmpty), (port, "port", base::kOmitEmpty),
                   (health_path, "healthPath", base::kOmitEmpty));

struct Manifest {
  std::string name;  // a slug; the app's name in units, areas and routes
  std::string version;
  std::vector<Container> containers;
  std::int64_t size = 0;            // download size of the images, bytes
  std::int64_t installed_size = 0;  // bytes once installed
  std::int64_t min_memory_mb = 0;   // MiB the app needs; 0 when not stated
  std::string network;              // "host", "private", or empty (private)
  std::vector<std::int64_t> ports;  // published by the app's pod on the guest

  // The first failing check, wrapping kErrInvalid; success for a good manifest.
  base::Status Validate() const;
  bool UsesTier(std::string_view tier) const;
  // The first container marked primary, or an empty container when none is.
  const Container& Primary() const;
  bool HostNetwork() const { return network == "host"; }
};
PELMOR_JSON_FIELDS(Manifest, (name, "name"), (version, "version"), (containers, "containers"),
                   (size, "size", base::kOmitEmpty),
                   (installed_size, "installedSize", base::kOmitEmpty),
                   (min_memory_mb, "minMemoryMB", base::kOmitEmpty),
                   (network, "network", base::kOmitEmpty), (ports, "ports", base::kOmitEmpty));

// "sha256:" and the lower-case hex SHA-256 of a manifest's exact bytes.
using Identity = std::string;

struct Parsed {
  Manifest manifest;
  Identity identity;
};

// Decodes the first JSON value of `bytes` strictly (unknown keys refused at every level) and
// validates it; the identity covers every byte given, including any that follow that value.
base::Result<Parsed> Parse(std::string_view bytes);

// Whether `name` is a slug: 1 to 32 lower-case letters, digits and hyphens, no hyphen first or
// last. App names given in directives are tested with it.
bool ValidName(std::string_view name);

namespace internal {

Identity identityOf(std::string_view bytes);
// Refuses a value with a line feed, a carriage return or a NUL: "<label> contains a line break
// or NUL".
base::Status safeValue(std::string_view label, std::string_view value);
bool matchesEnvKey(std::string_view key);
bool matchesDigestRef(std::string_view image);

}  // namespace internal

}  // namespace pelmor::manifest
