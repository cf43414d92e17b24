// What the readiness manager asks of the guest, and an adapter over the guest agent's client.
#pragma once

#include <string>
#include <string_view>

#include "agent/guestagent/client/records_cluster.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::guestagent {
class Client;
}

namespace pelmor::guest {

// The one question the health URL needs: the address with its prefix length that the guest
// holds on `dev`, empty when it holds none.
class VIPReader {
 public:
  virtual ~VIPReader() = default;
  virtual base::Result<std::string> VIP(const base::Context& ctx, std::string_view dev) = 0;
};

// The guest operations the manager uses; implementations are safe for concurrent calls.
class Control : public VIPReader {
 public:
  // The guest fetches `url` and says whether it answered healthy.
  virtual base::Result<bool> AppHealth(const base::Context& ctx, std::string_view url) = 0;
  virtual base::Result<guestagent::Cluster> Cluster(const base::Context& ctx,
                                                    std::string_view resource) = 0;
  virtual base::Status ReactorPause(const base::Context& ctx, std::string_view snippet) = 0;
  virtual base::Status ReactorResume(const base::Context& ctx, std::string_view snippet) = 0;
  virtual base::Result<std::string> SystemPath(const base::Context& ctx) = 0;
  virtual base::Status WriteCert(const base::Context& ctx, std::string_view cert,
                                 std::string_view key) = 0;
};

// Control over a handshaken client, which must outlive the adapter.
class ClientControl final : public Control {
 public:
  explicit ClientControl(guestagent::Client& client) : client_(client) {}

  base::Result<std::string> VIP(const base::Context& ctx, std::string_view dev) override;
  base::Result<bool> AppHealth(const base::Context& ctx, std::string_view url) override;
  base::Result<guestagent::Cluster> Cluster(const base::Context& ctx,
                                            std::string_view resource) override;
  base::Status ReactorPause(const base::Context& ctx, std::string_view snippet) override;
  base::Status ReactorResume(const base::Context& ctx, std::string_view snippet) override;
  base::Result<std::string> SystemPath(const base::Context& ctx) override;
  base::Status WriteCert(const base::Context& ctx, std::string_view cert,
                         std::string_view key) override;

 private:
  guestagent::Client& client_;
};

}  // namespace pelmor::guest
