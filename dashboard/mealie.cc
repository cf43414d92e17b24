/*
 * Finds the Mealie account the household should open and returns its username, taking over
 * Mealie's first account when it is still new. MealieUser signs in by header as pelmor's own
 * account, makes that an admin if need be, lists the accounts, lets takeOver rewrite the default
 * one and picks an admin other than its own. The order matters: listing and rewriting need the own
 * account's token and admin rights. Requests go through MealieAPI, where a status outside 2xx
 * becomes an error, and app.mealie_mu keeps runs from overlapping.
 */
#include "dashboard/mealie.h"

#include <optional>
#include <vector>

#include "base/http/client.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/read_file.h"
#include "base/runner.h"
#include "base/strings.h"
#include "dashboard/account.h"
#include "dashboard/password.h"

namespace pelmor::dashboard {
namespace {

// The most of an answer that is kept, 1048576 bytes; exchange stops reading there.
constexpr size_t kAnswerLimit = 1 << 20;

struct StartupInfo {
  bool is_first_login = false;
};
PELMOR_JSON_FIELDS(StartupInfo, (is_first_login, "isFirstLogin"));

struct TokenAnswer {
  std::string access_token;
};
PELMOR_JSON_FIELDS(TokenAnswer, (access_token, "access_token"));

struct AccountFields {
  std::string id;
  std::string username;
  std::string email;
  bool admin = false;
};
PELMOR_JSON_FIELDS(AccountFields, (id, "id"), (username, "username"), (email, "email"),
                   (admin, "admin"));

struct Items {
  std::vector<base::JsonValue> items;
};
PELMOR_JSON_FIELDS(Items, (items, "items"));

struct PasswordChange {
  std::string current_password;
  std::string new_password;
};
PELMOR_JSON_FIELDS(PasswordChange, (current_password, "currentPassword"),
                   (new_password, "newPassword"));

// A Mealie account: the fields read, and the whole record as received, which an update sends
// back.
struct MealieAccount {
  AccountFields fields;
  base::JsonValue raw;
};

// A status outside 200 to 299.
base::Error mealieStatus(std::string_view method, std::string_view path, int code) {
  // The query is cut from the message: "/api/admin/users?perPage=-1" is reported as
  // "/api/admin/users". Without a "?" find gives npos, and substr keeps the whole path.
  return base::Errorf("{} {} answered {}", method, path.substr(0, path.find('?')), code);
}

class MealieAPI {
 public:
  // `ctx` bounds the calls of a whole run together, `timeout` each single one.
  MealieAPI(std::string base, const base::Context& ctx, base::Duration timeout)
      : base_(std::move(base)), ctx_(ctx), timeout_(timeout) {}

  // The parts of one request. An empty token sends no Authorization header, and `form` wins when
  // `json` is set too.
  struct Call {
    std::string method = "GET";
    std::string path{};
    std::string token{};
    http::Header headers{};
    std::optional<http::Values> form{};
    std::optional<std::string> json{};
  };

  // One request; `into` receives the decoded answer of a 2xx status.
  template <typename T>
  base::Status Do(const Call& call, T* into) {
    auto body = exchange(call);
    if (!body) return base::Fail(body.error());
    if (into) return base::DecodeJsonInto(*body, *into);
    return {};
  }
  // StartupInfo merely gives the template a type. With a null `into` the body is dropped
  // undecoded, so a 2xx answer that is not JSON still counts as success.
  base::Status Do(const Call& call) { return Do<StartupInfo>(call, nullptr); }

  base::Result<std::vector<MealieAccount>> accounts(const std::string& token) {
    http::Values query;
    // Oldest first, which settles the choice in MealieUser when there are several admins. A
    // perPage of -1 asks Mealie for all accounts on one page.
    query.Set("orderBy", "created_at");
    query.Set("orderDirection", "asc");
    query.Set("perPage", "-1");
    Items items;
    if (auto s = Do(Call{.path = "/api/admin/users?" + query.Encode(), .token = token}, &items);
        !s) {
      return base::Fail(base::Wrapf(s.error(), "list Mealie's accounts"));
    }
    std::vector<MealieAccount> accounts;
    for (base::JsonValue& item : items.items) {
      MealieAccount account;
      auto fields = base::DecodeJson<AccountFields>(item.Encode());
      // The object check is needed besides the decoding because takeOver later sets keys on the
      // raw value. One bad item fails the whole list rather than being left out.
      if (!fields || !item.is_object()) {
        return base::Fail(
            base::Wrapf(fields ? base::Error("json: an account is not an object") : fields.error(),
                        "read Mealie's accounts"));
      }
      account.fields = *fields;
      account.raw = std::move(item);
      accounts.push_back(std::move(account));
    }
    return accounts;
  }

