// Joining: an untrusted browser asks, shows a code, and a trusted device approves it.
#include <algorithm>

#include "base/crypto/compare.h"
#include "base/strings.h"
#include "dashboard/answers.h"
#include "dashboard/handlers.h"
#include "dashboard/join_code.h"
#include "dashboard/pages.h"
#include "dashboard/sessions.h"
#include "dashboard/tokens.h"

namespace pelmor::dashboard {
namespace {

constexpr char kJoinCookie[] = "pelmor_join";
constexpr char kJoinPath[] = "/join";
constexpr auto kJoinLifetime = std::chrono::seconds(300);
constexpr size_t kMostPending = 8;
// One device on the home network must not hold every place: each address keeps at most two.
constexpr size_t kMostPerAddress = 2;
constexpr char kTooMany[] = "too many devices are asking right now; try again in a few minutes\n";

// Drops the requests older than their lifetime; call with app.mu held.
void Sweep(App& app) {
  const base::Time now = app.now();
  std::erase_if(app.pending,
                [&](const auto& entry) { return now - entry.second.asked > kJoinLifetime; });
}

// The live request whose secret the browser's join cookie holds, compared in constant time.
JoinRequest* RequestOf(App& app, const http::Request& request) {
  std::optional<http::Cookie> cookie = request.GetCookie(kJoinCookie);
  if (!cookie || cookie->value.empty()) return nullptr;
  const std::string hash = HashToken(cookie->value);
  JoinRequest* found = nullptr;
  for (auto& [code, pending] : app.pending) {
    if (crypto::ConstantTimeEqual(pending.secret, hash) && found == nullptr) found = &pending;
  }
  return found;
}

// The asking device: the reverse proxy names it in X-Forwarded-For, in place of any the browser
// sent; a caller on the loopback itself by its connection's address.
std::string askerOf(const http::Request& request) {
  std::string forwarded(base::TrimSpace(request.header.Get("X-Forwarded-For")));
  if (!forwarded.empty()) return forwarded;
  const std::string& remote = request.remote_addr;
  return remote.substr(0, remote.rfind(':'));
}

}  // namespace

http::Response Ask(App& app, http::Request& request) {
  std::lock_guard lock(app.mu);
  Sweep(app);
  const std::string asker = askerOf(request);
  const auto from_asker =
      std::count_if(app.pending.begin(), app.pending.end(),
                    [&](const auto& entry) { return entry.second.address == asker; });
  if (app.pending.size() >= kMostPending || size_t(from_asker) >= kMostPerAddress) {
    return PlainError(kTooMany, 429);
  }
  base::Result<std::string> secret = NewSecret();
  if (!secret) return PlainError("could not open a request\n", 500);
  std::string code;
  do {
    base::Result<std::string> drawn = NewJoinCode();
    if (!drawn) return PlainError("could not open a request\n", 500);
    code = *drawn;
  } while (app.pending.contains(code));
  app.pending[code] =
      JoinRequest{code, HashToken(*secret), request.header.Get("User-Agent"), asker, app.now(), ""};
  http::Response response = SeeOther(request, kJoinPath);
  http::Cookie cookie = BrowserCookie(request, kJoinCookie, *secret, kJoinPath);
  cookie.max_age = int(kJoinLifetime.count());
  http::SetCookie(response.header, cookie);
  return response;
}

http::Response Wait(App& app, http::Request& request) {
  std::lock_guard lock(app.mu);
  Sweep(app);
  JoinRequest* pending = RequestOf(app, request);
  if (pending == nullptr) return HtmlAnswer(410, JoinPage(app, ""));
  if (pending->token.empty()) return HtmlAnswer(200, JoinPage(app, pending->code));
  const std::string token = pending->token;
  app.pending.erase(pending->code);
  http::Response response = SeeOther(request, "/");
  ClearCookie(response, request, kJoinCookie, kJoinPath);
  SetSessionCookie(response, request, token, app.now());
  return response;
}

http::Response Approve(App& app, http::Request& request) {
  const std::string code = JoinCodeDigits(request.FormValue("code"));
  std::lock_guard lock(app.mu);
  Sweep(app);
  auto found = app.pending.find(code);
  if (found == app.pending.end() || !found->second.token.empty()) {
    return HtmlAnswer(
        404, TurnedAwayPage(
                 app, "no device is showing that code; check the new device's screen and try again",
                 true));
  }
  base::Result<std::string> token = NewSecret();
  if (!token) return PlainError("could not mint a session\n", 500);
  if (base::Status added = AddDevice(app, *token, found->second.agent, ""); !added) {
    app.log("dashboard: register approved device: {}", added.error().message());
    return PlainError("could not register the device\n", 500);
  }
  found->second.token = *token;
  return Back(request);
}

}  // namespace pelmor::dashboard
