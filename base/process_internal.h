// What the process runner's two halves share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace pelmor::base::internal {

// The program Run starts for `argv`, after the checks both systems make before they start
// anything, in Go's order: a command at all, the program found, the context not yet done, no NUL
// in an argument, and the working folder there (a clearer error than the start's).
Result<std::string> StartablePath(const Context& ctx, const std::vector<std::string>& argv,
                                  const RunOptions& options);
// The system's halves: the program's path for `name`, and the working folder's check.
Result<std::string> ProgramPath(const std::string& name);
Status CheckWorkingDir(const std::string& dir);

// Go's *exec.Error: `exec: "name": cause`.
Error ExecError(std::string_view name, const Error& cause);

// Collects one output stream up to the cap, dropping (and noting) what lies past it.
struct Sink {
  std::string* data;
  size_t cap;
  bool* truncated;

  void Append(const char* bytes, size_t n);
};

}  // namespace pelmor::base::internal
