/*
 * Finds Home Assistant through the routes table and gets a browser, or the dashboard itself, past
 * its sign-in. A press comes in through OpenHomeAssistant and the background claim through
 * ClaimHomeAssistant; both run open(), which either makes the first user or mints a login for the
 * owner. Its Opened result tells the caller whether to redirect, refuse or try again later. The
 * owner file ties them together: open() writes it once a first user is seen or made, and
 * WatchHomeAssistant reads it to decide on a claim and removes it when Home Assistant is gone.
 */
#include "dashboard/home_assistant.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "agent/hass/client.h"
#include "agent/hass/onboarding.h"
#include "agent/hass/sign_in_url.h"
#include "base/clock.h"
#include "base/read_file.h"
#include "dashboard/account.h"
#include "dashboard/answers.h"
#include "dashboard/catalog_view.h"
#include "dashboard/file_exec.h"
#include "dashboard/home_view.h"
#include "dashboard/hops.h"
#include "dashboard/nesk_card.h"
#include "dashboard/password.h"
#include "shared/atomicfile/atomicfile.h"
#include "shared/routes/hostname.h"
#include "shared/routes/table.h"

namespace pelmor::dashboard {
namespace {

constexpr auto kOpenBudget = std::chrono::seconds(30);
constexpr auto kLineBudget = std::chrono::seconds(10);

// The number after the colon of the URL's authority; 0 when there is none or it is not a number.
int64_t portOf(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != url.npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find('/'));
  const size_t colon = url.rfind(':');
  // A bracketed IPv6 host such as "[::1]" has colons of its own; a closing bracket at the end
  // means that no port follows it.
  if (colon == url.npos || url.ends_with(']')) return 0;
  url.remove_prefix(colon + 1);
  int64_t port = 0;
  auto [end, ec] = std::from_chars(url.data(), url.data() + url.size(), port);
  // The number must fill the rest of the string, so "80a" gives 0, and so does one too large for
  // int64_t.
  return ec == std::errc() && end == url.data() + url.size() ? port : 0;
}

// Where a press ends: a redirect to `location`, or the plain error `message` with `status`.
struct Opened {
  // 303 is the success value, so redirect() fills in only the location; a claim that stops at an
  // existing user also keeps it, with an empty location.
  int status = 303;
  std::string message;
  std::string location;
  // Home Assistant is not up yet (not answering, no control channel, or still starting).
  bool not_up = false;
  // Home Assistant already has its first user; only a claim stops there.
  bool has_user = false;
  // The cause, for the log.
  std::string cause;
};

Opened refused(int status, std::string message, std::string cause = "", bool not_up = false) {
  Opened opened;
  opened.status = status;
  // The message stands in for a missing cause and must be read here, before the next line moves it
  // away.
  opened.cause = cause.empty() ? message : cause;
  opened.message = std::move(message);
  opened.not_up = not_up;
  return opened;
}

// Tells the reverse proxy that Home Assistant's onboarding may open: its first user exists.
void recordOwner(App& app) {
  // An empty path turns recording off, and a file already there is left as it is, so open() can
  // call this on each press.
  if (app.hass_owner_path.empty() || ::access(app.hass_owner_path.c_str(), F_OK) == 0) return;
  if (base::Status written =
          atomicfile::Write(app.hass_owner_path, "home-assistant has its first user\n", 0644, 0700);
      !written) {
    app.log("dashboard: record Home Assistant's first user: {}", written.error().message());
  }
}

void forgetOwner(App& app) {
  if (::unlink(app.hass_owner_path.c_str()) != 0 && errno != ENOENT) {
    app.log("dashboard: forget Home Assistant's first user: {}",
            base::Error::FromErrno(errno, "remove", app.hass_owner_path).message());
  }
}

Opened redirect(std::string location) {
  Opened opened;
  opened.location = std::move(location);
  return opened;
}

// Signs in to a Home Assistant that has its first user. A failed mint ends in a refusal naming the
// page to open by hand: the front page once onboarding is over, the onboarding page before that.
Opened openAsOwner(App& app, const base::Context& ctx, const HomeAssistant& ha,
                   const std::string& origin, const std::string& access, bool onboarded) {
  const std::string fallback = origin + (onboarded ? "/" : "/onboarding.html");
  const std::string tail = " and log in with a password";
  base::Result<std::string> code = hass::MintLogin(ctx, ha.base, access, origin + "/");
  if (!code && code.error().Is(hass::kErrNoOwner)) {
    return refused(409,
                   "Home Assistant has no owner account to log you in as; open " + fallback + tail);
  }
  if (!code && code.error().Is(hass::kErrNoMinter)) {
    return refused(
        502, "this Home Assistant is not running the pelmor integration; open " + fallback + tail);
  }
  if (!code) {
    app.log("dashboard: mint login: {}", code.error().message());
    return refused(502, "Home Assistant did not issue a login; open " + fallback + tail);
  }
  return redirect(onboarded ? hass::LoginURL(origin, *code) : hass::OnboardingURL(origin, *code));
}

// The steps of a press once Home Assistant is found. A claim (`claim`) stops where Home
// Assistant has its first user, and sends no one anywhere.
Opened open(App& app, const base::Context& ctx, const HomeAssistant& ha, const std::string& origin,
            bool claim) {
  base::Result<hass::Steps> steps = hass::OnboardingSteps(ctx, ha.base);
  if (!steps) {
    return refused(503, "Home Assistant is not answering yet; try again in a moment",
                   steps.error().message(), true);
  }
  // The user step alone decides between making a user and logging in as the owner; the record is
  // written before the control channel is tried, so it does not depend on that channel.
  if (steps->Has("user")) {
    recordOwner(app);
    // A claim has nothing left to do, whatever the control channel's state.
    if (claim) {
      Opened opened;
      opened.has_user = true;
      return opened;
    }
  }
  FileExec exec(app.token_path);
  base::Result<hass::Connection> connection = hass::Connect(ctx, exec, ha.port);
  if (!connection) {
    return refused(503, "Home Assistant's control channel is not up yet; try again in a moment",
                   connection.error().message(), true);
  }
  const std::string& access = connection->access_token;
  if (steps->Has("user")) return openAsOwner(app, ctx, ha, origin, access, steps->Done());
  base::Result<std::string> state = hass::CoreState(ctx, ha.base, access);
  // An unreadable state counts as still starting: both set not_up, so a claim tries again while a
  // press gets a 409.
  if (!state || *state != "RUNNING") {
    return refused(409, "Home Assistant is still starting; try again in a moment",
                   state ? "Home Assistant's state is " + *state : state.error().message(), true);
  }
  // The profile is read before anything is sent to make the user, so without it no user is made.
  // not_up stays false: a claim ends here instead of waiting.
  base::Result<Account> household = ReadAccount(app);
  if (!household) {
    return refused(409,
                   "Home Assistant's first user is made from your Pelmor profile, which is not "
                   "written yet; run `pelmor open` on the machine",
                   household.error().message());
  }
  // The password goes into CreateUser and is kept nowhere here; later presses get in through
  // MintLogin.
  base::Result<std::string> password = NewPassword();
  if (!password) {
    return refused(500, "could not generate a password", password.error().message());
  }
  base::Result<std::string> code =
      hass::CreateUser(ctx, ha.base, household->name, household->username, *password, origin + "/",
                       household->language);
  if (!code) {
    // A claim's caller logs the cause itself; logging it here as well would write the line twice.
    if (!claim) app.log("dashboard: user step: {}", code.error().message());
    return refused(502, "Home Assistant refused the first user; it may already be set up",
                   code.error().message());
  }
  // The user exists from here on, so the record comes before the analytics step, whose failure is
  // logged and does not stop the redirect.
  recordOwner(app);
  if (base::Status marked = hass::MarkAnalytics(ctx, ha.base, access); !marked) {
    app.log("dashboard: analytics step: {} (HA will ask; the defaults are off)",
            marked.error().message());
  }
  return redirect(hass::OnboardingURL(origin, *code));
}

}  // namespace

