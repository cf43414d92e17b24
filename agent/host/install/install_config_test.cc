/*
 * Runs configFor over a table of inputs and compares the whole text and the notices exactly. The
 * bundle, image and disk inputs are the same for each case, so the expected text is a shared head
 * plus the tail that the case names. The cases differ in the replaced file, the installer's
 * environment, the backup folder offered and the user. Paths are plain strings here.
 */
#include "agent/host/install/install_config.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

// The last five lines repeat the inputs built in the loop below, so the two must change together.
// A changed word or a changed order in what configFor writes fails all the cases at once.
constexpr char kHead[] =
    "# pelmor node configuration, written by `pelmor-agent install`.\n"
    "# Format: KEY=value, one per line; blank lines and \"#\" comments are ignored and whitespace\n"
    "# around \"=\" is trimmed. There is no quoting, expansion or export: every value is a path,\n"
    "# device name, address or duration. What each key means, and its default, is the agent's\n"
    "# configuration reader's to say, not this file's.\n"
    "# The lines below name the bundle and disks this install laid down. Their absence is\n"
    "# meaningful too: the agent defaults none of them, so a missing line is a missing piece\n"
    "# of the install.\n"
    "QEMU=/p/agent/qemu/qemu-system-x86_64\n"
    "QEMU_DATADIR=/p/agent/qemu/share/qemu\n"
    "GUEST_IMAGE=/p/guest-image/nixos.qcow2\n"
    "DATA_DISK=/p/state/data.img\n"
    "STATE_DISK=/p/state/state.img\n";

TEST(ConfigFor, TheEdgeCasesByteForByte) {
  struct Case {
    std::string name;
    // No value means a new node, with no config.env to replace.
    std::optional<std::string> previous;
    Environ environment;
    // What the backup_folder callback answers if configFor calls it.
    std::optional<std::string> backup;
    std::string user;
    std::string tail;
    std::vector<std::string> notices;
  } cases[] = {
      {"reinstall keeps both settings in their order",
       "BACKUP_DIR=\n VIP_ADDR = 192.168.1.9 \n",
       {},
       "/home/u/Documents/Pelmor Backup",
       "",
       "VIP_ADDR=192.168.1.9\nBACKUP_DIR=\n",
       {"nightly backups stay off, as this node had them"}},
      {"a later line wins",
       "VIP_ADDR=1.1.1.1\nVIP_ADDR=2.2.2.2\n",
       {},
       std::nullopt,
       "",
       "VIP_ADDR=2.2.2.2\n",
       {}},
      {"an empty installer variable replaces the kept line",
       "VIP_ADDR=192.168.1.9\nBACKUP_DIR=\n",
       {{"PELMOR_VIP_ADDR", ""}},
       std::nullopt,
       "",
       "BACKUP_DIR=\nVIP_ADDR=\n",
       {"nightly backups stay off, as this node had them"}},
      {"install-only variables stay out, the rest sorted",
       std::nullopt,
       {{"PELMOR_RELEASE", "latest"},
        {"PELMOR_CHANNEL_URL", "https://c"},
        {"PELMOR_ARTIFACTS", "/a"},
        {"PELMOR_UNIT_DIR", "/u"},
        {"PELMOR_CONFIG", "/c"},
        {"PELMOR_BAD", "two\nlines"},
        {"PELMOR_lower", "x"},
        {"HOME", "/root"},
        {"PELMOR_AGENT_VERSION", "v9"}},
       std::nullopt,
       "",
       "AGENT_VERSION=v9\nCHANNEL_URL=https://c\n",
       {}},
      {"a new node's backup folder and its user",
       std::nullopt,
       {},
       "%DOCUMENTS%\\Pelmor Backup",
       "S-1-5-21-1",
       "BACKUP_DIR=%DOCUMENTS%\\Pelmor Backup\nINSTALL_USER_SID=S-1-5-21-1\n",
       {"nightly backups go to Documents\\Pelmor Backup"}},
      {"a kept folder is named",
       "BACKUP_DIR=/mnt/b\n",
       {},
       "/unused",
       "",
       "BACKUP_DIR=/mnt/b\n",
       {"nightly backups still go to /mnt/b"}},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that one case's question can't count for the next.
    bool asked = false;
    configInputs in{.bundle_lines =
                        "QEMU=/p/agent/qemu/qemu-system-x86_64\n"
                        "QEMU_DATADIR=/p/agent/qemu/share/qemu\n",
                    .image = "/p/guest-image/nixos.qcow2",
                    .data_disk = "/p/state/data.img",
                    .state_disk = "/p/state/state.img",
                    .previous = c.previous,
                    .environment = c.environment,
                    .backup_folder =
                        [&]() {
                          asked = true;
                          return c.backup;
                        },
                    .install_user = c.user};
    configText out = configFor(in);
    EXPECT_EQ(out.text, kHead + c.tail) << c.name;
    EXPECT_EQ(out.notices, c.notices) << c.name;
    // An empty "BACKUP_DIR=" counts as a kept choice too: backups that were turned off must stay
    // off without asking again. Cases whose old file lacks the key don't check `asked`.
    if (c.previous && c.previous->find("BACKUP_DIR") != std::string::npos) {
      EXPECT_FALSE(asked) << c.name << ": a kept folder needs no new one";
    }
  }
}

}  // namespace
}  // namespace pelmor::host