  base::Result<std::string> signIn(const std::string& username, const std::string& password,
                                   int* status = nullptr) {
    http::Values form;
    form.Set("username", username);
    form.Set("password", password);
    TokenAnswer answer;
    // Cleared first, so a sign-in that gets no answer reports 0 through `status` and not the code
    // of an earlier call.
    last_status_ = 0;
    if (auto s = Do(Call{.method = "POST", .path = "/api/auth/token", .form = form}, &answer); !s) {
      if (status) *status = last_status_;
      return base::Fail(s.error());
    }
    return answer.access_token;
  }

 private:
  base::Result<std::string> exchange(const Call& call) {
    http::ClientRequest request;
    request.method = call.method;
    request.url = base_ + call.path;
    for (const auto& field : call.headers.fields()) {
      request.header.Set(http::CanonicalHeaderKey(field.key), field.value);
    }
    if (call.form) {
      request.body = call.form->Encode();
      request.header.Set("Content-Type", "application/x-www-form-urlencoded");
    } else if (call.json) {
      request.body = *call.json;
      request.header.Set("Content-Type", "application/json");
    }
    if (!call.token.empty()) request.header.Set("Authorization", "Bearer " + call.token);
    std::string body;
    int status = 0;
    // The status is noted when the head arrives, because a body stopped by the sink makes Do fail
    // and leaves no response to take it from.
    request.on_head = [&](const http::ClientResponse& head) -> base::Status {
      status = head.status_code;
      return {};
    };
    request.body_sink = [&](std::string_view piece) -> base::Status {
      // Appends no more than the room left, so the body cannot pass the limit and the subtraction
      // cannot wrap below zero.
      body.append(piece.substr(0, kAnswerLimit - body.size()));
      if (body.size() >= kAnswerLimit) return base::Fail(base::Error("answer long enough"));
      return {};
    };
    auto [bounded, cancel] = base::WithTimeout(ctx_, timeout_);
    http::Client client;
    auto response = client.Do(bounded, request);
    cancel();
    // An error with a full body is the sink's own stop, not a failed request, so the call goes on
    // with the part that was kept. Other errors return before last_status_ is set.
    if (!response && body.size() < kAnswerLimit) return base::Fail(response.error());
    last_status_ = status;
    if (status < 200 || status > 299)
      return base::Fail(mealieStatus(call.method, call.path, status));
    return body;
  }

