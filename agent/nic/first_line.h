// How every tool failure of the network layer is worded.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmor::nic {

// The first line of `output` that is not blank, trimmed, without a leading "Error: "; when every
// line is blank, the failure's own text.
std::string firstLine(std::string_view output, const base::Error& failure);

}  // namespace pelmor::nic
