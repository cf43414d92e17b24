/*
 * Runs MealieUser against an HTTP server in the test process that keeps Mealie's accounts in
 * memory, and checks both the name it returns and what it did to those accounts. The step that
 * goes through a container in production is replaced by a command runner that changes the same
 * account list, so a promotion made by the command shows in the next HTTP answer. The fixture
 * signs a household user in first and points the routes entry at the server's port. Tests change
 * the account list directly between calls, when no request is being served. Besides direct calls,
 * the bridge is reached through an app install and through the gate check.
 */
#include "dashboard/mealie.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/http/server.h"
#include "base/json_value.h"
#include "base/runner.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "dashboard/hops.h"
#include "dashboard/test_support.h"

namespace pelmor::dashboard {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Mealie's API as the bridge uses it: accounts in creation order, tokens per account, the
// trusted header sign-in that makes an account on first sight.
class FakeMealie {
 public:
  // The id doubles as the account's token: signing in as "u-1" yields "t-u-1", which bearer()
  // turns back into the account.
  struct User {
    std::string id, username, email, password, full_name;
    bool admin = false;
  };

  FakeMealie() : server_([this](http::Request& request) { return serve(request); }) {
    auto bound = server_.ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(bound);
    port = std::stoi(bound->substr(bound->rfind(':') + 1));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    serving_.Go([this, ctx = ctx] { (void)server_.Serve(ctx); });
  }
  ~FakeMealie() { cancel_(); }

  int port = 0;
  // While set, the startup probe answers 502; the other paths still work.
  bool starting = false;
  // Reported by the startup probe and never changed by the server itself, not even after a
  // takeover, so a test that wants another answer sets it.
  bool first_login = true;
  std::string secret = "mealie-secret";
  // The account a new Mealie begins with, and an administrator. Tests restore this password and
  // address to make the account look untouched again.
  std::vector<User> users = {
      {"u-1", "changeme", "changeme@example.com", "KettleDrum", "Change Me", true}};

  // Runs python -m mealie.scripts.make_admin as Mealie's script would: the account of the
  // e-mail address on standard input becomes an administrator.
  void MakeAdmin(std::string_view input) {
    // Commands arrive on the caller's thread while requests are served on another, so both sides
    // take mu_ before touching the accounts.
    std::lock_guard lock(mu_);
    std::string email(input.substr(0, input.find('\n')));
    for (User& u : users) {
      if (u.email == email) u.admin = true;
    }
  }

