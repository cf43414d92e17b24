/*
 * Builds the node's configuration text and puts it in place. configFor assembles it in a fixed
 * order: header, bundle and disk lines, settings kept from the previous configuration, the backup
 * folder, the installing user, then the PELMOR_ variables. writeConfig supplies the previous text
 * from disk when the caller has none, passes the notices to the household and writes the result
 * atomically.
 */
#include "agent/host/install/install_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include "base/envfile.h"
#include "base/read_file.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::host {
namespace {

constexpr char kHeader[] =
    "# pelmor node configuration, written by `pelmor-agent install`.\n"
    "# Format: KEY=value, one per line; blank lines and \"#\" comments are ignored and whitespace\n"
    "# around \"=\" is trimmed. There is no quoting, expansion or export: every value is a path,\n"
    "# device name, address or duration. What each key means, and its default, is the agent's\n"
    "# configuration reader's to say, not this file's.\n"
    "# The lines below name the bundle and disks this install laid down. Their absence is\n"
    "# meaningful too: the agent defaults none of them, so a missing line is a missing piece\n"
    "# of the install.\n";

// Accepts upper-case PELMOR_ names, except those in kInstallOnlyKeys, which therefore never reach
// the file.
bool installEnvKey(std::string_view name) {
  static const std::regex kKey("^PELMOR_[A-Z0-9_]*$");
  if (!std::regex_match(name.begin(), name.end(), kKey)) return false;
  return std::find(std::begin(kInstallOnlyKeys), std::end(kInstallOnlyKeys), name) ==
         std::end(kInstallOnlyKeys);
}

// Looks at the name alone, so a variable set to an empty value counts as defined.
bool defined(const Environ& environment, std::string_view name) {
  return std::any_of(environment.begin(), environment.end(),
                     [&](const auto& kv) { return kv.first == name; });
}

// The first %DOCUMENTS% reads "Documents" for the household.
std::string shown(std::string value) {
  constexpr std::string_view kDocuments = "%DOCUMENTS%";
  if (size_t at = value.find(kDocuments); at != std::string::npos) {
    value.replace(at, kDocuments.size(), "Documents");
  }
  return value;
}

}  // namespace

// Both lines end in a line feed, because configFor appends this text as it stands.
std::string bundleLines(const installRoots& roots) {
  return "QEMU=" + roots.Under({"agent", "qemu", kQEMUProgram}) + "\n" +
         "QEMU_DATADIR=" + roots.Under({"agent", "qemu", "share", "qemu"}) + "\n";
}

configText configFor(const configInputs& in) {
  configText out;
  std::string& t = out.text;
  t = kHeader;
  t += in.bundle_lines;
  t += "GUEST_IMAGE=" + in.image + "\n";
  t += "DATA_DISK=" + in.data_disk + "\n";
  t += "STATE_DISK=" + in.state_disk + "\n";

  base::EnvFile old;
  if (in.previous) old = base::ParseEnv(*in.previous, base::DuplicateKeys::kLastWins);
  bool kept_backup = false;
  for (std::string_view key : kConfigSetKeys) {
    std::optional<std::string> value = old.Get(key);
    // An old value is carried over only if the environment does not define the same key with the
    // PELMOR_ prefix.
    if (!value || defined(in.environment, "PELMOR_" + std::string(key))) continue;
    t += std::string(key) + "=" + *value + "\n";
    if (key != "BACKUP_DIR") continue;
    // An empty BACKUP_DIR counts as kept too. Otherwise a node with backups off would be given a
    // folder below and start making them.
    kept_backup = true;
    out.notices.push_back(value->empty() ? "nightly backups stay off, as this node had them"
                                         : "nightly backups still go to " + shown(*value));
  }
  if (!kept_backup && in.backup_folder) {
    if (std::optional<std::string> folder = in.backup_folder()) {
      t += "BACKUP_DIR=" + *folder + "\n";
      out.notices.push_back("nightly backups go to " + shown(*folder));
    }
  }
  if (!in.install_user.empty()) t += "INSTALL_USER_SID=" + in.install_user + "\n";

  Environ own;
  for (const auto& [name, value] : in.environment) {
    // A line break inside a value would start a new line in a format that has no quoting, so such
    // variables are left out.
    if (!installEnvKey(name) || value.find_first_of("\r\n") != std::string::npos) continue;
    own.emplace_back(name, value);
  }
  // Sorting makes the text independent of the order in which the environment lists its variables.
  std::sort(own.begin(), own.end());
  for (const auto& [name, value] : own) {
    // The prefix is cut off: PELMOR_A=1 is written as A=1.
    t += name.substr(std::string_view("PELMOR_").size()) + "=" + value + "\n";
  }
  return out;
}

base::Status writeConfig(const installRoots& roots, const configInputs& in, const base::Logf& say) {
  configInputs with_previous = in;
  const std::string path = roots.ConfigPath();
  // Text supplied by the caller takes precedence over the file. On a first install there is no
  // file, so `previous` stays empty and no old settings are carried over.
  if (!with_previous.previous) {
    base::Result<std::string> old = base::ReadFile(path, 1 << 20);
    if (old) with_previous.previous = std::move(*old);
  }
  configText c = configFor(with_previous);
  for (const std::string& notice : c.notices) say("{}", notice);
  if (base::Status s = atomicfile::Write(path, c.text, 0600, 0755); !s) return s;
  // The atomic write created it 0600; an older file of another mode is gone with the rename.
  if (::chmod(path.c_str(), 0600) != 0)
    return base::Fail(base::Error::FromErrno(errno, "chmod", path));
  return {};
}

}  // namespace pelmor::host
