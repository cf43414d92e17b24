/*
 * Reads a file in pieces of up to 64 KiB until a read returns nothing, and drops what it has on an
 * error or an excess.
 */
#include "base/read_file.h"

#include "base/input_file.h"

namespace pelmor::base {

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  Result<InputFile> file = InputFile::Open(path);
  if (!file) return Fail(file.error());
  std::string content;
  char buffer[64 * 1024];
  while (true) {
    Result<size_t> n = file->Read(buffer, sizeof buffer);
    if (!n) return Fail(n.error());
    if (*n == 0) return content;
    content.append(buffer, *n);
    // Exactly limit bytes still pass; content overshoots by at most one buffer before the refusal.
    if (content.size() > limit) return Fail(internal::FileTooLargeError(path, limit));
  }
}

namespace internal {

Error FileTooLargeError(const std::string& path, size_t limit) {
  return Error::Wrapping(fmt::format("read {}: file too large (more than {} bytes)", path, limit),
                         {Error(kErrFileTooLarge)});
}

}  // namespace internal

}  // namespace pelmor::base
