// Sizes in the words the card uses: gigabytes with one decimal, a whole number without it.
#pragma once

#include <cstdint>
#include <string>

namespace pelmor::reportcard::internal {

// "2 GB" for 2048 MiB, "1.5 GB" for 1536, "0.1 GB" for 100.
std::string gbOf(int64_t mb);

}  // namespace pelmor::reportcard::internal
