// Signing in with the code that `pelmor open` prints on the PC.
#include <cstdio>

#include "base/crypto/compare.h"
#include "base/json.h"
#include "base/read_file.h"
#include "dashboard/account.h"
#include "dashboard/answers.h"
#include "dashboard/handlers.h"
#include "dashboard/sessions.h"
#include "dashboard/tokens.h"
#include "shared/dashboard/records.h"

namespace pelmor::dashboard {

// The lock is held from reading the handoff to registering the device, so two requests with the
// same code cannot both use it: the later one finds the file gone.
http::Response Redeem(App& app, http::Request& request) {
  std::lock_guard lock(app.mu);
  base::Result<std::string> text = base::ReadFile(app.handoff_path);
  if (!text) {
    return RefuseCode(app, request,
                      "no code is outstanding; run `pelmor open` on the machine to get one\n");
  }
  base::Result<Handoff> handoff = base::DecodeJson<Handoff>(*text);
  if (!handoff) {
    return RefuseCode(app, request, "the handoff does not parse; run `pelmor open` again\n");
  }
  // Expiry is judged before the code is compared, so a stale handoff is removed whatever code came
  // with the request.
  if (Expired(*handoff, app.now())) {
    std::remove(app.handoff_path.c_str());
    return RefuseCode(app, request,
                      "that code has expired; run `pelmor open` on the machine for a fresh one\n");
  }
  const std::string code = request.Query().Get("code");
  // A wrong guess leaves the code in place, so it cannot be used up from outside.
  if (!crypto::ConstantTimeEqual(code, handoff->code)) {
    return RefuseCode(app, request, "that is not the code\n");
  }
  // The code is used up before a session exists. If the file cannot be removed, sign-in stops
  // here, since the code would work again. A failure further down therefore costs the user a fresh
  // code.
  if (std::remove(app.handoff_path.c_str()) != 0) {
    app.log("dashboard: consume handoff: {}",
            base::Error::FromErrno(errno, "remove", app.handoff_path).message());
    return PlainError("could not consume the code\n", 500);
  }
  // A failure to keep the account is logged and does not stop the sign-in.
  if (base::Status kept = KeepAccount(app, *handoff); !kept) {
    app.log("dashboard: keep the user's record: {}", kept.error().message());
  }
  base::Result<std::string> token = NewSecret();
  if (!token) return PlainError("could not mint a session\n", 500);
  // The browser's present token goes along so that its earlier entry is replaced. The cookie is
  // set only once the registry has taken the new token.
  if (base::Status added = AddDevice(app, *token, request.header.Get("User-Agent"),
                                     SessionToken(request), DamagedRegistry::kSetAside);
      !added) {
    app.log("dashboard: register device: {}", added.error().message());
    return PlainError("could not register this device\n", 500);
  }
  http::Response response = SeeOther(request, "/");
  SetSessionCookie(response, request, *token, app.now());
  return response;
}

}  // namespace pelmor::dashboard
