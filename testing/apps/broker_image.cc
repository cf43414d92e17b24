/*
 * Assembles a small root filesystem for mosquitto from programs installed on this machine and
 * imports it into podman as an image. ImportBrokerImage has BuildBrokerRoot fill the tree, packs
 * it with tar and hands the archive to podman. UsePrivatePodman works through environment
 * variables that later child processes inherit, so it has to be called before the import if the
 * image is to land in a separate store.
 */
#include "testing/apps/broker_image.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/process.h"
#include "base/strings.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::testing {
namespace {

constexpr char kImage[] = "localhost/pelmor-test/mosquitto:1";
const char* const kPrograms[] = {"/usr/sbin/mosquitto", "/usr/bin/mosquitto_pub",
                                 "/usr/bin/mosquitto_sub"};

// Drops the output on success and puts it, with the command line, into the error on failure. Code
// that needs the output calls base::Run itself.
base::Status run(const base::Context& ctx, std::vector<std::string> argv) {
  base::RunResult result = base::Run(ctx, argv);
  if (result.ok()) return {};
  return base::Fail(base::Wrapf(result.status.error(), "{}: {}", base::Join(argv, " "),
                                base::TrimSpace(result.output)));
}

}  // namespace

std::string BrokerImageMissing() {
  if (::geteuid() != 0) return "podman containers are run as root";
  for (const char* tool : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto_pub", "/usr/bin/podman",
                           "/usr/sbin/runc", "/usr/bin/ldd"}) {
    if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
  }
  return "";
}

// Both files are written before either variable is set, so a failed write leaves the process's
// podman settings as they were.
base::Status UsePrivatePodman(const std::string& dir) {
  const std::string containers = dir + "/containers.conf", storage = dir + "/storage.conf";
  if (base::Status s = atomicfile::Write(containers,
                                         "[containers]\n"
                                         "default_ulimits = [\"nofile=1024:1024\", "
                                         "\"nproc=4096:4096\"]\n"
                                         "[engine]\nruntime = \"runc\"\n",
                                         0644, 0755);
      !s) {
    return s;
  }
  // The vfs driver keeps layers as plain directories, so the filesystem under `dir` needs no
  // overlay support.
  if (base::Status s = atomicfile::Write(storage,
                                         "[storage]\ndriver = \"vfs\"\ngraphroot = \"" + dir +
                                             "/graph\"\nrunroot = \"" + dir + "/runroot\"\n",
                                         0644, 0755);
      !s) {
    return s;
  }
  ::setenv("CONTAINERS_CONF", containers.c_str(), 1);
  ::setenv("CONTAINERS_STORAGE_CONF", storage.c_str(), 1);
  return {};
}

std::string WithoutManagementListener(std::string_view rendered) {
  std::string conf;
  for (std::string_view line : base::Split(rendered, "\n")) {
    // One is matched as a prefix, the other as a whole line; the grep in BuildBrokerRoot's start
    // script does the same with '^{}' and '^{}$'.
    if (line.starts_with(kManagementListener) || line == kManagementProtocol) continue;
    conf += std::string(line) + "\n";
  }
  // The loop ends the last line with a newline too: "a\nb" becomes "a\nb\n" and is cut back to
  // "a\nb".
  if (!conf.empty()) conf.pop_back();
  return conf;
}

