// The key and certificate request that one observe pass holds for the controller: made on the
// controller's request, carried by the next reports, used when the certificate comes back.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "agent/host/core/pending_csr.h"
#include "base/error.h"

namespace pelmor::host {

// One per observe pass, so a key made before the control channel was last re-established is
// gone. Thread-safe: the request runs in the loop, the certificate's write in an act's task.
class CertRequester final : public PendingCSR {
 public:
  // Makes a fresh P-256 key and a request for `name` (its common name and one DNS name), and
  // replaces what was held only when both were made.
  base::Status request(std::string_view name);
  // The held key (SEC 1 PEM) when `name` is the held name, else "".
  std::string keyFor(std::string_view name) const;
  // The request (DER) waiting for a report to carry it; "" when none.
  std::string pending() override;
  // After a report that carried `carried` succeeded: the request is no longer pending, unless a
  // newer one replaced it meanwhile.
  void clearIf(const std::string& carried) override;

 private:
  mutable std::mutex mutex_;
  std::string name_;
  std::string key_pem_;
  std::string pending_csr_;
};

}  // namespace pelmor::host
