/*
 * Builds a flock's certificate names and the line-feed-joined texts that get signed; field order,
 * separators and the missing final line feed are part of the signed bytes, so changing them
 * invalidates signatures.
 */
#include "shared/nesk/nesk.h"

#include <fmt/format.h>

#include "base/base64.h"

namespace pelmor::nesk {

CertNames Names(std::string_view flock, std::string_view domain) {
  std::string name = fmt::format("{}.{}", flock, domain);
  return CertNames{name, "*." + name};
}

std::string CanonicalCert(std::string_view flock, std::string_view csr_der, int64_t unix_seconds) {
  return fmt::format("{}\n{}\n{}", flock, base::kBase64Std.Encode(csr_der), unix_seconds);
}

std::string CanonicalA(std::string_view name, std::string_view address, int64_t unix_seconds) {
  return fmt::format("{}\n{}\n{}", name, address, unix_seconds);
}

}  // namespace pelmor::nesk
