/*
 * Copies eight bytes from RandomBytes into an integer, which stays zero if they cannot be had.
 */
#include "base/crypto/random.h"

#include <cstring>

namespace pelmor::crypto {

uint64_t RandomBits64() {
  uint64_t bits = 0;
  if (base::Result<std::string> random = RandomBytes(sizeof bits); random) {
    std::memcpy(&bits, random->data(), sizeof bits);
  }
  return bits;
}

}  // namespace pelmor::crypto
