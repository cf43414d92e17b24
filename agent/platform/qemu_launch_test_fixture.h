// What the launch's tests on both systems and its Linux cases (modes, sizes) share.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "agent/platform/qemu_spec.h"
#include "testing/temp_dir.h"

namespace pelmor::platform {

// Whether anything, a dangling link too, is at path.
inline bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

inline QEMUSpec specIn(const pelmor::testing::TempDir& dir) {
  QEMUSpec s;
  s.binary = "qemu";
  s.control_sock = dir.Path("run/control.sock");
  s.serial_log = dir.Path("log/serial.log");
  s.unit_log = dir.Path("log/qemu.log");
  s.unit = "g.service";
  return s;
}

}  // namespace pelmor::platform
