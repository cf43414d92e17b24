/*
 * Runs or packages the mosquitto of a guest root instead of one installed on this machine.
 * BrokerGuestRoot yields that root; its path then goes to GuestRootProgram, which composes a
 * command line, or to BuildBrokerRoot, which copies programs, loader and libraries into a new
 * tree. ImportBrokerImage calls BuildBrokerRoot itself and turns the tree into a podman image.
 * podman follows the environment set by UsePrivatePodman, so that call belongs before the import.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/process.h"
#include "base/strings.h"
#include "shared/atomicfile/atomicfile.h"
#include "testing/apps/broker_image.h"
#include "testing/guest_root.h"

namespace pelmor::testing {
namespace {

constexpr char kImage[] = "localhost/pelmor-test/mosquitto:1";
// The programs' loader as they name it, and where the guest's root really keeps it and its
// libraries.
constexpr char kLoader[] = "/lib64/ld-linux-x86-64.so.2";
constexpr char kLibraries[] = "/usr/lib/x86_64-linux-gnu";
constexpr char kRootLoader[] = "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2";
const char* const kPrograms[] = {"/usr/sbin/mosquitto", "/usr/bin/mosquitto_pub",
                                 "/usr/bin/mosquitto_sub"};

// The command's output survives only in the error of a failed run; the ldd and readlink steps need
// it on success and use base::Run directly.
base::Status run(const base::Context& ctx, std::vector<std::string> argv,
                 base::RunOptions options = {}) {
  base::RunResult result = base::Run(ctx, argv, options);
  if (result.ok()) return {};
  return base::Fail(base::Wrapf(result.status.error(), "{}: {}", base::Join(argv, " "),
                                base::TrimSpace(result.output)));
}

}  // namespace

// Answers the first obstacle it meets, so a later one shows up once the earlier is out of the way.
std::string BrokerImageMissing() {
  if (::geteuid() != 0) return "podman containers are run as root";
  for (const char* tool : {"/usr/bin/podman", "/usr/sbin/runc"}) {
    if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
  }
  return GuestRootMissing();
}

// The first outcome is kept, a failure included, so later calls get the same error without another
// build. Callers that arrive during the build wait in call_once.
base::Result<std::string> BrokerGuestRoot() {
  static std::once_flag once;
  // Only a starting value: call_once replaces it before the first return.
  static base::Result<std::string> root = base::Fail(base::Error("not built"));
  std::call_once(once, [] { root = BuildGuestRoot(); });
  return root;
}

// The variables are set last, once both files exist, and hold for the whole process and the
// commands it starts afterwards.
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
  // vfs stores plain directories and needs no overlay mounts; image and run state both stay under
  // `dir`.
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

std::vector<std::string> GuestRootProgram(const std::string& guest_root,
                                          const std::string& program) {
  // The loader is started by hand because the program itself names kLoader, which would be this
  // machine's. For root "/g" and "/usr/bin/mosquitto_pub" the last two arguments are
  // "/g/usr/lib/x86_64-linux-gnu" and "/g/usr/bin/mosquitto_pub"; a caller appends the program's
  // own arguments.
  return {guest_root + kRootLoader, "--library-path", guest_root + kLibraries,
          guest_root + program};
}

base::Status BuildBrokerRoot(const base::Context& ctx, const std::string& guest_root,
                             const std::string& root) {
  // Paths inside the guest's root, copied from there with their folders.
  std::vector<std::string> files(std::begin(kPrograms), std::end(kPrograms));
  // ldd prints the loader without "=> /", so the loop below would leave it out, and without it the
  // programs cannot start.
  files.push_back(kLoader);
  std::vector<std::string> ldd = InGuestRoot(guest_root, {"ldd"});
  ldd.insert(ldd.end(), std::begin(kPrograms), std::end(kPrograms));
  base::RunResult libraries = base::Run(ctx, ldd);
  if (!libraries.ok()) return base::Fail(libraries.status.error());
  for (std::string_view line : base::Split(libraries.output, "\n")) {
    const size_t arrow = line.find("=> /");
    if (arrow == std::string_view::npos) continue;
    // "libc.so.6 => /lib/libc.so.6 (0x7f00)" yields "/lib/libc.so.6". A library shared by several
    // programs is listed again for each, and its later copies simply replace the earlier one.
    std::string_view path = line.substr(arrow + 3);
    files.emplace_back(path.substr(0, path.find(' ')));
  }
  // /bin is made here because the plain cp of busybox creates no folders; install -D makes those
  // of the other files.
  if (base::Status s = run(ctx, {"mkdir", "-p", root + "/mosquitto/data", root + "/etc",
                                 root + "/tmp", root + "/bin"});
      !s) {
    return s;
  }
  // Each file under its own name, from where it really is in the guest's root: its links may
  // point at absolute paths, which would read this machine's files.
  std::vector<std::string> resolve = InGuestRoot(guest_root, {"readlink", "-f"});
  resolve.insert(resolve.end(), files.begin(), files.end());
  base::RunResult resolved = base::Run(ctx, resolve);
  if (!resolved.ok()) return base::Fail(resolved.status.error());
  const std::vector<std::string> real = base::SplitLines(resolved.output);
  // The two lists are paired by index, so one path too few would shift the rest and install files
  // under the wrong names.
  if (real.size() != files.size()) {
    return base::Fail(
        base::Errorf("readlink answered {} paths for {} files", real.size(), files.size()));
  }
  for (size_t i = 0; i < files.size(); ++i) {
    // The loader, for example, is read from its resolved place in the guest's root but written as
    // root + "/lib64/ld-linux-x86-64.so.2", the name the programs ask for. install also sets mode
    // 0755 by default, whatever the source had.
    if (base::Status s = run(ctx, {"install", "-D", guest_root + real[i], root + files[i]}); !s) {
      return s;
    }
  }
  // busybox comes from this machine, not from the guest's root, and its libraries are not
  // gathered, so it should be a static build.
  if (base::Status s = run(ctx, {"cp", "-L", "/bin/busybox", root + "/bin/busybox"}); !s) return s;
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
  // A volume mounted on /mosquitto/data hides the folder chowned below, so the owner is set again
  // at each start. exec puts mosquitto in the shell's place, so that signals reach it directly.
  const std::string start =
      "set -e\n"
      "/bin/busybox chown -R 1883:1883 /mosquitto/data\n"
      "exec /usr/sbin/mosquitto -c /mosquitto/config/mosquitto.conf\n";
  if (base::Status s = atomicfile::Write(root + "/start-broker", start, 0755, 0755); !s) return s;
  // Numeric ids work without a matching user on this machine, and tar carries them into the image.
  return run(ctx, {"chown", "1883:1883", root + "/mosquitto/data"});
}

base::Result<std::string> ImportBrokerImage(const base::Context& ctx, const std::string& guest_root,
                                            const std::string& dir) {
  const std::string root = dir + "/rootfs";
  if (base::Status s = BuildBrokerRoot(ctx, guest_root, root); !s) return base::Fail(s.error());
  // -C with "." stores names relative to the tree, so that it unpacks as the root of the image.
  if (base::Status s = run(ctx, {"tar", "-C", root, "-cf", dir + "/rootfs.tar", "."}); !s) {
    return base::Fail(s.error());
  }
  // The archive holds files but no image settings, hence --change for the command. It bypasses
  // /start-broker, so the chown in that script does not happen for this image.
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
