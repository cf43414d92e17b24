/*
 * Picks the unit by testing for GB first and for plain bytes second, which leaves MB for the range
 * between; 2'345'678'901 becomes "2.35 GB".
 */
#include "agent/host/core/size_text.h"

#include <fmt/format.h>

namespace pelmor::host {

std::string formatSize(int64_t bytes) {
  if (bytes >= 1'000'000'000) return fmt::format("{:.2f} GB", static_cast<double>(bytes) / 1e9);
  if (bytes < 1'000'000) return fmt::format("{} bytes", bytes);
  return fmt::format("{:.0f} MB", static_cast<double>(bytes) / 1e6);
}

}  // namespace pelmor::host
