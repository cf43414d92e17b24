// The remote-access name card: the household's own name under the maker's domain, as the
// name-service runner reports it, with what this dashboard asked of it and the household's
// putting-off of the step.
#pragma once

#include <optional>
#include <string>

#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json.h"
#include "base/time.h"
#include "dashboard/app.h"
#include "dashboard/page_set.h"

namespace pelmor::dashboard {

inline constexpr char kNeskSkipFile[] = "nesk-skip.json";
// Putting the step off hides it this long.
inline constexpr base::Duration kNeskSkipFor = std::chrono::hours(5 * 24);
// A recheck shows the check as running again for this long.
inline constexpr base::Duration kNeskRecheckShows = std::chrono::seconds(30);

// nesk-skip.json.
struct NeskSkip {
  bool skipped = false;
  base::Time at = base::kZeroTime;
};
PELMOR_JSON_FIELDS(NeskSkip, (skipped, "skipped"), (at, "at"));

struct NeskView {
  std::string state, name, email, reason, resolves, address;
  std::string cert_until;  // "9 Mar 2026"; empty without a certificate
  bool skipped = false;
  std::string recheck_err;
  std::optional<NeskAsk> asked;
  bool on_home = false;
  std::string host;

  // Whether the card still changes by itself, so that its fragment keeps polling.
  bool Refresh() const;
};

// The card, or nothing while the record names no name. Forgets a claim the record now speaks
// for and a recheck that is over.
std::optional<NeskView> NeskState(App& app);

// The home page's address step is owed: not put off, and not registered or blocked.
bool AddressOwed(const std::optional<NeskView>& card);

// "https://" and the registered name, when the page should offer it (the request did not come
// through the name and the name resolves with a certificate); else empty.
std::string SecureOffer(const std::optional<NeskView>& card, const http::Request& request);

// The card for the request: `OnHome` on "/" or with the query key "home", `Host` its host.
std::optional<NeskView> NeskFor(App& app, const http::Request& request);

// The model's `Nesk`, `Secure` and `Steps.Address` members.
void AddNeskView(PageData& data, const std::optional<NeskView>& card, const http::Request& request);

// POST "/nesk/claim" (form value "email"): asks the host to claim the name for the address.
http::Response RequestNesk(App& app, http::Request& request);

// POST "/nesk/recheck": asks the host to check again that the home network finds the name.
http::Response RecheckNesk(App& app, http::Request& request);

// POST "/nesk/skip" (form value "undo"): puts the step off, or takes that back.
http::Response SkipNesk(App& app, http::Request& request);

}  // namespace pelmor::dashboard
