/*
 * Fills a string from the system-preferred generator, in chunks because the call takes a 32-bit
 * length.
 */
#include <limits>

#include "base/crypto/random.h"
// bcrypt.h needs windows.h's types first.
// clang-format off
#include "base/win32.h"
#include <bcrypt.h>
// clang-format on

namespace pelmor::crypto {

base::Result<std::string> RandomBytes(size_t count) {
  std::string out(count, '\0');
  size_t filled = 0;
  while (filled < count) {
    // On 64-bit builds a count of 5 GiB takes two rounds: 4294967295 bytes, then the remaining
    // 1073741825.
    ULONG chunk =
        static_cast<ULONG>(std::min<size_t>(count - filled, std::numeric_limits<ULONG>::max()));
    NTSTATUS status = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + filled),
                                        chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return base::Fail(base::Error::FromErrno(EIO, "BCryptGenRandom"));
    filled += chunk;
  }
  return out;
}

}  // namespace pelmor::crypto
