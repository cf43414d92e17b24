/*
 * Turns the bytes of a manifest into a checked value and a content identity. Parse decodes the
 * JSON, runs Validate on the result and hashes the raw bytes only when both succeed. Validate
 * tests the app's own fields first, then hands each container to validateContainer, which hands
 * each mount to validateMount; the first failure travels back up unchanged. The set of names seen
 * and the count of primaries span the containers, and some checks rely on earlier ones, so their
 * order matters.
 */
#include "shared/manifest/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/crypto/hex.h"
#include "base/crypto/sha256.h"
#include "base/quote.h"
#include "shared/manifest/invalid.h"

namespace pelmor::manifest {
namespace {

using base::Quote;

using internal::invalid;

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isLower(c) || isUpper(c) || isDigit(c); }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }
// [a-zA-Z0-9._-]
bool isRefChar(char c) { return isAlnum(c) || c == '.' || c == '_' || c == '-'; }

// The patterns are written as small matchers rather than regular expressions: they are plain
// grammars, and a backtracking engine on untrusted text is a stack and time hazard.

// ^[a-z0-9]([a-z0-9-]{0,30}[a-z0-9])?$
bool matchesSlug(std::string_view s) {
  // The bound is one edge character, up to 30 inner ones and one more edge character, so 32 passes
  // and 33 fails. Testing for empty first is what lets front() and back() be called below.
  if (s.empty() || s.size() > 32) return false;
  auto edge = [](char c) { return isLower(c) || isDigit(c); };
  if (!edge(s.front()) || !edge(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return edge(c) || c == '-'; });
}

// Go's path.Clean(p) == p for a path that begins with "/", with ".." refused outright.
bool isCleanAbsolute(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p.find("..") != std::string_view::npos) return false;
  // The root has to be accepted before the next test, which would refuse it for its trailing
  // slash.
  if (p == "/") return true;
  if (p.back() == '/') return false;
  size_t start = 1;
  // Walks the elements between slashes. For "/app//data" start is 1 and the element is "app";
  // start then becomes 5, find returns 5 again, and the empty element is refused.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view element = p.substr(start, end - start);
    if (element.empty() || element == ".") return false;
    start = end + 1;
  }
  return true;
}

// A container path becomes part of a "Volume=source:path" line, which quadlet splits into
// source, destination and comma-separated options and systemd later word-splits, unquotes and
// expands for specifiers. Such a path would silently turn into options or another argument.
std::string_view volumeHazard(std::string_view path) {
  // Line feed and carriage return are absent from this set; validateMount refuses them through
  // safeValue before it asks here.
  static constexpr std::string_view kHazards = ":, \t\v\f\"'\\%";
  size_t at = path.find_first_of(kHazards);
  if (at == std::string_view::npos) return {};
  return path.substr(at, 1);
}

std::string tierList() {
  std::vector<std::string> tiers(kTiers.begin(), kTiers.end());
  return base::QuoteList(tiers);
}

base::Status validateMount(const Container& c, const Mount& m) {
  if (std::find(kTiers.begin(), kTiers.end(), m.tier) == kTiers.end()) {
    return base::Fail(invalid("container {} mounts tier {}, not one of {}", Quote(c.name),
                              Quote(m.tier), tierList()));
  }
  if (!matchesSlug(m.dir)) {
    return base::Fail(
        invalid("container {} mount dir {} is not one plain name", Quote(c.name), Quote(m.dir)));
  }
  if (!isCleanAbsolute(m.path)) {
    return base::Fail(invalid("container {} mount {} is not a clean absolute path", Quote(c.name),
                              Quote(m.path)));
  }
  // isCleanAbsolute looks only at slashes and dots, so a path with a line feed in it gets past
  // that test and is caught here.
  if (auto s = internal::safeValue("mount", m.path); !s) return s;
  if (std::string_view hazard = volumeHazard(m.path); !hazard.empty()) {
    return base::Fail(invalid("container {} mount {} holds {}, which a volume line cannot carry",
                              Quote(c.name), Quote(m.path), Quote(hazard)));
  }
  return {};
}

