/*
 * Draws join codes by rejection sampling over 32-bit numbers, and strips typed text to its digits
 * so that it can be looked up as a code.
 */
#include "dashboard/join_code.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/crypto/random.h"

namespace pelmor::dashboard {

base::Result<std::string> NewJoinCode() { return NewJoinCode(crypto::RandomBytes); }

base::Result<std::string> NewJoinCode(const RandomSource& random) {
  constexpr uint64_t kCodes = 1000000;
  // 4294967296 / 1000000 * 1000000 is 4294000000, so the top 967296 values are rejected.
  constexpr uint64_t kLimit = (uint64_t{1} << 32) / kCodes * kCodes;
  while (true) {
    base::Result<std::string> bytes = random(4);
    if (!bytes) return base::Fail(bytes.error());
    if (bytes->size() != 4) return base::Fail(base::Errorf("short random read"));
    uint64_t n = 0;
    // Reading the bytes as unsigned keeps those above 127 from sign-extending into `n`.
    for (unsigned char b : *bytes) n = n << 8 | b;
    if (n < kLimit) return fmt::format("{:06}", n % kCodes);
  }
}

std::string JoinCodeDigits(std::string_view typed) {
  std::string digits;
  for (char c : typed) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

}  // namespace pelmor::dashboard
