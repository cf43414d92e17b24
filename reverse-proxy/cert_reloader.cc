/*
 * Keeps a TLS certificate and its key in memory and puts them on connections, reading the files
 * again once either one's stamp differs. UseOn asks getCertificate, which compares stamps, loads
 * when needed and falls back to the pair already held when the new files do not load. The mutex
 * guards the held pair and its stamps, while the files are examined and read outside it. Pairs are
 * shared and never altered once loaded, so a replaced one lives on until its last user lets go.
 */
#include "reverse-proxy/cert_reloader.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "base/read_file.h"

namespace pelmor::reverseproxy {

// Owns all three objects. The free functions accept null, so a pair abandoned half filled is
// released correctly too.
struct CertPair {
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;  // the certificates after the leaf
  EVP_PKEY* key = nullptr;
  ~CertPair() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Bio MemoryBio(const std::string& text) {
  // The BIO reads the string's own bytes without copying them, so the text must outlive it.
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

// Both files read as one pair, with the texts Go's tls.LoadX509KeyPair gives.
base::Result<std::shared_ptr<const CertPair>> ReadPair(const std::string& cert_path,
                                                       const std::string& key_path) {
  auto cert_text = base::ReadFile(cert_path);
  if (!cert_text) return base::Fail(cert_text.error());
  auto key_text = base::ReadFile(key_path);
  if (!key_text) return base::Fail(key_text.error());
  auto pair = std::make_shared<CertPair>();
  pair->chain = sk_X509_new_null();
  Bio certs = MemoryBio(*cert_text);
  while (X509* cert = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    if (!pair->leaf) {
      pair->leaf = cert;
    } else {
      // The stack takes over the reference, and the pair's destructor frees it.
      sk_X509_push(pair->chain, cert);
    }
  }
  // Reaching the end of the input leaves an error on OpenSSL's queue for this thread, which a
  // later TLS call could mistake for its own.
  ERR_clear_error();
  if (!pair->leaf) {
    return base::Fail(base::Errorf("tls: failed to find any PEM data in certificate input"));
  }
  Bio key = MemoryBio(*key_text);
  pair->key = PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  if (!pair->key) return base::Fail(base::Errorf("tls: failed to find any PEM data in key input"));
  // Catches a renewal seen halfway, with a new certificate beside the old key, before it can
  // replace a working pair.
  if (X509_check_private_key(pair->leaf, pair->key) != 1) {
    ERR_clear_error();
    return base::Fail(base::Errorf("tls: private key does not match public key"));
  }
  return std::shared_ptr<const CertPair>(std::move(pair));
}

}  // namespace

CertReloader::CertReloader(std::string cert_path, std::string key_path, base::Logf log)
    : cert_path_(std::move(cert_path)), key_path_(std::move(key_path)), failures_(std::move(log)) {}

bool CertReloader::changed() {
  std::optional<FileStamp> cert = StampOf(cert_path_);
  std::optional<FileStamp> key = StampOf(key_path_);
  std::shared_lock lock(mu_);
  // A file that cannot be examined counts as changed, so that load() runs and finds the actual
  // error.
  return !cert || !key || !cached_ || !cert_time_ || !key_time_ || !(*cert == *cert_time_) ||
         !(*key == *key_time_);
}

base::Result<std::shared_ptr<const CertPair>> CertReloader::load() {
  // The stamps before the read, as the route reloader takes its own.
  std::optional<FileStamp> cert = StampOf(cert_path_);
  std::optional<FileStamp> key = StampOf(key_path_);
  auto pair = ReadPair(cert_path_, key_path_);
  // A failed read leaves the held pair and its stamps alone, so the next call sees the change
  // again and retries.
  if (!pair) return pair;
  std::unique_lock lock(mu_);
  cached_ = *pair;
  if (cert) cert_time_ = cert;
  if (key) key_time_ = key;
  return pair;
}

base::Result<std::shared_ptr<const CertPair>> CertReloader::getCertificate() {
  if (!changed()) {
    std::shared_lock lock(mu_);
    // Another thread may have stored a newer pair since the check. That is fine, as load() only
    // ever puts a complete pair here.
    return cached_;
  }
  auto loaded = load();
  if (loaded) {
    failures_.Forget();
    return loaded;
  }
  std::shared_ptr<const CertPair> held;
  {
    std::shared_lock lock(mu_);
    held = cached_;
  }
  // With nothing to fall back on, the caller gets the error itself and nothing is said to the log
  // here.
  if (!held) return loaded;
  failures_.Say("reverse-proxy: cert reload failed, keeping the current cert: {}",
                loaded.error().message());
  return held;
}

// May read the files, and is also true when only an older pair could be kept.
bool CertReloader::held() { return getCertificate().has_value(); }

base::Status CertReloader::UseOn(ssl_st* ssl) {
  auto pair = getCertificate();
  if (!pair) return base::Fail(pair.error());
  // The connection takes its own references, so a reload during the handshake frees nothing.
  if (SSL_use_cert_and_key(ssl, (*pair)->leaf, (*pair)->key, (*pair)->chain, 1) != 1) {
    ERR_clear_error();
    return base::Fail(base::Errorf("tls: the certificate could not be used"));
  }
  return {};
}

}  // namespace pelmor::reverseproxy
