// What Home Assistant's adapter asks of the system it runs on; the guest agent hands in its own
// executor, tests a fake.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace pelmor::hass {

struct FileInfo {
  int64_t size = 0;
};

class Executor {
 public:
  virtual ~Executor() = default;
  virtual base::Result<std::string> ReadFile(const std::string& path) = 0;
  // The regular file `relative` names below `root`, resolved by the kernel without leaving
  // `root` and without following any link; a FIFO or device fails at once, and so does a file
  // longer than max_bytes.
  virtual base::Result<std::string> ReadBeneath(const std::string& root,
                                                const std::string& relative, size_t max_bytes) = 0;
  virtual base::Result<FileInfo> Stat(const std::string& path) = 0;
  // The folder's entries in name order, without names that begin with a dot.
  virtual base::Result<std::vector<std::string>> ListDir(const std::string& path) = 0;
  virtual base::RunResult Run(const base::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) = 0;
  // Replaces the file whole, with exactly `mode` from its first byte on (a new file created
  // exclusively beside it, never through a link, then renamed over it): a reader sees the old
  // file or the whole new one, and a secret is never readable by others, not even for a moment.
  virtual base::Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) = 0;
};

}  // namespace pelmor::hass
