#include "agent/host/doors/controller.h"

#include "agent/cloud/assignment.h"
#include "agent/host/core/timezone.h"

namespace pelmor::host {

std::unique_ptr<cloud::HTTP> newController(const Config& cfg, const base::Logf& logf) {
  if (cfg.controller_url.empty()) return nullptr;
  base::Result<std::unique_ptr<cloud::HTTP>> client =
      cloud::NewHTTP(cfg.controller_url, cfg.controller_token);
  if (!client) {
    logf("controller: {} is not https; running without a controller", cfg.controller_url);
    return nullptr;
  }
  return std::move(*client);
}

api::NodeInfo nodeInfo(const Config& cfg, const std::string& localtime) {
  return api::NodeInfo{cfg.node, cfg.role, internal::localTimezone(localtime)};
}

std::string resolveTenant(const Config& cfg, const base::Context& ctx, cloud::CloudClient* client,
                          const base::Logf& logf) {
  return cloud::Resolve(ctx, client, cfg.assignment_cache, logf, nodeInfo(cfg)).tenant;
}

}  // namespace pelmor::host
