// Whether a certificate can be put to work with a key held on this machine, before it replaces
// one that works.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace pelmor::crypto {

// The reasons CheckCertificate refuses a readable certificate; its errors wrap one of them.
inline constexpr base::Sentinel kErrCertKeyMismatch{"certificate does not match the private key"};
inline constexpr base::Sentinel kErrCertName{"certificate is not valid for the name"};
inline constexpr base::Sentinel kErrCertNotYetValid{"certificate is not yet valid"};
inline constexpr base::Sentinel kErrCertExpired{"certificate has expired"};

// Checks the first certificate of `cert_pem` (the leaf; a chain may follow) against the P-256
// key in `key_pem` (SEC 1, "EC PRIVATE KEY"): its public key is the key's, it covers `name`
// through its subject alternative DNS names as Certificate::MatchesHost matches them ("*."
// wildcards on a whole left-most label; the subject's common name is never consulted), and
// `now` lies within its validity. The chain up to a root is left to the TLS peer that verifies
// it.
base::Status CheckCertificate(std::string_view cert_pem, std::string_view key_pem,
                              std::string_view name, base::Time now);

}  // namespace pelmor::crypto
