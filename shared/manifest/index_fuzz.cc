// ParseIndex on arbitrary bytes: no crash, no hang, every failure a content failure, and a success
// only for an index that validates again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shared/manifest/index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto index = pelmor::manifest::ParseIndex(bytes);
  if (index) {
    if (!index->Validate() || index->apps.empty()) std::abort();
  } else if (!index.error().Is(pelmor::manifest::kErrInvalid)) {
    std::abort();
  }
  return 0;
}
