/*
 * Builds the view of the household's registered name for the dashboard's pages and handles the
 * three forms that act on it: claim, recheck and skip. NeskState merges the host's record, the
 * saved skip and the last claim and recheck kept in the App; NeskFor adds what depends on the
 * request, and AddNeskView turns the result into template data. The forms store their outcome and
 * redirect back, so it shows when the next page is built. The claim and recheck records are shared
 * between requests and are touched under app.mu.
 */
#include "dashboard/nesk_card.h"

#include <kainjow/mustache.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "dashboard/answers.h"
#include "dashboard/asked.h"
#include "dashboard/hops.h"
#include "dashboard/host_nesk.h"
#include "dashboard/state_file.h"
#include "dashboard/zone.h"

namespace pelmor::dashboard {
namespace {

namespace mustache = kainjow::mustache;

// A putting-off lapses by itself once kNeskSkipFor has passed. A state file that cannot be read
// counts as not skipped, so the step is shown.
bool Skipped(const App& app) {
  NeskSkip skip;
  if (!ReadState(app.state_path, kNeskSkipFile, skip)) return false;
  return skip.skipped && app.now() - skip.at < kNeskSkipFor;
}

bool ClaimPending(const NeskView& v) { return v.asked && !v.asked->failed; }

}  // namespace

// True while the answer may still change without the user: the host reports pending, a claim was
// handed over and the name is not registered yet, or a registered name has no reachability result.
// The last also covers a running recheck, for which NeskState clears resolves.
bool NeskView::Refresh() const {
  if (state == "pending") return true;
  if (ClaimPending(*this) && state != "registered") return true;
  return state == "registered" && resolves.empty();
}

// Returns nothing when the host has no name on record. Besides reading, it drops claim and recheck
// records that no longer apply, so building a page can change the App.
std::optional<NeskView> NeskState(App& app) {
  const Nesk record = HostNesk(app);
  if (record.name.empty()) return std::nullopt;
  NeskView v;
  v.state = record.state;
  v.name = record.name;
  v.email = record.email;
  v.reason = record.reason;
  v.resolves = record.resolves;
  v.address = record.address;
  if (record.cert_until && !base::IsZero(record.cert_until->time)) {
    v.cert_until = DayWords(record.cert_until->time, Zone(app.files, app.zone_path));
  }
  v.skipped = Skipped(app);

  std::lock_guard lock(app.mu);
  // Once the host's record carries a state of its own, it speaks for the claim; only an ending
  // that brings the claim form back leaves the claim to be shown.
  if (app.nesk_asked && !app.nesk_asked->failed && !v.state.empty() && v.state != "expired" &&
      v.state != "refused") {
    app.nesk_asked.reset();
  }
  v.asked = app.nesk_asked;
  if (app.nesk_recheck) {
    // The order matters: a result other than "blocked" makes the recheck moot, a failed one keeps
    // its message, and one older than kNeskRecheckShows is dropped so that "blocked" shows again.
    if (v.resolves != "blocked") {
      app.nesk_recheck.reset();
    } else if (app.nesk_recheck->failed) {
      v.recheck_err = app.nesk_recheck->detail;
    } else if (app.now() - app.nesk_recheck->at >= kNeskRecheckShows) {
      app.nesk_recheck.reset();
    } else {
      v.resolves.clear();  // the check is running again
    }
  }
  return v;
}

// A registered name still counts as owed while it is blocked. Skipping silences both cases.
bool AddressOwed(const std::optional<NeskView>& card) {
  return card && !card->skipped && (card->state != "registered" || card->resolves == "blocked");
}

// Empty means no offer. The link is given when the name is registered, resolves and has a
// certificate date, and the request did not already come in under that name.
std::string SecureOffer(const std::optional<NeskView>& card, const http::Request& request) {
  if (!card || HostOf(request) == card->name) return "";
  if (card->state != "registered" || card->resolves != "yes" || card->cert_until.empty()) return "";
  return "https://" + card->name;
}

std::optional<NeskView> NeskFor(App& app, const http::Request& request) {
  std::optional<NeskView> card = NeskState(app);
  if (card) {
    card->on_home = request.path == "/" || request.Query().Has("home");
    card->host = HostOf(request);
  }
  return card;
}

// The first two keys sit at the top level of the page data; the rest go under "Nesk", which is
// absent when there is no card.
void AddNeskView(PageData& data, const std::optional<NeskView>& card,
                 const http::Request& request) {
  if (const std::string secure = SecureOffer(card, request); !secure.empty()) {
    data.set("Secure", secure);
  }
  if (AddressOwed(card)) data.set("AddressStep", true);
  if (!card) return;
  mustache::data n;
  // Empty values leave their key unset.
  auto text = [&n](const char* key, const std::string& value) {
    if (!value.empty()) n.set(key, value);
  };
  text("State", card->state);
  text("Name", card->name);
  text("Email", card->email);
  text("Reason", card->reason);
  text("Resolves", card->resolves);
  text("Address", card->address);
  text("CertUntil", card->cert_until);
  text("RecheckErr", card->recheck_err);
  text("Host", card->host);
  n.set("Pending", card->state == "pending");
  n.set("Registered", card->state == "registered");
  n.set("Refused", card->state == "refused");
  n.set("Expired", card->state == "expired");
  n.set("Blocked", card->resolves == "blocked");
  n.set("Resolved", card->resolves == "yes");
  n.set("Skipped", card->skipped);
  n.set("OnHome", card->on_home);
  n.set("Refresh", card->Refresh());
  n.set("Polls", ClaimPending(*card));
  // The address card when the name works or is on its way; the step otherwise.
  n.set("ShowCard", card->state == "registered" && card->resolves != "blocked");
  if (card->asked) {
    mustache::data asked;
    text("AskedEmail", card->asked->email);
    asked.set("Failed", card->asked->failed);
    if (!card->asked->detail.empty()) asked.set("Detail", card->asked->detail);
    n.set("Asked", asked);
  }
  data.set("Nesk", n);
}

http::Response RequestNesk(App& app, http::Request& request) {
  (void)request.ParseForm();
  const std::string email(base::TrimSpace(request.FormValue("email")));
  if (email.empty() || email.find('@') == std::string::npos) {
    return PlainError("an email address is needed to register a name\n", 400);
  }
  // The lock is taken after Ask returns, so other pages are not held up while the host is asked. A
  // failed claim is stored as well, which lets the card show why.
  const Asked asked = Ask(request.context, app, kinds::kNeskClaim, email);
  NeskAsk claim{email, !asked.Done(), asked.Why()};
  app.log("dashboard: nesk claim for {}: {}", email, asked.Words());
  {
    std::lock_guard lock(app.mu);
    app.nesk_asked = std::move(claim);
  }
  // A claim ends any putting-off.
  if (base::Status ok = WriteState(app.state_path, kNeskSkipFile, NeskSkip{}); !ok) {
    app.log("dashboard: nesk skip: {}", ok.error().message());
  }
  return Back(request);
}

http::Response RecheckNesk(App& app, http::Request& request) {
  const Asked asked = Ask(request.context, app, kinds::kNeskRecheck, "");
  // The time is kept because NeskState hides "blocked" for kNeskRecheckShows after a recheck that
  // was handed over.
  NeskRecheck recheck{app.now(), !asked.Done(), asked.Done() ? "" : asked.Why()};
  app.log("dashboard: nesk recheck: {}", asked.Words());
  {
    std::lock_guard lock(app.mu);
    app.nesk_recheck = std::move(recheck);
  }
  return Back(request);
}

http::Response SkipNesk(App& app, http::Request& request) {
  (void)request.ParseForm();
  // One form serves both ways: without "undo" the step is put off from now, and with a value in it
  // the skip is withdrawn.
  const NeskSkip skip{request.FormValue("undo").empty(), app.now()};
  // The saved record is the whole effect of this request, so a failed write is answered with 500
  // instead of a redirect.
  if (!WriteState(app.state_path, kNeskSkipFile, skip)) {
    return PlainError("could not record that\n", 500);
  }
  return Back(request);
}

}  // namespace pelmor::dashboard