  // Takes no lock, because serve() calls it with mu_ already held and locking a std::mutex twice
  // on one thread is undefined. The pointer is good until users grows or shrinks.
  User* Find(std::string_view username) {
    for (User& u : users) {
      if (u.username == username) return &u;
    }
    return nullptr;
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // The password is left out. "group" is a field the bridge has no use for; the PUT handler looks
  // for it to tell a full record from a partial one.
  static base::JsonValue Json(const User& u) {
    return base::JsonValue::Object({{"id", u.id},
                                    {"username", u.username},
                                    {"email", u.email},
                                    {"fullName", u.full_name},
                                    {"admin", u.admin},
                                    {"group", "home"}});
  }
  static http::Response Answer(int status, const base::JsonValue& value) {
    http::Response r = http::Response::Text(status, value.Encode());
    r.header.Set("Content-Type", "application/json");
    return r;
  }
  // Returns null for a missing, malformed or unknown token, which serve() turns into 401. "Bearer
  // t-" is nine characters long, so "Bearer t-u-1" leaves the id "u-1".
  User* bearer(const http::Request& request) {
    std::string auth = request.header.Get("Authorization");
    if (!auth.starts_with("Bearer t-")) return nullptr;
    for (User& u : users) {
      if (u.id == auth.substr(9)) return &u;
    }
    return nullptr;
  }

  http::Response serve(http::Request& request) {
    std::string body = request.body ? *http::ReadAll(request.body) : "";
    // Held for the rest of the request, which keeps the User pointers below valid while they are
    // used.
    std::lock_guard lock(mu_);
    // Recorded before any check, so refused requests are counted as well.
    calls_.push_back(request.method + " " + request.path);
    const std::string& path = request.path;
    if (path == "/api/app/about/startup-info") {
      if (starting) return http::Response::Text(502, "");
      return Answer(200, base::JsonValue::Object({{"isFirstLogin", first_login}}));
    }
    if (path == "/api/auth/reverse-proxy") {
      if (request.header.Get("X-Mealie-Secret") != secret) return http::Response::Text(401, "");
      std::string name = request.header.Get("X-Forwarded-User");
      User* u = Find(name);
      if (!u) {
        // The id comes from the count before the insert: with one account present the new one is
        // "u-2". It has no password and is no administrator, which is why the bridge must run the
        // script before it can list users.
        users.push_back(
            {fmt::format("u-{}", users.size() + 1), name, name + "@mealie.local", "", name, false});
        // Looked up again after the insert, since a growing vector may move its elements.
        u = &users.back();
      }
      return Answer(200, base::JsonValue::Object({{"access_token", "t-" + u->id}}));
    }
    if (path == "/api/auth/token") {
      http::Values form = http::ParseQuery(body).values;
      User* u = Find(form.Get("username"));
      // An unknown name and a wrong password get the same 401. The test with a changed password
      // relies on this refusal.
      if (!u || u->password != form.Get("password")) return http::Response::Text(401, "{}");
      return Answer(200, base::JsonValue::Object({{"access_token", "t-" + u->id}}));
    }
    // Everything below needs a token; the probe and the two sign-ins above do not.
    User* caller = bearer(request);
    if (!caller) return http::Response::Text(401, "{}");
    if (path == "/api/users/self") return Answer(200, Json(*caller));
    if (path == "/api/users/password" && request.method == "PUT") {
      auto change = base::ParseJson(body);
      // The old password must be given even with a valid token, so the bridge can change it only
      // while it knows the current one.
      if (!change || *change->Find("currentPassword")->AsString() != caller->password) {
        return http::Response::Text(400, "{}");
      }
      caller->password = std::string(*change->Find("newPassword")->AsString());
      return http::Response::Text(200, "{}");
    }
    // The admin paths are closed until MakeAdmin has run for the caller's account, so a bridge
    // that skipped that step would get 403 here.
    if (!caller->admin) return http::Response::Text(403, "{}");
    if (path == "/api/admin/users" && request.method == "GET") {
      // The query is compared as a whole string. Ascending creation order matters because the
      // bridge answers with the first administrator that is not its own.
      if (request.raw_query != "orderBy=created_at&orderDirection=asc&perPage=-1") {
        return http::Response::Text(400, "{}");
      }
      base::JsonValue items = base::JsonValue::Array();
      for (const User& u : users) items.Append(Json(u));
      return Answer(200, base::JsonValue::Object({{"items", items}}));
    }
    if (path.starts_with("/api/admin/users/") && request.method == "PUT") {
      auto record = base::ParseJson(body);
      for (User& u : users) {
        if ("/api/admin/users/" + u.id != path) continue;
        // The whole record comes back: a field the bridge never names must survive.
        if (!record || !record->Find("group")) return http::Response::Text(422, "{}");
        // Name and address are taken over but the username is not, which is why the tests still
        // expect "changeme" after a takeover.
        u.full_name = std::string(*record->Find("fullName")->AsString());
        u.email = std::string(*record->Find("email")->AsString());
        return http::Response::Text(200, "{}");
      }
    }
    // Also reached by a PUT for an id that no account has.
    return http::Response::Text(404, "{}");
  }

  http::Server server_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  base::TaskGroup serving_;
};

// The container command, handed to the fake Mealie's own script.
class MealieExec final : public base::CommandRunner {
 public:
  // Holds a reference, so the FakeMealie must outlive it.
  explicit MealieExec(FakeMealie& mealie) : mealie_(mealie) {}
  base::RunResult Run(const base::Context&, std::vector<std::string> argv,
                      base::RunOptions options) override {
    // Arguments and input are kept before the failure check, so a test can inspect a failed run
    // too. Each run adds one space-joined string, while input_ holds just the latest.
    argv_.push_back(base::Join(argv, " "));
    input_ = options.input;
    base::RunResult result;
    // Stands for a script that ran and exited with 1: no account is changed, and the output is
    // what the bridge appends to its error.
    if (fail) {
      result.exit = base::ExitInfo::Exited(1);
      result.status = base::Fail(base::ExitStatusError(result.exit));
      result.output = "Traceback: no such user\n";
      return result;
    }
    mealie_.MakeAdmin(options.input);
    result.exit = base::ExitInfo::Exited(0);
    result.status = {};
    return result;
  }
  std::vector<std::string> argv_;
  std::string input_;
  bool fail = false;

