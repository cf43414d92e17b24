/*
 * Reads a streamed body into one string, and wraps a string as such a stream.
 */
#include "base/http/body.h"

#include <cstring>
#include <memory>

namespace pelmor::http {

base::Result<std::string> ReadAll(const BodySource& source, int64_t limit) {
  std::string out;
  if (!source) return out;
  char buffer[16384];
  while (true) {
    base::Result<size_t> n = source(std::span<char>(buffer, sizeof buffer));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    // Checked before the append: with a limit of 10, ten bytes pass and the eleventh fails.
    if (limit >= 0 && static_cast<int64_t>(out.size() + *n) > limit) {
      return base::Fail(kErrBodyTooLarge);
    }
    out.append(buffer, *n);
  }
}

BodySource StringSource(std::string text) {
  // Shared, so copies of the source continue from one offset.
  auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(text), 0);
  return [state](std::span<char> buffer) -> base::Result<size_t> {
    auto& [data, offset] = *state;
    size_t n = std::min(buffer.size(), data.size() - offset);
    std::memcpy(buffer.data(), data.data() + offset, n);
    offset += n;
    return n;
  };
}

}  // namespace pelmor::http
