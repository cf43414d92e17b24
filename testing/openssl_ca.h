// A certificate authority made with the real `openssl` command line, for tests of code that
// checks certificates signed by someone else (a controller, a name service).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace pelmor::testing {

class OpensslCa {
 public:
  // False when the `openssl` command is missing: skip with PELMOR_SKIP_WITHOUT_PEER.
  static bool Available();
  // A fresh P-256 CA with its files in `dir`, which must exist and stay while the CA is used.
  static base::Result<OpensslCa> Create(std::string dir);
  // Create, for a test's set-up: without `openssl` the test is skipped (failed where peers are
  // required) and a CA that cannot be made fails it; either way nothing is given and the set-up
  // returns.
  static std::optional<OpensslCa> ForTest(std::string dir);

  // Signs a certificate (PEM) for the PKCS#10 request `csr_der`, valid from `not_before` to
  // `not_after` (whole seconds), naming `dns_names` as its subject alternative names (none: no
  // such extension). The request's own extensions are not copied.
  base::Result<std::string> Sign(std::string_view csr_der,
                                 const std::vector<std::string>& dns_names, base::Time not_before,
                                 base::Time not_after);
  // The same, valid from an hour ago for a day.
  base::Result<std::string> Sign(std::string_view csr_der,
                                 const std::vector<std::string>& dns_names);

  // The CA's certificate and key (PEM), for peers that sign with the CA themselves.
  std::string CertFile() const { return dir_ + "/ca.pem"; }
  std::string KeyFile() const { return dir_ + "/ca.key"; }

 private:
  explicit OpensslCa(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
  int signed_ = 0;
};

}  // namespace pelmor::testing
