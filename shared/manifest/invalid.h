// The one form of a manifest or catalog content failure.
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/error.h"
#include "shared/manifest/manifest.h"

namespace pelmor::manifest::internal {

// "manifest: invalid: <detail>", wrapping kErrInvalid.
template <typename... Args>
base::Error invalid(fmt::format_string<Args...> format, Args&&... args) {
  std::string message = fmt::format("{}: ", kErrInvalid.text);
  message += fmt::format(format, std::forward<Args>(args)...);
  return base::Error::Wrapping(std::move(message), {kErrInvalid});
}

}  // namespace pelmor::manifest::internal
