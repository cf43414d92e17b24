// X.509 certificates: reading, the facts callers check, host names and chains.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

struct x509_st;

namespace pelmor::crypto {

// One parsed certificate. Copies share the same immutable certificate.
class Certificate {
 public:
  static base::Result<Certificate> FromDer(std::string_view der);
  // Every "CERTIFICATE" block of a PEM text, in order; other blocks are skipped. A text without
  // any certificate, or with one that does not parse, fails.
  static base::Result<std::vector<Certificate>> ParsePem(std::string_view pem);

  std::string Der() const;
  // The subject as RFC 2253 text ("CN=oak.example,O=Household").
  std::string Subject() const;
  std::string CommonName() const;
  std::vector<std::string> DnsNames() const;
  // Validity bounds; instants past the range of base::Time (after 2262) read as its maximum.
  base::Time NotBefore() const;
  base::Time NotAfter() const;

  // Whether the certificate is valid for `host` (a DNS name or an IP address), as Go's
  // VerifyHostname: subject alternative names only, "*." wildcards on whole left-most labels.
  bool MatchesHost(std::string_view host) const;

  // Verifies this certificate up to a root in `ca_file` (PEM), through `intermediates`, at the
  // instant `at`. Fails with "x509: " and OpenSSL's reason ("certificate has expired", ...).
  base::Status VerifyChain(std::span<const Certificate> intermediates, const std::string& ca_file,
                           base::Time at) const;

 private:
  explicit Certificate(std::shared_ptr<x509_st> cert) : cert_(std::move(cert)) {}
  std::shared_ptr<x509_st> cert_;
};

}  // namespace pelmor::crypto
