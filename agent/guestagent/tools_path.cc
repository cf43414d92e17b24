#include "agent/guestagent/tools_path.h"

namespace pelmor::guestagent {

std::optional<std::string> PathWithTools(std::optional<std::string_view> path,
                                         std::optional<std::string_view> tools_bin) {
  const std::string_view dir = tools_bin && !tools_bin->empty() ? *tools_bin : kDefaultToolsBin;
  const std::string_view old = path.value_or("");
  if (old.find(dir) != std::string_view::npos) return std::nullopt;
  // An empty old PATH adds no empty entry, which would read as the working folder.
  if (old.empty()) return std::string(dir);
  std::string joined(dir);
  joined += ':';
  joined += old;
  return joined;
}

}  // namespace pelmor::guestagent
