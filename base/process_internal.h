// What the process runner's two halves share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmor::base::internal {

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
