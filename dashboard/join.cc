// Joining: an untrusted browser asks, shows a code, and a trusted device approves it.
#include "base/crypto/compare.h"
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

}  // namespace

http::Response Ask(App& app, http::Request& request) {
  std::lock_guard lock(app.mu);
  Sweep(app);
  if (app.pending.size() >= kMostPending) {
    return PlainError("too many devices are asking right now; try again in a few minutes\n", 429);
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
      JoinRequest{code, HashToken(*secret), request.header.Get("User-Agent"), app.now(), ""};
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
    return PlainError(
        "no device is showing that code; check the new device's screen and try again\n", 404);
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