base::Status BuildBrokerRoot(const base::Context& ctx, const std::string& root) {
  std::vector<std::string> files(std::begin(kPrograms), std::end(kPrograms));
  // ldd prints the loader without "=> /", so the loop below passes over it and it is listed by
  // hand.
  files.push_back("/lib64/ld-linux-x86-64.so.2");
  // ldd is not asked about busybox, so a dynamically linked one would find just the libraries
  // gathered for the broker's programs.
  files.push_back("/bin/busybox");
  std::vector<std::string> ldd = {"ldd"};
  ldd.insert(ldd.end(), std::begin(kPrograms), std::end(kPrograms));
  base::RunResult libraries = base::Run(ctx, ldd);
  if (!libraries.ok()) return base::Fail(libraries.status.error());
  for (std::string_view line : base::Split(libraries.output, "\n")) {
    const size_t arrow = line.find("=> /");
    if (arrow == std::string_view::npos) continue;
    // From "libc.so.6 => /lib/libc.so.6 (0x7f00)" this takes "/lib/libc.so.6": arrow + 3 skips "=>
    // ", and the path ends at the next space.
    std::string_view path = line.substr(arrow + 3);
    files.emplace_back(path.substr(0, path.find(' ')));
  }
  // -L copies what a link points at under the link's own name, and --parents repeats the source
  // folders, so "/usr/sbin/mosquitto" lands in root + "/usr/sbin".
  std::vector<std::string> copy = {"cp", "-L", "--parents"};
  copy.insert(copy.end(), files.begin(), files.end());
  copy.push_back(root);
  // cp needs `root` to be an existing folder when it gets several sources, so this comes before
  // the copy.
  if (base::Status s = run(ctx, {"mkdir", "-p", root + "/mosquitto/data", root + "/etc",
                                 root + "/tmp", root + "/www"});
      !s) {
    return s;
  }
  if (base::Status s = run(ctx, copy); !s) return s;
  // The broker drops from root to "mosquitto" before it reads its password file: 1883 here, as
  // the adapter owns that file.
  if (base::Status s = atomicfile::Write(root + "/etc/passwd",
                                         "root:x:0:0::/:/nonexistent\n"
                                         "mosquitto:x:1883:1883::/mosquitto:/nonexistent\n",
                                         0644, 0755);
      !s) {
    return s;
  }
  if (base::Status s =
          atomicfile::Write(root + "/etc/group", "root:x:0:\nmosquitto:x:1883:\n", 0644, 0755);
      !s) {
    return s;
  }
  if (base::Status s = atomicfile::Write(root + "/www/index.html", "ok\n", 0644, 0755); !s) {
    return s;
  }
  // grep fails when it keeps no line, and set -e then stops the script. httpd goes to the
  // background by itself, and exec puts mosquitto in the shell's place, so that it receives the
  // signals meant for the script.
  const std::string start = fmt::format(
      "set -e\n"
      "/bin/busybox grep -v -e '^{}' -e '^{}$' /mosquitto/config/mosquitto.conf > "
      "/tmp/mosquitto.conf\n"
      "/bin/busybox chown -R 1883:1883 /mosquitto/data\n"
      "/bin/busybox httpd -p 9883 -h /www\n"
      "exec /usr/sbin/mosquitto -c /tmp/mosquitto.conf\n",
      kManagementListener, kManagementProtocol);
  if (base::Status s = atomicfile::Write(root + "/start-broker", start, 0755, 0755); !s) return s;
  // The ids are numeric because this machine need not have such a user; tar records them in the
  // archive.
  return run(ctx, {"chown", "1883:1883", root + "/mosquitto/data"});
}

base::Result<std::string> ImportBrokerImage(const base::Context& ctx, const std::string& dir) {
  const std::string root = dir + "/rootfs";
  if (base::Status s = BuildBrokerRoot(ctx, root); !s) return base::Fail(s.error());
  if (base::Status s = run(ctx, {"tar", "-C", root, "-cf", dir + "/rootfs.tar", "."}); !s) {
    return base::Fail(s.error());
  }
  // An imported archive is a bare filesystem, so the image's command has to be given with
  // --change. It starts mosquitto directly, not through /start-broker.
  if (base::Status s =
          run(ctx, {"podman", "import", "--change",
                    R"(CMD ["/usr/sbin/mosquitto", "-c", "/mosquitto/config/mosquitto.conf"])",
                    dir + "/rootfs.tar", kImage});
      !s) {
    return base::Fail(s.error());
  }
  return std::string(kImage);
}

}  // namespace pelmor::testing