std::optional<HomeAssistant> FindHomeAssistant(const App& app) {
  base::Result<std::string> text = base::ReadFile(app.routes_path);
  if (!text) return std::nullopt;
  base::Result<routes::Table> table = routes::Parse(*text);
  if (!table) {
    app.log("dashboard: routes: {}", table.error().message());
    return std::nullopt;
  }
  const routes::App* entry = table->Get("home-assistant");
  if (entry == nullptr || entry->hosts.empty()) return std::nullopt;
  const routes::Route* named = entry->FindRoute("name");
  if (named == nullptr) return std::nullopt;
  base::Result<std::string> url = entry->Resolve(named->to);
  if (!url) return std::nullopt;
  while (!url->empty() && url->back() == '/') url->pop_back();
  HomeAssistant ha;
  ha.port = portOf(*url);
  ha.base = std::move(*url);
  ha.host = routes::BareHostName(entry->name);
  if (!app.domain.empty()) {
    for (const std::string& host : entry->hosts) {
      // The added dot asks for a whole label: with domain "a.example", "x.a.example" fits and
      // "xa.example" does not. Of several that fit, the last is kept.
      if (host.ends_with("." + app.domain)) ha.nesk_host = host;
    }
  }
  return ha;
}

std::string HassOrigin(App& app, const http::Request& request, const HomeAssistant& ha) {
  std::string host = ha.host;
  if (!ha.nesk_host.empty()) {
    // The remote name is used only when the table has one, the card has a name and the request's
    // host equals that name; otherwise the .local name stays.
    const std::optional<NeskView> card = NeskState(app);
    if (card && !card->name.empty() && HostOf(request) == card->name) host = ha.nesk_host;
  }
  const bool https = request.header.Get("X-Forwarded-Proto") == "https";
  return (https ? "https://" : "http://") + host;
}

