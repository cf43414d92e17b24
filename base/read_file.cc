#include "base/read_file.h"

namespace pelmor::base::internal {

Error FileTooLargeError(const std::string& path, size_t limit) {
  return Error::Wrapping(fmt::format("read {}: file too large (more than {} bytes)", path, limit),
                         {Error(kErrFileTooLarge)});
}

}  // namespace pelmor::base::internal
