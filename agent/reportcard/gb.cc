/*
 * Rounds before dropping a zero decimal: 1023 MiB formats as 1.0 and reads "1 GB".
 */
#include "agent/reportcard/gb.h"

#include <fmt/format.h>

namespace pelmor::reportcard::internal {

std::string gbOf(int64_t mb) {
  std::string text = fmt::format("{:.1f}", static_cast<double>(mb) / 1024);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text + " GB";
}

}  // namespace pelmor::reportcard::internal