 private:
  FakeMealie& mealie_;
};

class MealieTest : public ::testing::Test {
 protected:
  // exec binds to mealie, which is declared before it and therefore already constructed.
  MealieTest() : exec(mealie) {
    // The file ends in a newline but the server compares against the secret without one, so the
    // bridge has to strip it before sending the header.
    d.dir.WriteFile("mealie.secret", "mealie-secret\n");
    // The name handed off here is where the first account's new full name and address come from.
    d.Handoff("c0de", {}, "janedoe");
    d.Get("/?code=c0de");
    d.app.mealie_exec = &exec;
    entry.name = "mealie";
    entry.hosts = {"pelmor-mealie.local"};
    entry.address = "127.0.0.1";
    entry.gate = d.dir.Path("mealie.secret");
    entry.gate_header = "X-Mealie-Secret";
    entry.routes = {{"name", fmt::format("http://:{}", mealie.port)}};
  }

  base::Result<std::string> User() { return MealieUser(d.app, base::Context::Background(), entry); }

 public:
  // Public because the Failures cases reach these through a MealieTest reference, which protected
  // access would not allow from the derived test class.
  test::TestDashboard d;
  FakeMealie mealie;
  MealieExec exec;
  routes::App entry;
};

TEST_F(MealieTest, FreshMealieIsTakenOver) {
  auto user = User();
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(*user, "changeme");
  // The own account became an administrator through Mealie's own script.
  EXPECT_THAT(exec.argv_, ElementsAre("python -m mealie.scripts.make_admin"));
  EXPECT_EQ(exec.input_, "pelmor-admin@mealie.local\n\n");
  const FakeMealie::User& first = mealie.users[0];
  // The new password is not known to the test, so it checks just that it changed and is 20
  // characters long.
  EXPECT_NE(first.password, "KettleDrum");
  EXPECT_EQ(first.password.size(), 20u);
  EXPECT_EQ(first.full_name, "Janedoe");
  EXPECT_EQ(first.email, "janedoe@pelmor.local");
  // Taken over once: its address is no longer the default one.
  exec.argv_.clear();
  auto again = User();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "changeme");
  EXPECT_TRUE(exec.argv_.empty()) << "the own account is an administrator already";
  std::vector<std::string> calls = mealie.calls();
  // One password change over two calls: the second call finds an address that is no longer the
  // default and leaves the account alone.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "PUT /api/users/password"), 1);
}

TEST_F(MealieTest, AFinishedInstallTakesTheFirstAccountOverAtOnce) {
  CatalogApp listed;
  listed.name = "mealie";
  listed.available = true;
  d.Listed({listed});
  d.dir.WriteFile("routes.json", *base::EncodeJson(routes::Table{{entry}}));
  const std::string cookie = d.SignIn();
  EXPECT_EQ(d.Post("/install/mealie", "", cookie).status, 303);
  // The install answers 303 before its work is done, so the accounts can be checked only after the
  // background tasks end.
  d.app.tasks.Wait();
  EXPECT_NE(mealie.users[0].password, "KettleDrum");
  EXPECT_EQ(mealie.users[0].email, "janedoe@pelmor.local");

  // A failure is only logged: the gate check tries again.
  mealie.users[0].password = "KettleDrum";
  mealie.users[0].email = "changeme@example.com";
  // An empty table makes the lookup of mealie fail, and the unchanged password below shows that
  // nothing was taken over.
  d.dir.WriteFile("routes.json", R"({"apps":[]})");
  d.Post("/install/mealie", "", cookie);
  d.app.tasks.Wait();
  EXPECT_THAT(d.logs.Lines(),
              Contains("dashboard: mealie user: mealie is not in the routes table"));
  EXPECT_EQ(mealie.users[0].password, "KettleDrum");
}

TEST_F(MealieTest, DefaultAddressWithAChangedPassword) {
  mealie.users[0].password = "changed-by-someone";
  auto user = User();
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(*user, "changeme");
  EXPECT_EQ(mealie.users[0].password, "changed-by-someone");
  // The rest of the takeover still happens: the address is replaced although the default password
  // was refused, and no password change is attempted.
  EXPECT_EQ(mealie.users[0].email, "janedoe@pelmor.local");
  std::vector<std::string> calls = mealie.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "PUT /api/users/password"), 0);
}

