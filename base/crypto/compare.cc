#include "base/crypto/compare.h"

#include <openssl/crypto.h>

namespace pelmor::crypto {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace pelmor::crypto
