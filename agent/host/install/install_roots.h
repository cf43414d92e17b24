// The folders of one install and what lies where in them: the data folder (prefix), its state
// and run folders, and on Linux the folder of service registrations and the command's link.
#pragma once

#include <string>
#include <string_view>

#include "agent/host/core/data_folder.h"
#include "agent/install/update.h"

namespace pelmor::host {

// The emulator inside the QEMU tree of a release.
#ifdef _WIN32
inline constexpr std::string_view kQEMUProgram = "qemu-system-x86_64.exe";
#else
inline constexpr std::string_view kQEMUProgram = "qemu-system-x86_64";
#endif

// The bundles of a host release once the fetcher has expanded their ".zst".
inline constexpr std::string_view kQEMUBundleTar =
    install::kQEMUBundle.substr(0, install::kQEMUBundle.size() - 4);
inline constexpr std::string_view kGuestBundleTar =
    install::kGuestBundle.substr(0, install::kGuestBundle.size() - 4);
inline constexpr std::string_view kImageName = "nixos.qcow2";
inline constexpr std::string_view kWardenProgram = "pelmor-warden.exe";
inline constexpr std::string_view kConfigName = "config.env";

struct installRoots {
  DataFolder folder;
  std::string prefix{};
  std::string state{};
  std::string run{};
  // Linux only: where the service and task registrations lie, and the command's link.
  std::string unit_dir{};
  std::string cli_link{};

  static installRoots For(const DataFolder& folder);

  std::string Under(std::initializer_list<std::string_view> parts) const {
    return folder.Under(parts);
  }
  std::string AgentDir() const { return Under({"agent"}); }
  std::string AgentProgram() const;
  std::string WardenProgram() const { return Under({"warden", kWardenProgram}); }
  std::string ImageDir() const { return Under({"guest-image"}); }
  std::string Staging() const { return Under({"staging"}); }
  std::string ConfigPath() const { return Under({kConfigName}); }
};

}  // namespace pelmor::host
