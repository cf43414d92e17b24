/*
 * Builds the manifest that describes a staged release folder, and reads one back. WriteManifest
 * checks the caller's facts first, then lists the folder, hashes each plain file and writes the
 * result into that folder as JSON. The artifacts therefore have to be complete before the call,
 * since a later change to one no longer matches its recorded size and digest.
 */
#include "agent/install/manifest.h"

#include <algorithm>
#include <filesystem>

#include "agent/install/names.h"
#include "base/crypto/hex.h"
#include "base/crypto/sha256.h"
#include "base/input_file.h"
#include "base/quote.h"
#include "base/read_file.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::install {
namespace {

// True for empty text as well, so the caller checks the length of 64 itself.
bool isLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string baseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// The arguments' checks, in the order the errors are reported.
base::Status checkFacts(const ManifestFacts& f) {
  if (!validSegment(f.chain))
    return base::Fail(base::Errorf("install: bad chain name {}", base::Quote(f.chain)));
  if (!validSegment(f.platform)) {
    return base::Fail(base::Errorf("install: bad platform name {}", base::Quote(f.platform)));
  }
  // A release needs a version of its own: a name that isChannelPointer accepts is refused even
  // though it is a valid path segment.
  if (!validSegment(f.version) || isChannelPointer(f.version)) {
    return base::Fail(base::Errorf("install: bad release version {}", base::Quote(f.version)));
  }
  // Facts tied to one chain are refused on another instead of being dropped, so a mistaken call
  // fails before anything is written.
  if ((!f.system.empty() || !f.min_pelmor.empty()) && f.chain != "vm") {
    return base::Fail(
        base::Errorf("install: system/min_pelmor are vm-chain facts, not {}'s", f.chain));
  }
  if (!f.system.empty() && !f.system.starts_with("/nix/store/")) {
    return base::Fail(
        base::Errorf("install: system {} is not a /nix/store path", base::Quote(f.system)));
  }
  if (!f.vm.empty()) {
    if (f.chain != "pelmor") {
      return base::Fail(
          base::Errorf("install: vm names the pelmor chain's pair, not {}'s", f.chain));
    }
    if (!validSegment(f.vm) || isChannelPointer(f.vm)) {
      return base::Fail(base::Errorf("install: bad vm release {}", base::Quote(f.vm)));
    }
  }
  if (!f.inputs.empty()) {
    if (f.chain != "vm") {
      return base::Fail(base::Errorf("install: inputs is a vm-chain fact, not {}'s", f.chain));
    }
    // Upper-case hex is refused too, the same spelling rule that sha256File's output follows.
    if (f.inputs.size() != 64 || !isLowerHex(f.inputs)) {
      return base::Fail(
          base::Errorf("install: inputs {} is not a sha256 hex", base::Quote(f.inputs)));
    }
  }
  if (!f.min_pelmor.empty() && !validSegment(f.min_pelmor)) {
    return base::Fail(base::Errorf("install: bad min_pelmor {}", base::Quote(f.min_pelmor)));
  }
  return {};
}

}  // namespace

namespace internal {

// Reads through a 1 MiB buffer, so memory stays flat whatever the file's size. The digest comes
// back as hex, and errors name the file without its folder.
base::Result<std::string> sha256File(const std::string& path) {
  base::Result<base::InputFile> file = base::InputFile::Open(path);
  if (!file) return base::Fail(base::Wrapf(file.error(), "install: open {}", baseName(path)));
  crypto::Sha256Hasher hasher;
  std::string buffer(1 << 20, '\0');
  while (true) {
    base::Result<size_t> n = file->Read(buffer.data(), buffer.size());
    if (!n) return base::Fail(base::Wrapf(n.error(), "install: hash {}", baseName(path)));
    if (*n == 0) break;
    hasher.Update(std::string_view(buffer.data(), *n));
  }
  return crypto::HexEncode(hasher.Finish());
}

}  // namespace internal

base::Status WriteManifest(const std::string& dir, const ManifestFacts& facts) {
  if (base::Status ok = checkFacts(facts); !ok) return ok;

  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec);
  // Uses the error-code forms, so a failure ends the loop instead of throwing and is reported
  // below; a partly read listing is never used.
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    return base::Fail(base::Wrapf(base::Error::FromErrno(ec.value(), "open", dir),
                                  "install: read staging dir {}", dir));
  }
  // Directory order is unspecified; sorting gives the same folder the same manifest bytes on each
  // run.
  std::sort(names.begin(), names.end());

  // min_upgrade_from isn't the caller's to choose: the pelmor chain gets the built-in constant and
  // other chains get an empty string.
  Manifest m{.chain = facts.chain,
             .platform = facts.platform,
             .version = facts.version,
             .system = facts.system,
             .min_pelmor = facts.min_pelmor,
             .vm = facts.vm,
             .inputs = facts.inputs,
             .min_upgrade_from = facts.chain == "pelmor" ? std::string(kMinUpgradeFrom) : ""};
  for (const std::string& name : names) {
    // Skips the manifest and signature of an earlier run, because a manifest can't hold its own
    // digest.
    if (name == kManifestName || name == kSignatureName) continue;
    std::string path = dir + "/" + name;
    // Lstat looks at the name itself, so a link is seen as a link and skipped below, not followed
    // to its target.
    base::Result<base::FileStat> st = base::Lstat(path);
    if (!st) return base::Fail(base::Wrapf(st.error(), "install: stat {}", name));
    // Folders, links and devices are not artifacts.
    if (st->kind != base::FileStat::Kind::kFile) continue;
    base::Result<std::string> digest = internal::sha256File(path);
    if (!digest) return base::Fail(digest.error());
    // Keeps the permission bits alone. The common 0644 is stored as 0, while 0755, for example, is
    // stored as it is.
    uint32_t mode = st->mode & 0777;
    m.artifacts.push_back(
        Entry{.name = name, .sha256 = *digest, .size = st->size, .mode = mode == 0644 ? 0u : mode});
  }
  // Reached when the folder is empty or holds nothing but folders, links or the two skipped names.
  if (m.artifacts.empty()) {
    return base::Fail(base::Errorf("install: {} holds no artifacts to describe", dir));
  }
  base::Result<std::string> encoded = base::EncodeJson(m);
  if (!encoded) return base::Fail(base::Wrapf(encoded.error(), "install: marshal manifest"));
  base::Status written =
      atomicfile::Write(dir + "/" + std::string(kManifestName), *encoded, 0644, 0755);
  if (!written) return base::Fail(base::Wrapf(written.error(), "install: write manifest"));
  return {};
}

// Reads and decodes, without checking the signature. A read error passes through as it is, while a
// parse error gains the path.
base::Result<Manifest> ReadManifest(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  base::Result<Manifest> m = base::DecodeJson<Manifest>(*text);
  if (!m) return base::Fail(base::Wrapf(m.error(), "install: parse manifest {}", path));
  return m;
}

}  // namespace pelmor::install
