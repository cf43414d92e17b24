// Proving that a QEMU build runs on this machine before switching to it: it starts, has the
// device models and machine type the guest needs, and a throw-away machine with the configured
// accelerator and CPU model reaches the running state.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace pelmor::platform {

// `tree` holds "qemu-system-x86_64.exe" at its top and QEMU's data folder at share/qemu, and
// optionally a private loader and libraries in lib. Errors begin "qemu smoke test: ".
base::Status SmokeTest(const base::Context& ctx, const std::string& tree, const std::string& accel,
                       const std::string& cpu, const base::Logf& logf);

namespace internal {

inline constexpr base::Duration kSmokeTimeout = std::chrono::seconds(20);
inline constexpr int64_t kScratchDiskBytes = 8 << 20;

base::Status smokeTest(const base::Context& ctx, const std::string& tree, const std::string& accel,
                       const std::string& cpu, const base::Logf& logf, base::Duration bound);
std::string smokeBinary(const std::string& tree);
// The text trimmed and cut before its first newline.
std::string firstLine(std::string_view text);
// A new folder named "pelmor-qemu-smoke-" and a unique ending in the system's temporary folder.
base::Result<std::string> makeScratchFolder();
// Creates the file at `path` for reading and writing (0666), emptied, and sets its length.
base::Status makeScratchDisk(const std::string& path, int64_t size);

}  // namespace internal
}  // namespace pelmor::platform
