// Parse on arbitrary bytes: no crash, no hang, and a success only for a manifest that validates.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shared/manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = pelmor::manifest::Parse(bytes);
  if (parsed) {
    if (!parsed->manifest.Validate() || parsed->identity.size() != 71) std::abort();
  } else if (!parsed.error().Is(pelmor::manifest::kErrInvalid)) {
    std::abort();
  }
  return 0;
}
