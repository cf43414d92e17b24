// The guest OS update: whether a release of the signed "vm" channel applies to this machine,
// staging its image beside the running one, and handing it to the image upgrade.
#pragma once

#include <string>
#include <string_view>

#include "agent/host/core/config.h"
#include "agent/host/machine/guest_system.h"
#include "agent/install/decision.h"
#include "agent/install/fetcher.h"
#include "agent/install/manifest.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "shared/api/directive.h"
#include "shared/notify/alert.h"

namespace pelmor::http {
class Client;
}

namespace pelmor::host {

inline constexpr std::string_view kGuestChain = "vm";
inline constexpr std::string_view kGuestPlatform = "amd64";
inline constexpr std::string_view kGuestArtifact = "nixos.qcow2.zst";
// Resolving the target, the pin's floor and the running system.
inline constexpr base::Duration kGuestResolveBound = std::chrono::seconds(120);
// Staging (download, expansion, flush) has its own bound, so that a slow link never eats the
// boot's and the health gate's share of the upgrade budget.
inline constexpr base::Duration kGuestStageBound = std::chrono::hours(2);
inline constexpr base::Duration kDefaultUpgradeBudget = std::chrono::minutes(15);

// What applyGuestUpdate reaches beyond the configuration.
struct GuestUpdateTools {
  SystemReader* reader = nullptr;
  Upgrader* upgrader = nullptr;  // none: this node has no guest
  notify::Notifier* n = nullptr;
  // The manifests' client; none: the fetcher's own, which bounds each request to 30 min.
  http::Client* resolve_client = nullptr;
  // The image's client, bounded only by the staging context; none: one of this module's own.
  http::Client* image_client = nullptr;
};

// The directives "update-vm" and "upgrade-system": resolve, decide, stage, upgrade. Never fails:
// every way out is one outcome.
api::DirectiveOutcome applyGuestUpdate(const Config& cfg, const base::Context& ctx,
                                       const api::Directive& d, const GuestUpdateTools& tools,
                                       const base::Logf& logf);

// The budget of an upgrade-like step: UPGRADE_BUDGET, else kDefaultUpgradeBudget.
base::Duration upgradeBudget(const Config& cfg);

// The directive "rescue": the guest rebuilt on its image through `up` (none: this node has no
// guest), under the upgrade budget with the beat leased meanwhile. Never fails: every way out is
// one outcome.
api::DirectiveOutcome applyRescue(const Config& cfg, const base::Context& ctx,
                                  const api::Directive& d, Upgrader* up, const base::Logf& logf);

namespace internal {

// Whether `want` should be installed for `target`, given the record `have`, the stable floor
// `stable` (pinned targets), the running system and this agent's release.
base::Result<install::Decision> decideGuest(std::string_view target, const install::Manifest& want,
                                            const install::Manifest* have,
                                            const install::Manifest* stable,
                                            std::string_view running, std::string_view agent);

// Downloads, checks and expands the release's image into a stage folder beside GUEST_IMAGE,
// flushes it and renames it to GUEST_IMAGE.next.
base::Status stageGuestImage(const Config& cfg, const base::Context& ctx,
                             const install::Fetcher& fetcher, const install::Manifest& release,
                             const base::Logf& logf);

// A client for image downloads whose requests only their context bounds.
http::Client& imageClient();

}  // namespace internal
}  // namespace pelmor::host
