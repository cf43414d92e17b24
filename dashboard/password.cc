/*
 * Draws 20 random bytes and turns each into one character by its remainder modulo the alphabet's
 * length, handing a failed draw back to the caller.
 */
#include "dashboard/password.h"

#include <string_view>

#include "base/crypto/random.h"

namespace pelmor::dashboard {

base::Result<std::string> NewPassword() {
  static constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
  base::Result<std::string> bytes = crypto::RandomBytes(20);
  if (!bytes) return bytes;
  std::string password;
  for (unsigned char b : *bytes) password += kAlphabet[b % kAlphabet.size()];
  return password;
}

}  // namespace pelmor::dashboard