TEST_F(MealieTest, Failures) {
  struct Case {
    std::string_view what;
    std::function<void(MealieTest&)> arrange;
    std::string want;
  };
  const Case kCases[] = {
      {"still starting", [](MealieTest& t) { t.mealie.starting = true; },
       "Mealie is still starting; try again in a moment"},
      {"only the own account is an administrator",
       [](MealieTest& t) {
         // With the first account demoted, the bridge's own account, promoted by the script, is
         // the sole administrator left.
         t.mealie.users[0].admin = false;
         t.mealie.first_login = false;
       },
       "Mealie has no admin account but pelmor's own, so there is no account of yours to open; "
       "undo Mealie to before it lost yours, or reinstall it"},
      {"no name route", [](MealieTest& t) { t.entry.routes.clear(); },
       "Mealie has no address on this node"},
      {"a wrong secret", [](MealieTest& t) { t.mealie.secret = "other"; },
       "sign in to Mealie as pelmor's own account: GET /api/auth/reverse-proxy answered 401"},
      {"no secret file", [](MealieTest& t) { t.entry.gate = t.d.dir.Path("absent"); },
       "read the reverse proxy's secret for Mealie: open "},
      {"the script fails", [](MealieTest& t) { t.exec.fail = true; },
       "make pelmor's own account in Mealie an admin: exit status 1: Traceback: no such user"},
  };
  for (const Case& c : kCases) {
    MealieTest& t = *this;
    FakeMealie::User original = mealie.users[0];
    std::string secret = mealie.secret;
    routes::App kept = entry;
    c.arrange(t);
    auto user = User();
    ASSERT_FALSE(user) << c.what;
    // A prefix is enough, since the message about the absent file goes on with a path that differs
    // from run to run.
    EXPECT_THAT(user.error().message(), ::testing::StartsWith(c.want)) << c.what;
    // Drops the account the header sign-in may have added. Left in place it could already be an
    // administrator, and the failing-script case would then never run the script.
    mealie.users.resize(1);
    mealie.users[0] = original;
    mealie.starting = false;
    mealie.first_login = true;
    mealie.secret = secret;
    exec.fail = false;
    entry = kept;
  }
}

TEST_F(MealieTest, GateCheckAnswersWithTheMealieUser) {
  d.app.gate_key = "k";
  d.dir.WriteFile("routes.json", *base::EncodeJson(routes::Table{{entry}}));
  std::string token = d.SignIn();
  // SignIn returns a cookie of the form name=token, while the gate header carries the token alone.
  token = token.substr(token.find('=') + 1);
  auto ask = [&] {
    return d.Get("/gate/check?app=mealie", "",
                 {{"X-Pelmor-Gate-Key", "k"}, {"X-Pelmor-Session", token}});
  };
  http::Response ok = ask();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "changeme");
  // The same session now gets 503, so the earlier answer was not simply reused. The body holds the
  // short reason, and the log line puts the failed step in front of it.
  mealie.starting = true;
  http::Response starting = ask();
  EXPECT_EQ(starting.status, 503);
  EXPECT_EQ(starting.body, "Mealie is still starting; try again in a moment\n");
  EXPECT_THAT(d.logs.Lines().back(),
              HasSubstr("dashboard: find the user's account in Mealie: Mealie is still starting"));
}

}  // namespace
}  // namespace pelmor::dashboard
