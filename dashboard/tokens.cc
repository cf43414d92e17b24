/*
 * Mints random secrets and hashes tokens, both as hex text. Each of the 32 random bytes becomes
 * two characters, and a failed read yields no token.
 */
#include "dashboard/tokens.h"

#include "base/crypto/hex.h"
#include "base/crypto/random.h"
#include "base/crypto/sha256.h"

namespace pelmor::dashboard {

base::Result<std::string> NewSecret() {
  base::Result<std::string> bytes = crypto::RandomBytes(32);
  if (!bytes) return base::Fail(base::Wrapf(bytes.error(), "mint a token"));
  return crypto::HexEncode(*bytes);
}

std::string HashToken(std::string_view token) { return crypto::HexEncode(crypto::Sha256(token)); }

}  // namespace pelmor::dashboard
