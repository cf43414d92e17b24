// What the status pass asks the guest, and the service address it remembers between questions.
#pragma once

#include <optional>
#include <string>

#include "agent/guestagent/client/records_cluster.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::host {

// What the status asks the guest; the control-channel client offers it beside GuestReader.
class StatusReader {
 public:
  virtual ~StatusReader() = default;
  virtual base::Result<guestagent::Cluster> Cluster(const base::Context& ctx,
                                                    const std::string& resource) = 0;
  virtual base::Result<bool> AppActive(const base::Context& ctx, const std::string& unit) = 0;
  // The guest fetches `url` and says whether it is healthy.
  virtual base::Result<bool> AppHealth(const base::Context& ctx, const std::string& url) = 0;
  virtual base::Result<std::string> AppHealthOf(const base::Context& ctx,
                                                const std::string& app) = 0;
  virtual base::Result<std::string> MDNSPublished(const base::Context& ctx) = 0;
  virtual base::Result<std::string> MDNSOther(const base::Context& ctx) = 0;
  // The address with its prefix length that the guest holds on `dev`, empty when none.
  virtual base::Result<std::string> VIP(const base::Context& ctx, const std::string& dev) = 0;
  // The bundle release the guest named in its handshake, empty when it named none.
  virtual std::string Bundle() = 0;
};

// A remembered answer to the guest's service-address question.
struct VipAnswer {
  std::string cidr;
  std::optional<base::Error> err;
};

}  // namespace pelmor::host
