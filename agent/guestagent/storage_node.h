// The guest's side of the node-storage specification: the `storage.node` verb's work and the
// readers of the file it keeps.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/runner.h"

namespace pelmor::guestagent {

// The file operations of the guest's executor that these functions use.
class SpecFiles {
 public:
  virtual ~SpecFiles() = default;
  virtual base::Result<std::string> ReadFile(const std::string& path) = 0;
  // Makes the parent folder (0755) and writes the file (0644).
  virtual base::Status WriteFile(const std::string& path, std::string_view data) = 0;
};

// The verb `storage.node`: checks the payload, keeps it as /run/pelmor/node-storage.json and runs
// the node-storage unit, answering when its build has finished or failed. An act: the dispatcher
// runs it under its act lock.
base::Status StorageNode(const base::Context& ctx, SpecFiles& files, base::CommandRunner& run,
                         std::string_view payload);

namespace internal {

// Whether the kept specification is replicated; fails when it cannot be read or checked.
base::Result<bool> replicated(SpecFiles& files);
// True only when the kept specification reads and is not replicated.
bool alone(SpecFiles& files);

}  // namespace internal

}  // namespace pelmor::guestagent
