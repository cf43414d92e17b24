// The four primitive operations through which the guest's code reaches the system.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace pelmor::guestfirmware {

// Safe for concurrent use in every implementation.
class Executor {
 public:
  virtual ~Executor() = default;

  // The file's whole content.
  virtual base::Result<std::string> ReadFile(const std::string& path) = 0;
  // Runs the program (searched on PATH when the name holds no slash) with the arguments and
  // waits for it: `output` holds standard output and standard error together, in the order
  // written; `status` fails when it cannot start, exits non-zero or is killed because `ctx` ended.
  virtual base::RunResult Run(const base::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) = 0;
  // Sets the kernel's host name.
  virtual base::Status Sethostname(const std::string& name) = 0;
  // Creates the missing parent folders (0755), then creates or truncates the file (0644 when
  // new) and writes `data`. Not atomic.
  virtual base::Status WriteFile(const std::string& path, std::string_view data) = 0;
};

// The executor over this machine's operating system; stateless.
class OsExecutor : public Executor {
 public:
  base::Result<std::string> ReadFile(const std::string& path) override;
  base::RunResult Run(const base::Context& ctx, const std::string& program,
                      const std::vector<std::string>& args) override;
  base::Status Sethostname(const std::string& name) override;
  base::Status WriteFile(const std::string& path, std::string_view data) override;
};

}  // namespace pelmor::guestfirmware
