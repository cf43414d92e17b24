// The TLS certificate chain and key, read from their files and reloaded when either file's
// modification time changes; the last good pair stays in use while a newer one is bad.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "reverse-proxy/file_stamp.h"

struct ssl_st;

namespace pelmor::reverseproxy {

// A loaded chain with its private key (OpenSSL objects, kept in the .cc).
struct CertPair;

class CertReloader {
 public:
  CertReloader(std::string cert_path, std::string key_path, base::Logf log);

  // The pair for a handshake, loading it when a file changed; the error when no pair was ever
  // loaded. A failed reload beside a held pair is logged when its text differs from the last.
  base::Result<std::shared_ptr<const CertPair>> getCertificate();
  // Whether getCertificate would give a pair now.
  bool held();
  bool changed();
  base::Result<std::shared_ptr<const CertPair>> load();

  // Puts the current pair on a connection in its handshake.
  base::Status UseOn(ssl_st* ssl);

 private:
  const std::string cert_path_;
  const std::string key_path_;
  base::ChangeLog failures_;
  std::shared_mutex mu_;
  std::shared_ptr<const CertPair> cached_;
  std::optional<FileStamp> cert_time_;
  std::optional<FileStamp> key_time_;
};

}  // namespace pelmor::reverseproxy