  std::string base_;
  base::Context ctx_;
  base::Duration timeout_;
  int last_status_ = 0;
};

// A command inside the Mealie container, with its output and error output together.
base::RunResult inMealie(App& app, const base::Context& ctx, std::string input,
                         std::vector<std::string> args) {
  base::RunOptions options;
  options.input = std::move(input);
  std::vector<std::string> argv;
  // A runner set in mealie_exec gets the inner command alone, without the podman prefix. "-i"
  // keeps standard input open, which `input` needs to reach the command.
  if (!app.mealie_exec) argv = {"podman", "exec", "-i", app.mealie.container};
  argv.insert(argv.end(), args.begin(), args.end());
  return app.mealie_exec ? app.mealie_exec->Run(ctx, argv, options) : base::Run(ctx, argv, options);
}

// Replaces the default password of Mealie's first account, then puts the household's name and
// email on it. The password has to come first: MealieUser knows the account by its default email,
// so if the record were written first and the password change failed, the next run would no longer
// find it. When the default password gives no token, the change is skipped, which lets a run
// repeated after the change go on to the record.
base::Status takeOver(App& app, MealieAPI& api, const std::string& own_token, MealieAccount& first,
                      const Account& household) {
  const MealieSettings& s = app.mealie;
  auto token = api.signIn(first.fields.username, s.default_password);
  if (token && !token->empty()) {
    base::Result<std::string> fresh = NewPassword();
    if (!fresh) return base::Fail(fresh.error());
    std::string change = *base::EncodeJson(PasswordChange{s.default_password, *fresh});
    base::Status changed = api.Do(MealieAPI::Call{
        .method = "PUT", .path = "/api/users/password", .token = *token, .json = change});
    if (!changed) {
      // The change may have taken hold though its answer was lost: the default no longer
      // working says so.
      int status = 0;
      auto again = api.signIn(first.fields.username, s.default_password, &status);
      // A 401 for the default password shows that the change took hold, so the run goes on. A
      // sign-in that works, or one that fails with another status, including 0 for no answer, does
      // not show it, and the first error is returned.
      if (again || status != 401) {
        return base::Fail(
            base::Wrapf(changed.error(), "change the password of Mealie's first account"));
      }
    }
  }
  // Two keys are replaced in the raw record and the rest goes back as received. The username
  // stays, so the name MealieUser read before this call still holds.
  first.raw.Set("fullName", household.name);
  first.raw.Set("email", household.username + "@" + app.local_name);
  // This call uses the own account's token, not the one from the default password, since it goes
  // to an admin path. The id is escaped so that it stays one path segment.
  base::Status put =
      api.Do(MealieAPI::Call{.method = "PUT",
                             .path = "/api/admin/users/" + http::PathEscape(first.fields.id),
                             .token = own_token,
                             .json = first.raw.Encode()});
  if (!put) return base::Fail(base::Wrapf(put.error(), "make Mealie's first account yours"));
  return {};
}

}  // namespace

// Looks at Mealie's state afresh on each call, so a run that broke off halfway can be taken up by
// the next. It fails without touching Mealie when the household account, the route or the proxy's
// secret cannot be read.
base::Result<std::string> MealieUser(App& app, const base::Context& ctx,
                                     const routes::App& mealie) {
  base::Result<Account> household = ReadAccount(app);
  if (!household) return base::Fail(household.error());
  const routes::Route* named = mealie.FindRoute("name");
  if (!named) return base::Fail(base::Error("Mealie has no address on this node"));
  // Call paths begin with a slash, so trailing ones are cut from this address next; joining would
  // double them otherwise.
  base::Result<std::string> base_url = mealie.Resolve(named->to);
  if (!base_url) return base::Fail(base_url.error());
  while (!base_url->empty() && base_url->back() == '/') base_url->pop_back();
  base::Result<std::string> secret_text = base::ReadFile(mealie.gate);
  if (!secret_text) {
    return base::Fail(
        base::Wrapf(secret_text.error(), "read the reverse proxy's secret for Mealie"));
  }
  // Trimmed because a line break at the end of the file would otherwise become part of the
  // header's value.
  const std::string secret(base::TrimSpace(*secret_text));
  const MealieSettings& s = app.mealie;

  // Held until the function returns: two runs at once could both find the default account and each
  // set a password of its own. The budget starts after the lock is taken, so waiting for another
  // run does not use it up.
  std::lock_guard lock(app.mealie_mu);
  // The work ends within its budget even when the proxy gives up on its request.
  auto [work, cancel] = base::WithTimeout(base::WithoutCancel(ctx), s.budget);
  MealieAPI api(*base_url, work, s.request_timeout);

  StartupInfo startup;
  // This first call doubles as a check that Mealie is up; a failure of any kind is reported as
  // still starting.
  if (!api.Do(MealieAPI::Call{.path = "/api/app/about/startup-info"}, &startup)) {
    return base::Fail(base::Error("Mealie is still starting; try again in a moment"));
  }
  // Signs in without a password: the request names the own account in a header and carries the
  // proxy's secret in the gate header.
  MealieAPI::Call own_sign_in{.path = "/api/auth/reverse-proxy"};
  own_sign_in.headers.Set("X-Forwarded-User", s.own_user);
  own_sign_in.headers.Set(mealie.gate_header, secret);
  TokenAnswer own;
  // An answer without a token counts as a failure too, since the later calls would go out with no
  // Authorization header.
  if (auto signed_in = api.Do(own_sign_in, &own); !signed_in || own.access_token.empty()) {
    std::string why = signed_in ? "no token in the answer" : signed_in.error().message();
    return base::Fail(base::Errorf("sign in to Mealie as pelmor's own account: {}", why));
  }
  AccountFields self;
  if (auto read =
          api.Do(MealieAPI::Call{.path = "/api/users/self", .token = own.access_token}, &self);
      !read) {
    return base::Fail(base::Wrapf(read.error(), "read pelmor's own account in Mealie"));
  }
  if (!self.admin) {
    // The script gets the own account's email and an empty line on its standard input. This must
    // come before the listing, which uses an admin path.
    base::RunResult made =
        inMealie(app, work, self.email + "\n\n", {"python", "-m", "mealie.scripts.make_admin"});
    if (!made.ok()) {
      return base::Fail(base::Error::Wrapping(
          fmt::format("make pelmor's own account in Mealie an admin: {}: {}",
                      made.status.error().message(), base::TrimSpace(made.output)),
          {made.status.error()}));
    }
  }
  auto accounts = api.accounts(own.access_token);
  if (!accounts) return base::Fail(accounts.error());
  if (startup.is_first_login) {
    for (MealieAccount& account : *accounts) {
      // The default email marks an account not yet taken over. The own account is passed over even
      // if it bears that email, so that it is never handed to the household.
      if (account.fields.email != s.default_email || account.fields.id == self.id) continue;
      if (auto taken = takeOver(app, api, own.access_token, account, *household); !taken) {
        return base::Fail(taken.error());
      }
    }
  }
  // The first match wins, so with several admins it is the oldest. The own account is left out
  // because the household is not meant to land in it.
  for (const MealieAccount& account : *accounts) {
    if (account.fields.admin && account.fields.id != self.id) return account.fields.username;
  }
  return base::Fail(base::Error(
      "Mealie has no admin account but pelmor's own, so there is no account of yours to open; "
      "undo Mealie to before it lost yours, or reinstall it"));
}

}  // namespace pelmor::dashboard
