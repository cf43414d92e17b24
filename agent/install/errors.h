// The fixed errors of the release machinery; every refusal wraps one of them, so that callers
// tell a wrong chain or a floor refusal from a malformed manifest by identity, not by text.
#pragma once

#include <fmt/format.h>

#include <string>

#include "base/error.h"

namespace pelmor::install {

inline constexpr base::Sentinel kErrNoKeyring{
    "install: no release keyring \xe2\x80\x94 every artifact refused"};
inline constexpr base::Sentinel kErrManifest{"install: manifest malformed or empty"};
inline constexpr base::Sentinel kErrWrongChain{
    "install: manifest is for a different chain or platform"};
inline constexpr base::Sentinel kErrArtifactMismatch{
    "install: artifact does not match the signed manifest"};
inline constexpr base::Sentinel kErrBelowFloor{"install: pinned release is below the stable floor"};
inline constexpr base::Sentinel kErrTooOldToUpgrade{
    "install: this machine is too old to upgrade to that release"};
inline constexpr base::Sentinel kErrPelmorTooOld{
    "install: pelmor is older than the vm release requires"};

// "<sentinel's text>: <detail>", wrapping the sentinel.
template <typename... Args>
base::Error Refuse(const base::Sentinel& kind, fmt::format_string<Args...> format, Args&&... args) {
  std::string message(kind.text);
  message += ": ";
  message += fmt::format(format, std::forward<Args>(args)...);
  return base::Error::Wrapping(std::move(message), {base::Error(kind)});
}

}  // namespace pelmor::install
