// Shared plumbing for the folder's OpenSSL calls: owning pointers, byte views and turning the
// OpenSSL error queue into base::Error. Internal to base/crypto; not for other folders.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmor::crypto::internal {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;

inline const unsigned char* Uchars(std::string_view bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

// "<what>: <first reason in the queue>" (or just `what` when the queue is empty); always leaves
// the thread's error queue empty so that no failure leaks into a later, unrelated call.
base::Error OpenSslError(std::string_view what);

// Drops whatever OpenSSL queued for a failure that the caller answers on its own terms.
void ClearOpenSslErrors();

// For operations that cannot fail on valid input with a working library (hashing, signing with a
// validated key): a failure means OpenSSL itself is broken, and we stop rather than go on with a
// wrong digest or signature.
[[noreturn]] void DieOnOpenSsl(std::string_view what);

// The curve of an EC key by its short name ("prime256v1"), or "" for other keys.
std::string CurveName(const EVP_PKEY* key);

// The whole of a memory BIO as bytes.
std::string BioContents(BIO* bio);

// The DER encoding of an object through its i2d_ function.
template <typename T>
base::Result<std::string> ToDer(const T* object, int (*i2d)(const T*, unsigned char**),
                                std::string_view what) {
  unsigned char* out = nullptr;
  int length = i2d(object, &out);
  if (length <= 0) return base::Fail(OpenSslError(what));
  std::string der(reinterpret_cast<const char*>(out), static_cast<size_t>(length));
  OPENSSL_free(out);
  return der;
}

}  // namespace pelmor::crypto::internal
