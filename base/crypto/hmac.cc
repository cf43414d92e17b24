#include "base/crypto/hmac.h"

#include <openssl/hmac.h>

#include "base/crypto/openssl_util.h"
#include "base/crypto/sha256.h"

namespace pelmor::crypto {

std::string HmacSha256(std::string_view key, std::string_view message) {
  std::string mac(kSha256Size, '\0');
  unsigned int length = 0;
  // HMAC() takes a null key pointer as "no key"; an empty key must still be a valid pointer.
  static const unsigned char kEmpty = 0;
  const unsigned char* key_bytes = key.empty() ? &kEmpty : internal::Uchars(key);
  if (HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()), internal::Uchars(message),
           message.size(), reinterpret_cast<unsigned char*>(mac.data()), &length) == nullptr ||
      length != kSha256Size) {
    internal::DieOnOpenSsl("hmac-sha256");
  }
  return mac;
}

}  // namespace pelmor::crypto
