// Home Assistant's onboarding and login interfaces, as the dashboard's sign-in bridge asks them:
// which first-run steps are done, making the first user, settling the analytics question, the
// core state, and a one-time login code of the owner minted by the planted integration.
#pragma once

#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace pelmor::hass {

inline constexpr base::Sentinel kErrNoOwner{"hass: Home Assistant has no owner account"};
inline constexpr base::Sentinel kErrNoMinter{
    "hass: the pelmor integration is not loaded in Home Assistant"};

// Each onboarding step by name, and whether it is done.
struct Steps {
  std::map<std::string, bool> done;

  // At least one step, and every step done; an empty map is not done.
  bool Done() const;
  // Whether the named step is there and done.
  bool Has(const std::string& step) const;
};

// Asked without credentials; a 404 means onboarding is over, all four steps done.
base::Result<Steps> OnboardingSteps(const base::Context& ctx, const std::string& base);
// Makes the first user; the auth code signs the browser in as that user.
base::Result<std::string> CreateUser(const base::Context& ctx, const std::string& base,
                                     const std::string& name, const std::string& username,
                                     const std::string& password, const std::string& client_id,
                                     const std::string& language);
// Answers the analytics question with the defaults; a 403 (already answered) is fine.
base::Status MarkAnalytics(const base::Context& ctx, const std::string& base,
                           const std::string& access_token);
// The core's state: "RUNNING" once it is up.
base::Result<std::string> CoreState(const base::Context& ctx, const std::string& base,
                                    const std::string& access_token);
// A one-time login code of the owner for `client_id`; kErrNoMinter when the integration does not
// answer, kErrNoOwner when there is no owner to sign in as.
base::Result<std::string> MintLogin(const base::Context& ctx, const std::string& base,
                                    const std::string& access_token, const std::string& client_id);

}  // namespace pelmor::hass
