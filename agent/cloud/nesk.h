// The client of the maker's name service: claims of the flock's name, their status, the name's
// certificate and its address record. No request carries a credential; the certificate and the
// address are proved by the flock key's signature inside the record.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "shared/nesk/wire.h"

namespace pelmor::cloud {

// Largest reply kept: a claim or its status, a certificate chain.
inline constexpr int64_t kClaimReplyCap = 64 << 10;
inline constexpr int64_t kChainReplyCap = 1 << 20;

// What the name-service runner asks of the service; safe for concurrent calls.
class NeskClient {
 public:
  virtual ~NeskClient() = default;
  // The claim's id, or the service's refusal (409) with an empty id.
  using ClaimAnswer = std::pair<std::string, std::optional<nesk::ClaimStatus>>;
  virtual base::Result<ClaimAnswer> Claim(const base::Context& ctx,
                                          const nesk::ClaimRequest& request) = 0;
  virtual base::Result<nesk::ClaimStatus> ClaimStatus(const base::Context& ctx,
                                                      std::string_view id) = 0;
  // The issued chain's PEM text.
  virtual base::Result<std::string> Cert(const base::Context& ctx,
                                         const nesk::CertRequest& request) = 0;
  virtual base::Status SetA(const base::Context& ctx, const nesk::ARequest& request) = 0;
};

class Nesk final : public NeskClient {
 public:
  Nesk(std::string_view base, std::string_view worker, const http::ClientOptions& api_options,
       const http::ClientOptions& worker_options);

  base::Result<ClaimAnswer> Claim(const base::Context& ctx,
                                  const nesk::ClaimRequest& request) override;
  base::Result<nesk::ClaimStatus> ClaimStatus(const base::Context& ctx,
                                              std::string_view id) override;
  base::Result<std::string> Cert(const base::Context& ctx,
                                 const nesk::CertRequest& request) override;
  base::Status SetA(const base::Context& ctx, const nesk::ARequest& request) override;

 private:
  std::string base_;
  std::string worker_;
  std::unique_ptr<http::Client> hc_;         // the claim, its status, the address: 10 s each
  std::unique_ptr<http::Client> worker_hc_;  // the worker's own trust settings
  std::unique_ptr<http::Client> cert_hc_;    // the certificate: 240 s
};

// The service at `base` with its worker at `worker`, both https (or plain http on loopback):
// otherwise the error "<url> is not https" and no client.
base::Result<std::unique_ptr<Nesk>> NewNesk(std::string_view base, std::string_view worker,
                                            std::string_view ca_file = {});

}  // namespace pelmor::cloud
