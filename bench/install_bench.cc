// The install's file work against the system's own tools in the same run: layDown plus
// flushInstall of a VM image and a QEMU tree against `cp -a` then `sync` of the same files, and
// the uninstall's removal against `rm -rf`. Run by hand, as root or not:
//   pelmor_install_bench [image MiB, default 2048] [QEMU tree MiB, default 300]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/host/core/config.h"
#include "agent/host/install/install.h"
#include "agent/host/install/uninstall.h"
#include "base/process.h"
#include "testing/platform/fake_install_layers.h"
#include "testing/platform/fake_service_control.h"
#include "testing/platform/fake_unit_runner.h"
#include "testing/temp_dir.h"

namespace pelmor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// `mib` MiB of bytes that do not compress away, in files of `piece` MiB.
void fill(const std::string& path, int mib) {
  std::vector<char> block(1 << 20);
  uint64_t x = 0x9E3779B97F4A7C15ull ^ std::hash<std::string>{}(path);
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < mib; ++i) {
    for (size_t j = 0; j + 8 <= block.size(); j += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&block[j], &x, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

bool sh(const std::vector<std::string>& argv) {
  base::Result<std::string> out = base::RunChecked(base::Context::Background(), argv);
  if (!out) std::fprintf(stderr, "%s\n", out.error().message().c_str());
  return out.has_value();
}

}  // namespace
}  // namespace pelmor

int main(int argc, char** argv) {
  using namespace pelmor;
  const int image_mib = argc > 1 ? std::atoi(argv[1]) : 2048;
  const int qemu_mib = argc > 2 ? std::atoi(argv[2]) : 300;
  testing::TempDir work;
  const std::string host = work.Path("source/pelmor"), vm = work.Path("source/vm");
  fs::create_directories(host + "/qemu/share/qemu");
  fs::create_directories(vm);
  // The QEMU tree: 1 MiB files, as a tree of many modules and firmware images is.
  for (int i = 0; i < qemu_mib; ++i) fill(host + "/qemu/share/qemu/m" + std::to_string(i), 1);
  fill(vm + "/nixos.qcow2", image_mib);
  for (const char* f : {"pelmor-agent.exe", "pelmor-tray.exe", "pelmor-update.sh"}) {
    std::ofstream(host + "/" + f) << "#!/bin/sh\n";
  }
  sh({"sync"});

  // Ours.
  const std::string prefix = work.Path("ours");
  host::MapEnvironment env;
  base::OsCommandRunner runner;
  testing::FakeServiceRegistry registry;
  testing::FakeAccountInfo accounts;
  testing::FakeProcessTable processes;
  host::InstallDeps d{
      .roots = host::installRoots::For(host::DataFolder::Linux(prefix)),
      .env = env,
      .environment = {},
      .runner = runner,
      .registry = registry,
      .accounts = accounts,
      .processes = processes,
      .stop_node = [](const base::Context&, const base::Logf&) -> base::Status { return {}; },
      .build_bridge = [](const base::Context&, const base::Logf&) -> base::Status { return {}; }};
  base::Logf quiet;
  fs::create_directories(d.roots.state);
  fs::create_directories(d.roots.AgentDir());
  Clock::time_point t0 = Clock::now();
  base::Status laid = host::layDown(base::Context::Background(), d, host, vm, quiet, quiet);
  if (laid) laid = host::flushInstall(d.roots, quiet);
  const double ours = seconds(Clock::now() - t0);
  if (!laid) {
    std::fprintf(stderr, "layDown: %s\n", laid.error().message().c_str());
    return 1;
  }

  // The same files with cp -a and sync.
  const std::string theirs_dir = work.Path("theirs");
  fs::create_directories(theirs_dir + "/agent");
  fs::create_directories(theirs_dir + "/guest-image");
  t0 = Clock::now();
  sh({"cp", "-a", host + "/qemu", theirs_dir + "/agent/qemu"});
  sh({"cp", "-a", vm + "/nixos.qcow2", theirs_dir + "/guest-image/nixos.qcow2"});
  sh({"sync"});
  const double theirs = seconds(Clock::now() - t0);

  // The uninstall's removal of our tree against rm -rf of theirs.
  host::Config cfg;
  cfg.data_folder = d.roots.folder;
  cfg.assignment_cache = d.roots.state + "/assignment.json";
  testing::FakeServiceControl services;
  testing::FakeUnitRunner units;
  host::UninstallDeps u{.cfg = cfg,
                        .roots = d.roots,
                        .services = services,
                        .registry = registry,
                        .processes = processes,
                        .units = units,
                        .stop = {},
                        .destroy_bridge = {},
                        .tap_installed = {},
                        .remove_tap_driver = {}};
  t0 = Clock::now();
  base::Status removed = host::removeFiles(u, /*delete_state=*/true, quiet);
  const double remove_ours = seconds(Clock::now() - t0);
  t0 = Clock::now();
  sh({"rm", "-rf", theirs_dir});
  const double remove_theirs = seconds(Clock::now() - t0);
  if (!removed) std::fprintf(stderr, "removeFiles: %s\n", removed.error().message().c_str());

  std::printf("layDown+flushInstall %d MiB image + %d MiB QEMU tree: %.2f s\n", image_mib, qemu_mib,
              ours);
  std::printf("cp -a + sync of the same files:                       %.2f s  (ratio %.2f)\n",
              theirs, ours / theirs);
  std::printf("removeFiles:                                          %.2f s\n", remove_ours);
  std::printf("rm -rf:                                               %.2f s  (ratio %.2f)\n",
              remove_theirs, remove_ours / remove_theirs);
  return 0;
}
