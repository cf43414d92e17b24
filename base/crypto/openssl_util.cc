#include "base/crypto/openssl_util.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>

namespace pelmor::crypto::internal {

base::Error OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string message(what);
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    message += ": ";
    message += reason != nullptr ? reason : "unknown OpenSSL error";
  }
  ERR_clear_error();
  return base::Error(std::move(message));
}

void ClearOpenSslErrors() { ERR_clear_error(); }

void DieOnOpenSsl(std::string_view what) {
  base::Error error = OpenSslError(what);
  std::fprintf(stderr, "crypto: fatal: %s\n", error.message().c_str());
  std::abort();
}

std::string BioContents(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  if (length <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<size_t>(length));
}

}  // namespace pelmor::crypto::internal