http::Response OpenHomeAssistant(App& app, http::Request& request) {
  auto [ctx, cancel] = base::WithTimeout(request.context, kOpenBudget);
  std::optional<HomeAssistant> ha = FindHomeAssistant(app);
  if (!ha) {
    cancel();
    return PlainError("Home Assistant is not installed on this machine", 404);
  }
  Opened opened = open(app, ctx, *ha, HassOrigin(app, request, *ha), false);
  cancel();
  if (opened.status != 303) return PlainError(opened.message, opened.status);
  return http::Redirect(request, opened.location, 303);
}

std::optional<HaView> HomeAssistantLine(App& app, const http::Request& request) {
  std::optional<HomeAssistant> ha = FindHomeAssistant(app);
  if (!ha) return std::nullopt;
  auto [ctx, cancel] = base::WithTimeout(request.context, kLineBudget);
  HaView line;
  const std::string origin = HassOrigin(app, request, *ha);
  line.host = origin.substr(origin.find("://") + 3);
  line.url = origin + "/";
  if (base::Result<hass::Steps> steps = hass::OnboardingSteps(ctx, ha->base)) {
    line.reachable = true;
    line.onboarded = steps->Done();
  }
  FileExec exec(app.token_path);
  if (base::Result<hass::Connection> connection = hass::Connect(ctx, exec, ha->port)) {
    base::Result<std::string> state = hass::CoreState(ctx, ha->base, connection->access_token);
    line.running = state && *state == "RUNNING";
  }
  cancel();
  return line;
}

void ClaimHomeAssistant(App& app, const base::Context& parent) {
  // One claim at a time: a second caller waits here, its own hass_claim_for not yet running, and
  // then stops at any user the first one made.
  std::lock_guard claiming(app.hass_claim_mu);
  auto [ctx, cancel] = base::WithTimeout(parent, app.hass_claim_for);
  std::string last = "Home Assistant is not installed on this machine";
  while (true) {
    if (std::optional<HomeAssistant> ha = FindHomeAssistant(app)) {
      // Each attempt gets its own limit inside the whole wait, so a hanging answer costs at most
      // kOpenBudget before the next try.
      auto [attempt, end_attempt] = base::WithTimeout(ctx, kOpenBudget);
      Opened opened = open(app, attempt, *ha, "http://" + ha->host, true);
      end_attempt();
      if (opened.has_user || opened.status == 303) break;
      // An attempt cut short by the end of the wait says less than the one before it (Done()
      // counts a passed deadline as ended even before its timer has marked it).
      if (!ctx.Done()) last = opened.cause;
      // Only not_up is worth waiting for; any other refusal, such as a missing profile or a
      // refused user, is logged and ends the claim.
      if (!opened.not_up) {
        app.log("dashboard: user step: {}", last);
        break;
      }
    }
    // The wait ended, by its limit or by the parent: the last cause heard is what gets logged.
    if (!base::RealClock().Sleep(ctx, app.hass_retry)) {
      app.log("dashboard: user step: {}", last);
      break;
    }
  }
  cancel();
}

void WatchHomeAssistant(App& app, const base::Context& ctx) {
  if (app.hass_owner_path.empty()) return;
  // A record left from before this start says nothing of the Home Assistant installed now.
  forgetOwner(app);
  bool routed_before = false;
  // When the last claim began, while one has (an optional here reads as uninitialised to GCC 12's
  // optimiser).
  bool claimed = false;
  base::SteadyTime claimed_at{};
  do {
    const std::vector<std::string> installed = InstalledApps(app);
    const bool routed =
        std::find(installed.begin(), installed.end(), "home-assistant") != installed.end();
    const bool owned = ::access(app.hass_owner_path.c_str(), F_OK) == 0;
    if (!routed) {
      if (owned) forgetOwner(app);
      claimed = false;
    } else if (!owned && ReadAccount(app)) {
      // Once per appearance, and again after a claim's whole wait has passed in vain.
      const base::SteadyTime now = std::chrono::steady_clock::now();
      // With hass_claim_for at ten minutes, a claim begun at 0:00 that fails at once is not
      // repeated until 10:00 while Home Assistant stays installed. `claimed` stays false while the
      // profile is missing, so the first look that finds one claims. The claim runs in this loop,
      // so no look is taken until it ends.
      if (!routed_before || !claimed || now - claimed_at >= app.hass_claim_for) {
        claimed = true;
        claimed_at = now;
        ClaimHomeAssistant(app, ctx);
      }
    }
    routed_before = routed;
  } while (base::RealClock().Sleep(ctx, app.hass_watch_every));
}

}  // namespace pelmor::dashboard
