// The node-storage specification: which disks a guest node builds into its data volume and how
// its DRBD resource sits on them. The host builds and checks it; the guest checks it again and
// keeps it as /run/pelmor/node-storage.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pelmor::nodestorage {

// Where the guest keeps the specification it was last sent.
inline constexpr std::string_view kSpecPath = "/run/pelmor/node-storage.json";

// Encryption mode of a tier: "off", "auto" (LUKS2 with AES-XTS when the processor has AES) or
// "adiantum". The empty text is not a mode.
using Mode = std::string;
bool ValidMode(std::string_view mode);

// A DRBD resource name: letters, digits, "_" and "-", a letter or digit first, at most 63. The
// name is a word of drbdadm's text, a bare TOML key of the promoter's configuration (where a "."
// would open a nested table) and the resource file's name, on every machine of the flock; the
// DRBD text renderer and Validate both hold names to this one rule.
bool ValidResourceName(std::string_view name);

// The rule above as it reads in errors: "resource name \"x.y\" is not letters, ...".
std::string ResourceNameRule(std::string_view name);

// (Resource's mapping comes first: g++ 12 flags the macro's using-declaration of kOmitEmpty as
// unused in a translation unit whose first mapping does not use it.)
struct Resource {
  std::string name;
  std::string device;
  bool replicated = false;
  std::string convert;  // "" or "disable"
  int64_t max_peers = 0;
  std::string config;  // the complete DRBD resource file
  bool diskless = false;
  bool fresh_init = false;

  friend bool operator==(const Resource&, const Resource&) = default;
};
PELMOR_JSON_FIELDS(Resource, (name, "name"), (device, "device"),
                   (replicated, "replicated", base::kOmitEmpty),
                   (convert, "convert", base::kOmitEmpty),
                   (max_peers, "maxPeers", base::kOmitEmpty), (config, "config"),
                   (diskless, "diskless", base::kOmitEmpty),
                   (fresh_init, "freshInit", base::kOmitEmpty));

struct Tier {
  std::string name;
  std::string device;
  std::string vg;
  std::string lv;
  std::string meta_lv;
  Mode mode;

  // The data LV's and the metadata LV's device paths.
  std::string Mapper() const { return "/dev/mapper/" + vg + "-" + lv; }
  std::string MetaMapper() const { return "/dev/mapper/" + vg + "-" + meta_lv; }

  friend bool operator==(const Tier&, const Tier&) = default;
};
PELMOR_JSON_FIELDS(Tier, (name, "name"), (device, "device"), (vg, "vg"), (lv, "lv"),
                   (meta_lv, "metaLV"), (mode, "mode"));

struct Spec {
  // In build order; absent (written as null) is distinct from empty.
  std::optional<std::vector<Tier>> tiers;
  Resource resource;

  size_t TierCount() const { return tiers ? tiers->size() : 0; }
  friend bool operator==(const Spec&, const Spec&) = default;
};
PELMOR_JSON_FIELDS(Spec, (tiers, "tiers"), (resource, "resource"));

// The error of the first check that fails.
base::Status Validate(const Spec& spec);

// The JSON form: two-space indent, keys in order, optional fields only when set, a final line
// feed. Validates first.
base::Result<std::string> Marshal(const Spec& spec);

// Decodes the first JSON value, refusing unknown keys, then validates.
base::Result<Spec> Parse(std::string_view data);

namespace internal {

// Checks one LVM name of a tier (`label` is "vg", "lv" or "metaLV").
base::Status lvmName(std::string_view tier, std::string_view label, std::string_view value);

}  // namespace internal

}  // namespace pelmor::nodestorage