// Checks one container and adds to state owned by Validate: names collects the names seen so far
// and primaries counts the containers marked primary. The set holds views into c.name, so the
// containers must outlive it and stay unchanged while it is in use.
base::Status validateContainer(const Container& c, std::set<std::string_view>& names,
                               int& primaries) {
  if (!matchesSlug(c.name)) {
    return base::Fail(invalid("container name {} is not a slug", Quote(c.name)));
  }
  if (!names.insert(c.name).second) {
    return base::Fail(invalid("duplicate container name {}", Quote(c.name)));
  }
  if (!internal::matchesDigestRef(c.image)) {
    return base::Fail(invalid("container {} image {} is not digest-pinned (want repo@sha256:...)",
                              Quote(c.name), Quote(c.image)));
  }
  // A dot is a legal character in a reference, so "reg/../b" satisfies matchesDigestRef and needs
  // this separate test.
  if (c.image.find("..") != std::string::npos) {
    return base::Fail(
        invalid("container {} image {} contains {}", Quote(c.name), Quote(c.image), Quote("..")));
  }
  // Fresh for each container: two containers may mount at the same path, two mounts of one
  // container may not. Comparing text is enough because validateMount has already refused other
  // spellings such as "/app/./data".
  std::set<std::string_view> paths;
  for (const Mount& m : c.mounts) {
    if (auto s = validateMount(c, m); !s) return s;
    if (!paths.insert(m.path).second) {
      return base::Fail(
          invalid("container {} mounts two directories at {}", Quote(c.name), Quote(m.path)));
    }
  }
  for (const auto& [key, value] : c.env) {
    if (!internal::matchesEnvKey(key)) {
      return base::Fail(
          invalid("container {} env key {} is not an identifier", Quote(c.name), Quote(key)));
    }
    // The key is joined into the label unquoted, which relies on matchesEnvKey having limited it
    // to letters, digits and underscores.
    if (auto s = internal::safeValue("env " + key, value); !s) return s;
  }
  if (c.primary) {
    if (c.port < 1 || c.port > 65535) {
      return base::Fail(
          invalid("primary container {} port {} out of range", Quote(c.name), c.port));
    }
    if (c.health_path.empty() || c.health_path.front() != '/' ||
        c.health_path.find("..") != std::string::npos) {
      return base::Fail(invalid("primary container {} healthPath {} must be an absolute URL path",
                                Quote(c.name), Quote(c.health_path)));
    }
    if (auto s = internal::safeValue("healthPath", c.health_path); !s) return s;
    ++primaries;
  }
  return {};
}

}  // namespace

bool Container::UsesTier(std::string_view tier) const {
  return std::any_of(mounts.begin(), mounts.end(), [&](const Mount& m) { return m.tier == tier; });
}

bool Manifest::UsesTier(std::string_view tier) const {
  return std::any_of(containers.begin(), containers.end(),
                     [&](const Container& c) { return c.UsesTier(tier); });
}

// The fallback is a static object so that the returned reference stays valid after the call.
// Otherwise the reference points into containers and lasts only until that vector is changed.
const Container& Manifest::Primary() const {
  static const Container kNone;
  for (const Container& c : containers) {
    if (c.primary) return c;
  }
  return kNone;
}

base::Status Manifest::Validate() const {
  const std::string app = Quote(name);
  if (!matchesSlug(name)) return base::Fail(invalid("app name {} is not a slug", app));
  if (auto s = internal::safeValue("version", version); !s) return s;
  if (!network.empty() && network != "host" && network != "private") {
    return base::Fail(invalid("app {} network {} is not one of {}, {} (or absent, meaning private)",
                              app, Quote(network), Quote("host"), Quote("private")));
  }
  std::set<std::int64_t> seen;
  for (std::int64_t port : ports) {
    if (port < 1 || port > 65535) {
      return base::Fail(invalid("app {} publishes port {}, out of range", app, port));
    }
    if (!seen.insert(port).second) {
      return base::Fail(invalid("app {} publishes port {} twice", app, port));
    }
  }
  if (!ports.empty() && network == "host") {
    return base::Fail(
        invalid("app {} asks for host networking and publishes ports; a host-networked pod already "
                "holds the guest's ports",
                app));
  }
  if (containers.empty()) return base::Fail(invalid("app {} declares no containers", app));
  if (min_memory_mb < 0) return base::Fail(invalid("app {} has a negative minMemoryMB", app));
  if (size < 0 || installed_size < 0) {
    return base::Fail(invalid("app {} has a negative size", app));
  }
  // Negatives are gone by now, so this refuses exactly the case of one zero and one positive size,
  // such as 0 and 100.
  if ((size == 0) != (installed_size == 0)) {
    return base::Fail(
        invalid("app {} declares size and installedSize together or not at all", app));
  }
  if (installed_size < size) {
    return base::Fail(
        invalid("app {} is smaller installed ({}) than downloaded ({}); the two are swapped", app,
                installed_size, size));
  }
  std::set<std::string_view> names;
  int primaries = 0;
  for (const Container& c : containers) {
    if (auto s = validateContainer(c, names, primaries); !s) return s;
  }
  if (primaries != 1) {
    return base::Fail(
        invalid("app {} must mark exactly one primary container, found {}", app, primaries));
  }
  return {};
}

