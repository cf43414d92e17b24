#include <cerrno>
#include <cstring>

#include "base/errno_text.h"

namespace pelmor::base::internal {

std::string ErrnoText(int errno_value) {
  // strerror_r in its GNU form returns the text; a thread-safe stand-in for strerror.
  char buffer[256];
  std::string text = strerror_r(errno_value, buffer, sizeof buffer);
  // Go's texts are glibc's with a lower-case first letter ("permission denied"); callers quote
  // them.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && errno_value != EDOTDOT) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  if (errno_value == ESTALE) text = "stale NFS file handle";
  return text;
}

}  // namespace pelmor::base::internal
