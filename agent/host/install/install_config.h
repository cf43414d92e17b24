// config.env as the install writes it: whole on every install, the bundle and disks this install
// laid down, the household's kept settings, the backup folder chosen for a new node, the
// installing user, and the installer's own PELMOR_ variables.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/host/install/install_roots.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::host {

// The settings that `config-set` changes, kept across installs, in the order they are written.
inline constexpr std::string_view kConfigSetKeys[] = {"VIP_ADDR", "BACKUP_DIR"};
// Installer variables that choose how to install rather than how the node runs.
inline constexpr std::string_view kInstallOnlyKeys[] = {"PELMOR_ARTIFACTS", "PELMOR_RELEASE",
                                                        "PELMOR_UNIT_DIR", "PELMOR_CONFIG"};

using Environ = std::vector<std::pair<std::string, std::string>>;

struct configInputs {
  // "QEMU=...\nQEMU_DATADIR=...\n".
  std::string bundle_lines{};
  std::string image{};
  std::string data_disk{};
  std::string state_disk{};
  // The config.env this install replaces, when there is one.
  std::optional<std::string> previous{};
  // The installer's environment.
  Environ environment{};
  // The folder for nightly backups of a node that kept none; asked only then.
  std::function<std::optional<std::string>()> backup_folder{};
  // The installing user's identity; empty when not known.
  std::string install_user{};
};

struct configText {
  std::string text{};
  std::vector<std::string> notices;
};

// The QEMU and QEMU_DATADIR lines of the tree under agent/qemu.
std::string bundleLines(const installRoots& roots);

// The file's text and the notices that go with it.
configText configFor(const configInputs& in);

// Builds the text for `roots` and writes it to config.env (0600) with the atomic write, giving
// the notices through `say`.
base::Status writeConfig(const installRoots& roots, const configInputs& in, const base::Logf& say);

}  // namespace pelmor::host
