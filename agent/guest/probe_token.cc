/*
 * Hex-encodes 16 random bytes behind a fixed prefix; a failed draw returns its error and no token.
 */
#include "agent/guest/probe_token.h"

#include "base/crypto/hex.h"
#include "base/crypto/random.h"

namespace pelmor::guest {

base::Result<std::string> newToken() {
  base::Result<std::string> bytes = crypto::RandomBytes(16);
  if (!bytes) return base::Fail(bytes.error());
  return "pelmor-" + crypto::HexEncode(*bytes);
}

}  // namespace pelmor::guest
