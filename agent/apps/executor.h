// What the broker's, Mealie's and the Files app's adapters ask of the system they prepare: files
// read, files replaced whole with their final mode from the first byte, and commands. The guest
// agent hands in its own executor; tests hand in one over a scratch folder.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace pelmor::apps {

class Executor {
 public:
  virtual ~Executor() = default;
  virtual base::Result<std::string> ReadFile(const std::string& path) = 0;
  // The command's combined output and its status.
  virtual base::RunResult Run(const base::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) = 0;
  // Replaces the file whole, created with exactly `mode` (a new file beside it, exclusive and
  // never through a link, flushed and renamed), its missing folders made: a secret is never
  // readable by others, not even for a moment.
  virtual base::Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) = 0;
};

}  // namespace pelmor::apps