base::Result<Parsed> Parse(std::string_view bytes) {
  auto decoded = base::DecodeFirstJson<Manifest>(bytes, base::DecodeMode::kStrict);
  if (!decoded) {
    // Both errors are wrapped: kErrInvalid marks the failure as one of content, and the decoder's
    // own error is kept beside it.
    return base::Fail(
        base::Error::Wrapping(fmt::format("{}: {}", kErrInvalid.text, decoded.error().message()),
                              {kErrInvalid, decoded.error()}));
  }
  if (auto s = decoded->Validate(); !s) return base::Fail(s.error());
  // The identity is taken from bytes, not from the decoded value, so two manifests that differ
  // only in spacing have different identities.
  return Parsed{std::move(*decoded), internal::identityOf(bytes)};
}

bool ValidName(std::string_view name) { return matchesSlug(name); }

namespace internal {

Identity identityOf(std::string_view bytes) {
  return "sha256:" + crypto::HexEncode(crypto::Sha256(bytes));
}

base::Status safeValue(std::string_view label, std::string_view value) {
  // The explicit length 3 keeps the NUL in the searched set; built from the literal alone, the
  // view would end before it.
  if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return base::Fail(invalid("{} contains a line break or NUL", label));
  }
  return {};
}

// ^[A-Za-z_][A-Za-z0-9_]*$
bool matchesEnvKey(std::string_view key) {
  if (key.empty() || isDigit(key.front())) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return isAlnum(c) || c == '_'; });
}

// ^[a-zA-Z0-9][a-zA-Z0-9._-]*(:[0-9]{1,5})?(/[a-zA-Z0-9._-]+)*@sha256:[a-f0-9]{64}$
bool matchesDigestRef(std::string_view image) {
  static constexpr std::string_view kDigest = "@sha256:";
  // At least 72 characters: 8 for the marker and 64 for the digits. On shorter input the unsigned
  // subtractions below could wrap.
  if (image.size() < kDigest.size() + 64) return false;
  std::string_view hex = image.substr(image.size() - 64);
  if (!std::all_of(hex.begin(), hex.end(), isLowerHex)) return false;
  std::string_view rest = image.substr(0, image.size() - 64);
  // With 65 digits the last 64 are cut off as hex and the extra one stays at the end of rest, so
  // rest no longer ends with the marker and the reference is refused.
  if (!rest.ends_with(kDigest)) return false;
  rest.remove_suffix(kDigest.size());

  // The registry host (or first path component): no colon or slash can occur inside it.
  size_t i = 0;
  if (rest.empty() || !isAlnum(rest[0])) return false;
  while (i < rest.size() && isRefChar(rest[i])) ++i;
  if (i < rest.size() && rest[i] == ':') {
    size_t digits = 0;
    // Counts digits without reading their value: "localhost:123456" has six and fails, while one
    // to five digits pass.
    for (++i; i < rest.size() && isDigit(rest[i]); ++i) ++digits;
    if (digits < 1 || digits > 5) return false;
  }
  // Further path components, each non-empty.
  while (i < rest.size()) {
    // A colon is accepted only after the first component, so in "a/b:1" the scan stops at the
    // colon and fails here. That is how a tag after a path is refused.
    if (rest[i] != '/') return false;
    size_t start = ++i;
    while (i < rest.size() && isRefChar(rest[i])) ++i;
    if (i == start) return false;
  }
  return true;
}

}  // namespace internal

}  // namespace pelmor::manifest
