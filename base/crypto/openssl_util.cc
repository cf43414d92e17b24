#include "base/crypto/openssl_util.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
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

std::string CurveName(const EVP_PKEY* key) {
  char group[64] = {};
  size_t length = 0;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group),
                                     &length) != 1) {
    ERR_clear_error();
    return {};
  }
  return std::string(group, length);
}

std::string BioContents(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  if (length <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<size_t>(length));
}

}  // namespace pelmor::crypto::internal
