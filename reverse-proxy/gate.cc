/*
 * Decides for each request to a gated app whether it goes on, and rewrites it for the app when it
 * does. A request bearing a hop code has it exchanged for a session cookie and is redirected; one
 * with a session is checked with the dashboard; the rest are sent to sign in or refused. Calls to
 * the dashboard go through one helper that bounds time and size. Cached sessions and cached key
 * files share one mutex, which is not held across a network call.
 */
#include "reverse-proxy/gate.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/base64.h"
#include "base/crypto/hex.h"
#include "base/crypto/hmac.h"
#include "base/crypto/sha256.h"
#include "base/json.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "shared/routes/table.h"

namespace pelmor::reverseproxy {
namespace {

// A session ended at the dashboard can still pass here for up to this long.
constexpr auto kStoodFor = std::chrono::seconds(30);
constexpr size_t kAnswerLimit = 4096;
constexpr auto kCookieLife = std::chrono::hours(8760);

std::string trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }

std::string escapedPath(const http::Request& request) {
  std::string_view target = request.target;
  return std::string(target.substr(0, target.find('?')));
}

// raw_query and target both carry the query, so they are changed together; an empty query drops
// the question mark too.
void setQuery(http::Request& request, const http::Values& query) {
  request.raw_query = query.Encode();
  request.target = escapedPath(request);
  if (!request.raw_query.empty()) request.target += "?" + request.raw_query;
}

}  // namespace

Gate::Gate(GateSettings settings, base::Logf log)
    : settings_(std::move(settings)), log_(std::move(log)) {}

std::optional<http::Response> Gate::admit(http::Request& request, const Route& route, bool tls) {
  if (!settings_.dashboard) {
    return http::Error("this app opens from the Pelmor dashboard, which is not running here", 503);
  }
  http::Values query = http::ParseQuery(request.raw_query).values;
  if (query.Has(kHopParameter)) {
    auto token = redeem(request.context, query.Get(kHopParameter));
    if (!token) {
      log_("reverse-proxy: {}: a sign-in code was refused ({})", route.name,
           token.error().message());
      return http::Error("This link has expired. Open the app again from the Pelmor dashboard.",
                         403);
    }
    http::Cookie cookie;
    cookie.name = kSessionCookie;
    cookie.value = *token;
    cookie.path = "/";
    cookie.expires = settings_.now() + kCookieLife;
    cookie.http_only = true;
    // A secure cookie would not come back over plain HTTP, and the browser would be sent to sign
    // in again and again.
    cookie.secure = tls;
    cookie.same_site = http::SameSite::kLax;
    // Without this the redirect would return with the spent code and be refused.
    query.Del(kHopParameter);
    std::string location = localPath(escapedPath(request));
    if (!query.empty()) location += "?" + query.Encode();
    http::Response answer = http::Redirect(request, location, 303);
    http::SetCookie(answer.header, cookie);
    return answer;
  }

  std::string user;
  std::optional<http::Cookie> session = request.GetCookie(kSessionCookie);
  if (session && !session->value.empty()) {
    // An error means the question could not be settled and gives 503; an empty user falls through
    // to the sign-in below.
    auto who = whose(request.context, session->value, route.name);
    if (!who) {
      log_("reverse-proxy: {}: {}", route.name, who.error().message());
      return http::Error("This app cannot be signed in to right now: " + who.error().message(),
                         503);
    }
    user = *who;
  }
  if (!user.empty()) {
    auto secret = key(route.gate);
    if (!secret) {
      log_("reverse-proxy: {}: {}", route.name, secret.error().message());
      return http::Error("this app cannot be signed in to right now", 503);
    }
    dropGateCredentials(request);
    if (!route.gate_header.empty()) {
      request.header.Set("X-Forwarded-User", user);
      request.header.Set(http::CanonicalHeaderKey(route.gate_header), *secret);
    } else {
      // query predates dropGateCredentials but cannot hold a hop parameter, as that case returned
      // above, so writing it back restores nothing.
      if (query.Has("jwt")) {
        query.Del("jwt");
        setQuery(request, query);
      }
      request.header.Set("X-JWT-Assertion", sign(*secret, user, settings_.now()));
    }
    return std::nullopt;
  }
  // Only GET and HEAD can be resumed after a redirect; a POST would lose its body, so it gets 401.
  if (request.method == "GET" || request.method == "HEAD") {
    bool certified = settings_.certified && settings_.certified();
    return http::Redirect(
        request, openURL(request, route.name, certified, settings_.local_name, settings_.domain),
        303);
  }
  return http::Error("open this app again from the Pelmor dashboard", 401);
}

