/*
 * Talks to Home Assistant's onboarding, config and login endpoints for a caller that supplies the
 * base URL and, where one is needed, the access token. An operation builds its request with the
 * small helpers below, hands it to send, and reports a failed request and an unexpected status as
 * distinct errors. CreateUser and MintLogin both end in codeOf, which yields the auth code.
 * Nothing is remembered here between calls, so the order of the steps is up to the caller, who can
 * read their progress through OnboardingSteps.
 */
#include "agent/hass/onboarding.h"

#include <vector>

#include "agent/hass/client.h"
#include "agent/hass/send.h"
#include "base/json.h"

namespace pelmor::hass {
namespace {

using internal::send;

struct StepAnswer {
  std::string step;
  bool done = false;
};
PELMOR_JSON_FIELDS(StepAnswer, (step, "step"), (done, "done"));

// The keys in the order Home Assistant's own front end writes them.
struct NewUser {
  std::string client_id;
  std::string language;
  std::string name;
  std::string password;
  std::string username;
};
PELMOR_JSON_FIELDS(NewUser, (client_id, "client_id"), (language, "language"), (name, "name"),
                   (password, "password"), (username, "username"));

struct CodeAnswer {
  std::string auth_code;
};
PELMOR_JSON_FIELDS(CodeAnswer, (auth_code, "auth_code"));

struct MintAsk {
  std::string client_id;
};
PELMOR_JSON_FIELDS(MintAsk, (client_id, "client_id"));

struct StateAnswer {
  std::string state;
};
PELMOR_JSON_FIELDS(StateAnswer, (state, "state"));

// The path is appended as it stands, so `base` must not end in a slash. An empty access token
// leaves the Authorization header out altogether, which is how the calls that need no login are
// made.
http::ClientRequest request(std::string method, const std::string& base, std::string_view path,
                            const std::string& access_token = "") {
  http::ClientRequest request;
  request.method = std::move(method);
  request.url = base + std::string(path);
  if (!access_token.empty()) request.header.Set("Authorization", "Bearer " + access_token);
  return request;
}

// Takes the request by value and returns it, so it can be wrapped directly around request().
http::ClientRequest json(http::ClientRequest request, std::string body) {
  request.header.Set("Content-Type", "application/json");
  request.body = std::move(body);
  return request;
}

// The auth code of a 200 answer; `empty` is the error of an answer without one.
base::Result<std::string> codeOf(const http::ClientResponse& response, std::string_view what,
                                 std::string_view empty) {
  base::Result<CodeAnswer> answer = base::DecodeJson<CodeAnswer>(response.body);
  if (!answer) return base::Fail(base::Wrapf(answer.error(), "hass: decode {} response", what));
  // A body can decode well and still hold an empty code; stopping here keeps a useless code from
  // reaching the caller as a success.
  if (answer->auth_code.empty()) return base::Fail(base::Error(std::string(empty)));
  return answer->auth_code;
}

}  // namespace

// An empty map is not done. Without the first check the loop would find nothing unfinished and
// report true for a status that lists no steps.
bool Steps::Done() const {
  if (done.empty()) return false;
  for (const auto& [step, finished] : done) {
    if (!finished) return false;
  }
  return true;
}

// A step that was not listed counts the same as an unfinished one. The lookup uses find, so asking
// about an unknown step does not add it to the map, which would change what Done sees.
bool Steps::Has(const std::string& step) const {
  auto it = done.find(step);
  return it != done.end() && it->second;
}

base::Result<Steps> OnboardingSteps(const base::Context& ctx, const std::string& base) {
  base::Result<http::ClientResponse> response = send(ctx, request("GET", base, "/api/onboarding"));
  if (!response) return base::Fail(base::Wrapf(response.error(), "hass: onboarding status"));
  Steps steps;
  // A 404 is read as onboarding being over, not as a failure. The four steps are filled in as
  // finished so that Done and Has answer true, just as for a full list.
  if (response->status_code == 404) {
    for (const char* step : {"user", "core_config", "analytics", "integration"}) {
      steps.done[step] = true;
    }
    return steps;
  }
  if (response->status_code != 200) {
    return base::Fail(HttpStatus("hass: onboarding status", response->status_code));
  }
  base::Result<std::vector<StepAnswer>> list =
      base::DecodeJson<std::vector<StepAnswer>>(response->body);
  if (!list) return base::Fail(base::Wrapf(list.error(), "hass: decode onboarding status"));
  // If a step is listed twice, the later entry wins.
  for (const StepAnswer& step : *list) steps.done[step.step] = step.done;
  return steps;
}

// Sent without an access token, because this is the step that creates the first account.
base::Result<std::string> CreateUser(const base::Context& ctx, const std::string& base,
                                     const std::string& name, const std::string& username,
                                     const std::string& password, const std::string& client_id,
                                     const std::string& language) {
  // NewUser is filled by position in its own field order, which differs from the parameter order.
  // All five are strings, so a swap would compile and, for example, send the password as the name.
  base::Result<std::string> body =
      base::EncodeJson(NewUser{client_id, language, name, password, username});
  if (!body) return base::Fail(base::Wrapf(body.error(), "hass: encode user"));
  base::Result<http::ClientResponse> response =
      send(ctx, json(request("POST", base, "/api/onboarding/users"), std::move(*body)));
  if (!response) return base::Fail(base::Wrapf(response.error(), "hass: create user"));
  if (response->status_code != 200) {
    return base::Fail(HttpStatus("hass: create user", response->status_code));
  }
  return codeOf(*response, "user", "hass: the user step returned no auth code");
}

base::Status MarkAnalytics(const base::Context& ctx, const std::string& base,
                           const std::string& access_token) {
  base::Result<http::ClientResponse> response =
      send(ctx, json(request("POST", base, "/api/onboarding/analytics", access_token), "{}"));
  if (!response) return base::Fail(base::Wrapf(response.error(), "hass: mark analytics"));
  // Home Assistant answers 403 when this step is already done, so that counts as success and the
  // call can be repeated.
  if (response->status_code != 200 && response->status_code != 403) {
    return base::Fail(HttpStatus("hass: mark analytics", response->status_code));
  }
  return {};
}

// Returns Home Assistant's word, such as "RUNNING", unchanged and leaves its meaning to the
// caller. Unlike Health, it does not look at recovery mode.
base::Result<std::string> CoreState(const base::Context& ctx, const std::string& base,
                                    const std::string& access_token) {
  base::Result<http::ClientResponse> response =
      send(ctx, request("GET", base, "/api/config", access_token));
  if (!response) return base::Fail(base::Wrapf(response.error(), "hass: core state"));
  if (response->status_code != 200) {
    return base::Fail(HttpStatus("hass: core state", response->status_code));
  }
  base::Result<StateAnswer> answer = base::DecodeJson<StateAnswer>(response->body);
  if (!answer) return base::Fail(base::Wrapf(answer.error(), "hass: decode config"));
  return answer->state;
}

base::Result<std::string> MintLogin(const base::Context& ctx, const std::string& base,
                                    const std::string& access_token, const std::string& client_id) {
  base::Result<std::string> body = base::EncodeJson(MintAsk{client_id});
  if (!body) return base::Fail(base::Wrapf(body.error(), "hass: build login request"));
  base::Result<http::ClientResponse> response =
      send(ctx, json(request("POST", base, "/api/pelmor/login", access_token), std::move(*body)));
  if (!response) return base::Fail(base::Wrapf(response.error(), "hass: mint login"));
  // These two statuses have to be picked out before the general check, which would otherwise turn
  // them into plain HTTP errors. A 409 becomes kErrNoOwner, which callers can test for, while a
  // 500 becomes "hass: mint login: HTTP 500".
  if (response->status_code == 404) return base::Fail(base::Error(kErrNoMinter));
  if (response->status_code == 409) return base::Fail(base::Error(kErrNoOwner));
  if (response->status_code != 200) {
    return base::Fail(HttpStatus("hass: mint login", response->status_code));
  }
  return codeOf(*response, "login", "hass: the minter returned no auth code");
}

}  // namespace pelmor::hass
