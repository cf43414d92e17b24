// The name service's request and reply records, as they travel in JSON. Byte strings are
// standard padded base64 text; `ts` is Unix seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace pelmor::nesk {

// The clock skew the service allows between a signed request's `ts` and its own clock.
inline constexpr base::Duration kSkew = std::chrono::minutes(5);

struct ClaimRequest {
  std::string flock;
  std::string email;
  base::Bytes pubkey;  // the 32-byte Ed25519 public half of the flock's key
};
PELMOR_JSON_FIELDS(ClaimRequest, (flock, "flock"), (email, "email"), (pubkey, "pubkey"));

struct ClaimResponse {
  std::string id;
};
PELMOR_JSON_FIELDS(ClaimResponse, (id, "id"));

// A claim's state ("pending", "registered", or how it ended), and the record of a refusal.
struct ClaimStatus {
  std::string state;
  std::string reason;

  friend bool operator==(const ClaimStatus&, const ClaimStatus&) = default;
};
PELMOR_JSON_FIELDS(ClaimStatus, (state, "state"), (reason, "reason", kOmitEmpty));

struct CertRequest {
  std::string flock;
  base::Bytes csr;  // DER
  std::int64_t ts = 0;
  base::Bytes sig;  // Ed25519 over CanonicalCert
};
PELMOR_JSON_FIELDS(CertRequest, (flock, "flock"), (csr, "csr"), (ts, "ts"), (sig, "sig"));

struct CertResponse {
  std::string cert;  // PEM chain, the name's certificate first
};
PELMOR_JSON_FIELDS(CertResponse, (cert, "cert"));

struct ARequest {
  std::string name;
  std::string ip;
  std::int64_t ts = 0;
  base::Bytes sig;  // Ed25519 over CanonicalA
};
PELMOR_JSON_FIELDS(ARequest, (name, "name"), (ip, "ip"), (ts, "ts"), (sig, "sig"));

}  // namespace pelmor::nesk