base::Result<std::string> Gate::redeem(const base::Context& ctx, const std::string& code) {
  http::Values form;
  form.Set("code", code);
  auto answer = ask(ctx, "POST", "/gate/redeem", &form, "");
  if (!answer) return base::Fail(answer.error());
  std::string token = trimmed(answer->body);
  if (answer->status != 200 || token.empty()) {
    return base::Fail(base::Errorf("the dashboard answered {}", answer->status));
  }
  return token;
}

base::Result<std::string> Gate::whose(const base::Context& ctx, const std::string& token,
                                      const std::string& app) {
  // Hashing keeps the token itself out of the map. The digest is 64 hex digits, so the space
  // separates it from the app, and each app has its own answer.
  const std::string cache_key = crypto::HexEncode(crypto::Sha256(token)) + " " + app;
  {
    // The lock ends with this block, so a slow dashboard does not hold up other requests; ask also
    // needs mu_ free, because peerKey takes it.
    std::lock_guard lock(mu_);
    auto it = stood_.find(cache_key);
    if (it != stood_.end() && settings_.now() - it->second.at < kStoodFor) return it->second.user;
  }
  auto answer = ask(ctx, "GET", "/gate/check?app=" + http::QueryEscape(app), nullptr, token);
  if (!answer) {
    // A slow dashboard (Mealie's first takeover easily passes the time-out) is not a sign-out:
    // counting it as one would send the browser round the dashboard and back, in a loop.
    if (answer.error().Is(base::kErrDeadlineExceeded)) return base::Fail(answer.error());
    log_("reverse-proxy: the dashboard could not be asked about a session ({})",
         answer.error().message());
    return std::string();
  }
  base::Time now = settings_.now();
  std::string body = trimmed(answer->body);
  std::lock_guard lock(mu_);
  // Sweeping here keeps the map down to sessions confirmed within the last 30 s.
  std::erase_if(stood_, [&](const auto& entry) { return now - entry.second.at >= kStoodFor; });
  stood_.erase(cache_key);
  // A 401 is not stored, so a later sign-in takes effect at once.
  if (answer->status == 401) return std::string();
  if (answer->status == 200 && !body.empty()) {
    stood_[cache_key] = Stood{now, body};
    return body;
  }
  return base::Fail(base::Errorf("the dashboard answered {}: {}", answer->status, body));
}

base::Result<Gate::Answer> Gate::ask(const base::Context& ctx, const std::string& method,
                                     const std::string& path, const http::Values* form,
                                     const std::string& session) {
  // Needs settings_.dashboard to be set; admit has checked it. The copy keeps scheme and host
  // while path and query are replaced.
  http::Url url = *settings_.dashboard;
  size_t question = path.find('?');
  url.path = path.substr(0, question);
  url.raw_path.clear();
  url.raw_query = question == std::string::npos ? "" : path.substr(question + 1);
  url.force_query = false;
  http::ClientRequest request;
  request.method = method;
  request.url = url.String();
  if (form) {
    request.body = form->Encode();
    request.header.Set("Content-Type", "application/x-www-form-urlencoded");
  }
  if (!session.empty()) request.header.Set(kSessionHeader, session);
  if (std::string peer = peerKey(); !peer.empty()) request.header.Set(kGateKeyHeader, peer);
  Answer answer;
  bool headed = false;
  request.on_head = [&](const http::ClientResponse& head) -> base::Status {
    answer.status = head.status_code;
    headed = true;
    return {};
  };
  request.body_sink = [&](std::string_view piece) -> base::Status {
    // Held bytes stay below the limit between calls, as reaching it fails the sink, so the
    // subtraction cannot wrap. With 4000 held, a piece of 200 adds 96 and stops.
    answer.body.append(piece.substr(0, kAnswerLimit - answer.body.size()));
    if (answer.body.size() >= kAnswerLimit) return base::Fail(base::Error("answer long enough"));
    return {};
  };
  auto [bounded, cancel] = base::WithTimeout(ctx, settings_.timeout);
  auto response = client_.Do(bounded, request);
  cancel();
  // A read that fails after the status keeps what was read.
  if (!response && !headed) return base::Fail(response.error());
  return answer;
}

