/*
 * Checks a node-storage specification and turns it into JSON and back. Marshal validates before it
 * encodes and Parse validates after it decodes, so neither hands out a spec that Validate refuses.
 * Validate returns the first failure, and its order matters because later checks rely on earlier
 * ones: first the resource's own fields, then an early exit for a diskless node, then the tiers,
 * and last the rules that depend on whether the resource is replicated.
 */
#include "shared/nodestorage/spec.h"

#include <fmt/format.h>

#include <set>

#include "base/quote.h"
#include "base/strings.h"

namespace pelmor::nodestorage {

namespace {

using base::Errorf;
using base::Quote;

// Validate finds the tier that a node without DRBD mounts by this exact name.
constexpr std::string_view kDataTier = "data";

bool IsWordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Wants the prefix and then nothing but decimal digits, at least one: "/dev/drbd0" passes, while
// "/dev/drbd" and "/dev/drbd0/../sda" do not.
bool IsDrbdDevice(std::string_view device) {
  constexpr std::string_view kPrefix = "/dev/drbd";
  if (!device.starts_with(kPrefix) || device.size() == kPrefix.size()) return false;
  for (char c : device.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A device path under /dev/ of plain characters, without empty, "." or ".." elements.
bool IsCleanDevicePath(std::string_view path) {
  if (!path.starts_with("/dev/")) return false;
  for (char c : path) {
    if (!IsWordChar(c) && c != '/' && c != '-' && c != '.' && c != ':' && c != '+') return false;
  }
  // Dots and slashes pass the character test, so a climbing path is caught only here:
  // "/dev/../etc/passwd" without its first five characters starts with the element "..".
  for (const std::string& element : base::Split(path.substr(5), "/")) {
    if (element.empty() || element == "." || element == "..") return false;
  }
  return true;
}

// The characters LVM accepts in a name (the hyphen is refused before this is asked).
bool IsLvmChars(std::string_view name) {
  // Both dot names consist of accepted characters, so the loop below would let them through.
  if (name == "." || name == ".." || name.size() > 64) return false;
  for (char c : name) {
    if (!IsWordChar(c) && c != '.' && c != '+') return false;
  }
  return true;
}

// Checks one tier, with `seen` carrying the names of the tiers before it. The name comes first
// because the later messages identify the tier by it.
base::Status ValidateTier(const Tier& tier, std::set<std::string>& seen) {
  if (tier.name.empty()) return base::Fail(Errorf("node storage: a tier has no name"));
  // A single insert both records the name and, through `second`, tells whether an earlier tier had
  // it.
  if (!seen.insert(tier.name).second) {
    return base::Fail(Errorf("node storage: two tiers are both called {}", Quote(tier.name)));
  }
  // IsCleanDevicePath repeats this prefix test; asking it here first gives "vdb" a different
  // message from "/dev/vd b".
  if (!tier.device.starts_with("/dev/")) {
    return base::Fail(
        Errorf("node storage: tier {}: {} is not a device path", tier.name, Quote(tier.device)));
  }
  if (!IsCleanDevicePath(tier.device)) {
    return base::Fail(Errorf("node storage: tier {}: {} is not a plain device path under /dev/",
                             tier.name, Quote(tier.device)));
  }
  if (auto s = internal::lvmName(tier.name, "vg", tier.vg); !s) return s;
  if (auto s = internal::lvmName(tier.name, "lv", tier.lv); !s) return s;
  if (auto s = internal::lvmName(tier.name, "metaLV", tier.meta_lv); !s) return s;
  // Both LVs are in the same vg, so equal names would make Mapper() and MetaMapper() one path.
  if (tier.meta_lv == tier.lv) {
    return base::Fail(Errorf("node storage: tier {}: the data and metadata LVs are both called {}",
                             tier.name, Quote(tier.lv)));
  }
  if (!ValidMode(tier.mode)) {
    return base::Fail(
        Errorf("node storage: tier {}: {} is not an encryption mode", tier.name, Quote(tier.mode)));
  }
  return {};
}

}  // namespace

bool ValidResourceName(std::string_view name) {
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  // The empty test has to stand before front(), which is undefined on an empty view.
  if (name.empty() || name.size() > 63 || !alnum(name.front())) return false;
  for (char c : name) {
    if (!alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

std::string ResourceNameRule(std::string_view name) {
  return fmt::format("resource name {} is not letters, digits, \"_\" and \"-\" (at most 63)",
                     Quote(name));
}

bool ValidMode(std::string_view mode) {
  return mode == "off" || mode == "auto" || mode == "adiantum";
}

namespace internal {

base::Status lvmName(std::string_view tier, std::string_view label, std::string_view value) {
  if (value.empty()) {
    return base::Fail(Errorf("node storage: tier {} has no {} name", tier, label));
  }
  // Device-mapper doubles a hyphen inside a name: vg "a-b" with lv "c" appears as
  // /dev/mapper/a--b-c, while Mapper() joins the parts unchanged into /dev/mapper/a-b-c. This test
  // precedes IsLvmChars so that the message can give that reason.
  if (value.find_first_of("-/") != std::string_view::npos) {
    return base::Fail(
        Errorf("node storage: tier {}: {} name {} contains - or /, which device-mapper escapes -- "
               "{} would not name the device it built",
               tier, label, Quote(value), "/dev/mapper/<vg>-<lv>"));
  }
  if (!IsLvmChars(value)) {
    return base::Fail(Errorf("node storage: tier {}: {} name {} holds characters LVM does not take",
                             tier, label, Quote(value)));
  }
  return {};
}

}  // namespace internal

base::Status Validate(const Spec& spec) {
  const Resource& r = spec.resource;
  if (r.name.empty()) return base::Fail(Errorf("node storage: the spec names no resource"));
  if (!ValidResourceName(r.name)) {
    return base::Fail(Errorf("node storage: {}", ResourceNameRule(r.name)));
  }
  if (r.replicated && r.config.empty()) {
    return base::Fail(Errorf("node storage: resource {} carries no .res config", r.name));
  }
  if (!r.device.starts_with("/dev/")) {
    return base::Fail(
        Errorf("node storage: resource {}: {} is not a device path", r.name, Quote(r.device)));
  }
  if (r.replicated && !IsDrbdDevice(r.device)) {
    return base::Fail(Errorf("node storage: resource {}: {} is not a DRBD device (/dev/drbdN)",
                             r.name, Quote(r.device)));
  }
  // A diskless node is settled entirely within this branch, so its max_peers and convert are not
  // examined.
  if (r.diskless) {
    if (!r.replicated) {
      return base::Fail(
          Errorf("node storage: a diskless node in a home that runs no DRBD has nothing to do"));
    }
    if (spec.TierCount() != 0) {
      return base::Fail(
          Errorf("node storage: a diskless node carries {} tier(s); a witness builds "
                 "none",
                 spec.TierCount()));
    }
    if (r.fresh_init) {
      return base::Fail(
          Errorf("node storage: a diskless witness cannot seed a flock (FreshInit on {})", r.name));
    }
    return {};
  }
  // TierCount() is 0 for an absent list too, so past this check `spec.tiers` holds a value and the
  // loops below may dereference it.
  if (spec.TierCount() == 0) {
    return base::Fail(
        Errorf("node storage: a diskful node with no tiers has nothing for {} to attach", r.name));
  }
  // Applies to a node without replication as well.
  if (r.max_peers < 1) {
    return base::Fail(
        Errorf("node storage: resource {}: maxPeers {} -- metadata needs at least "
               "one peer slot, and the number is baked in at create-md",
               r.name, r.max_peers));
  }
  std::set<std::string> seen;
  for (const Tier& tier : *spec.tiers) {
    if (auto s = ValidateTier(tier, seen); !s) return s;
  }
  if (!r.replicated) {
    const Tier* data = nullptr;
    for (const Tier& tier : *spec.tiers) {
      // ValidateTier has already refused duplicate names, so the first match is the only one.
      if (tier.name == kDataTier) {
        data = &tier;
        break;
      }
    }
    if (data == nullptr) {
      return base::Fail(
          Errorf("node storage: a node that runs no DRBD mounts its {} tier "
                 "directly, and this spec has none",
                 kDataTier));
    }
    // The texts must match exactly: vg "pelmorvol" and lv "data" require
    // "/dev/mapper/pelmorvol-data", and another path to the same volume is refused.
    if (r.device != data->Mapper()) {
      return base::Fail(
          Errorf("node storage: resource {} is not replicated, so its device must be "
                 "the {} LV {}, not {}",
                 r.name, kDataTier, data->Mapper(), r.device));
    }
  }
  if (!r.convert.empty()) {
    if (r.convert != "disable") {
      return base::Fail(Errorf("node storage: resource {}: {} is not a convert intent", r.name,
                               Quote(r.convert)));
    }
    if (r.replicated) {
      return base::Fail(Errorf("node storage: resource {} carries convert={} while replicated",
                               r.name, "disable"));
    }
  }
  return {};
}

base::Result<std::string> Marshal(const Spec& spec) {
  if (auto s = Validate(spec); !s) return base::Fail(s.error());
  base::Result<std::string> text = base::EncodeJsonIndent(spec);
  if (!text) return base::Fail(base::Wrapf(text.error(), "node storage"));
  *text += '\n';
  return text;
}

base::Result<Spec> Parse(std::string_view data) {
  base::Result<Spec> spec = base::DecodeFirstJson<Spec>(data, base::DecodeMode::kStrict);
  if (!spec) return base::Fail(base::Wrapf(spec.error(), "node storage"));
  // Validate's messages already begin with "node storage", so they are passed on without the
  // prefix that decoding errors get.
  if (auto s = Validate(*spec); !s) return base::Fail(s.error());
  return spec;
}

}  // namespace pelmor::nodestorage
