// Home Assistant as far as this system asks it, for tests: each path answers as the test sets
// it, every request is counted and kept by path, and every path but the token exchange, the
// first-run ones and the front end's pages wants the access token "access-1".
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/http/body.h"
#include "base/http/test_support.h"

namespace pelmor::hass::testing {

inline constexpr char kStandInAccess[] = "access-1";

class StandIn {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };
  // Consulted before the table, outside the stand-in's lock; an answer given wins.
  using Hook = std::function<std::optional<Answer>(const std::string& path)>;

  StandIn()
      : server_([this](http::Request& request) { return Serve(request); },
                http::ServerOptions{.threads = 2}) {}

  void Set(const std::string& path, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(answer);
  }
  void SetHook(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  int Count(const std::string& path) {
    std::lock_guard lock(mu_);
    return counts_[path];
  }
  std::string LastBody(const std::string& path) {
    std::lock_guard lock(mu_);
    return bodies_[path];
  }
  std::string LastHeader(const std::string& path, const std::string& key) {
    std::lock_guard lock(mu_);
    return headers_[path].Get(key);
  }
  int port() const { return server_.port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  http::Response Serve(http::Request& request) {
    base::Result<std::string> body = http::ReadAll(request.body);
    Hook hook;
    {
      std::lock_guard lock(mu_);
      counts_[request.path]++;
      bodies_[request.path] = body ? *body : "";
      headers_[request.path] = request.header;
      hook = hook_;
    }
    std::optional<Answer> answer = hook ? hook(request.path) : std::nullopt;
    std::lock_guard lock(mu_);
    if (!kOpen.contains(request.path) &&
        request.header.Get("Authorization") != std::string("Bearer ") + kStandInAccess) {
      return http::Response::Text(401, "unauthorised");
    }
    if (!answer) {
      auto it = answers_.find(request.path);
      if (it == answers_.end()) return http::NotFound();
      answer = it->second;
    }
    http::Response response;
    response.status = answer->status;
    response.body = answer->body;
    response.header.Set("Content-Type", "application/json");
    return response;
  }

  // Asked before anyone has credentials: the token exchange, the first-run steps, and the front
  // end's pages a browser lands on with a login code.
  inline static const std::set<std::string> kOpen = {
      "/auth/token", "/api/onboarding", "/api/onboarding/users", "/", "/onboarding.html"};

  std::mutex mu_;
  Hook hook_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, http::Header> headers_;
  http::testing::TestServer server_;
};

}  // namespace pelmor::hass::testing