base::Result<std::string> Gate::key(const std::string& path) {
  // The stamp is taken before the read: if the file changes in between, new text is kept under the
  // old stamp and the next call reads again.
  std::optional<FileStamp> stamp = StampOf(path);
  if (!stamp) {
    return base::Fail(base::Wrapf(base::Error::FromErrno(errno, "stat", path), "gate secret"));
  }
  std::lock_guard lock(mu_);
  if (auto it = keys_.find(path); it != keys_.end() && it->second.mod == *stamp) {
    return it->second.key;
  }
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(base::Wrapf(text.error(), "gate secret"));
  std::string secret = trimmed(*text);
  // An empty secret is refused before it is stored, so the next call reads the file again.
  if (secret.empty()) return base::Fail(base::Errorf("gate secret {} is empty", path));
  keys_[path] = GateKey{*stamp, secret};
  return secret;
}

// Read afresh when the file changes, so a dashboard restart's new key is taken at once.
std::string Gate::peerKey() {
  std::optional<FileStamp> stamp = StampOf(settings_.peer_key);
  // A missing or unreadable key gives an empty string, and ask then leaves the header out.
  if (!stamp) return "";
  std::lock_guard lock(mu_);
  if (auto it = keys_.find(settings_.peer_key); it != keys_.end() && it->second.mod == *stamp) {
    return it->second.key;
  }
  auto text = base::ReadFile(settings_.peer_key);
  if (!text) return "";
  keys_[settings_.peer_key] = GateKey{*stamp, trimmed(*text)};
  return trimmed(*text);
}

std::string sign(std::string_view secret, std::string_view user, base::Time now) {
  int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string header = R"({"alg":"HS256","typ":"JWT"})";
  // The user is JSON-encoded first, so a quote in a name cannot break the claims. An iat of 1000
  // gives an exp of 1060.
  auto quoted = base::EncodeJson(std::string(user));
  std::string claims = fmt::format(R"({{"exp":{},"groups":["admin"],"iat":{},"sub":{}}})", iat + 60,
                                   iat, quoted ? *quoted : "\"\"");
  std::string text = base::kBase64RawUrl.Encode(header) + "." + base::kBase64RawUrl.Encode(claims);
  return text + "." + base::kBase64RawUrl.Encode(crypto::HmacSha256(secret, text));
}

std::string openURL(const http::Request& request, std::string_view app, bool certified,
                    std::string_view local_name, std::string_view domain) {
  std::string host = routes::Normalise(request.host);
  std::string prefix = std::string(app) + ".";
  std::string suffix = "." + std::string(domain);
  std::string base;
  // The app's label is cut off the host: for app notes and domain example, notes.house.example
  // gives house.example. An empty domain must be ruled out, as the suffix would then be a lone
  // dot.
  if (!domain.empty() && host.ends_with(suffix) && host.starts_with(prefix) &&
      host.size() > prefix.size()) {
    base = (certified ? "https://" : "http://") + host.substr(prefix.size());
  } else {
    base = "http://" + std::string(local_name);
  }
  http::Values query;
  query.Set("host", host);
  query.Set("to", request.target);
  return base + "/open/" + std::string(app) + "?" + query.Encode();
}

void dropCookie(http::Request& request, std::string_view name) {
  std::vector<http::Cookie> cookies = request.Cookies();
  request.header.Del("Cookie");
  std::string kept;
  for (const http::Cookie& cookie : cookies) {
    if (cookie.name == name) continue;
    if (!kept.empty()) kept += "; ";
    kept += cookie.name + "=" + cookie.value;
  }
  if (!kept.empty()) request.header.Set("Cookie", kept);
}

void dropGateCredentials(http::Request& request) {
  // Each part is rewritten only when its credential is present, so other requests keep their
  // cookies and query byte for byte.
  if (request.GetCookie(kSessionCookie)) dropCookie(request, kSessionCookie);
  http::Values query = http::ParseQuery(request.raw_query).values;
  if (query.Has(kHopParameter)) {
    query.Del(kHopParameter);
    setQuery(request, query);
  }
}

std::string localPath(std::string_view escaped_path) {
  size_t run = 0;
  while (run < escaped_path.size() && (escaped_path[run] == '/' || escaped_path[run] == '\\')) {
    ++run;
  }
  return "/" + std::string(escaped_path.substr(run));
}

}  // namespace pelmor::reverseproxy
