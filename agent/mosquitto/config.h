// The broker's configuration, rendered at every converge from the text built into the program.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "shared/manifest/manifest.h"

namespace pelmor::mosquitto {

inline constexpr char kBindPlaceholder[] = "@BIND@";

namespace internal {

// The configuration as the program carries it, with the management listener's address left as
// the placeholder.
std::string_view confSource();

// `source` with its one placeholder filled by the address `m`'s network mode allows: loopback when
// the container shares the guest's network (every guest address faces the household), every
// address of the pod's private network otherwise.
base::Result<std::string> renderConf(std::string_view source, const manifest::Manifest& m);

}  // namespace internal
}  // namespace pelmor::mosquitto
