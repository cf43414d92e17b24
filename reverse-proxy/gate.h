// The access gate in front of gated apps: recognises the household's signed-in browsers by a
// session cookie on the app's own host, asks the dashboard whose session it is (answers cached
// for 30 s), sends browsers without one to the dashboard to sign in, turns the dashboard's
// one-time hop code into that cookie, and hands the user to the app as a secret header beside a
// user header or as a short-lived signed assertion.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/log.h"
#include "base/time.h"
#include "reverse-proxy/file_stamp.h"
#include "reverse-proxy/routing.h"
#include "shared/routes/hostname.h"

namespace pelmor::reverseproxy {

inline constexpr char kHopParameter[] = "pelmor_hop";
inline constexpr char kSessionCookie[] = "pelmor_session";
inline constexpr char kSessionHeader[] = "X-Pelmor-Session";
// Proves to the dashboard's gate endpoints that this proxy asks, not an app on the guest's
// loopback: the dashboard writes the key where no app can read it.
inline constexpr char kGateKeyHeader[] = "X-Pelmor-Gate-Key";
inline constexpr char kDefaultPeerKey[] = "/run/pelmor/gate/peer.key";
using routes::kApplianceLocalName;

struct GateSettings {
  std::optional<http::Url> dashboard;  // absent: gated apps cannot open
  std::function<bool()> certified;     // whether a TLS pair is held now
  std::function<base::Time()> now;
  std::string peer_key = kDefaultPeerKey;
  std::string local_name = kApplianceLocalName;
  std::string domain;  // the maker's name-service domain
  base::Duration timeout = std::chrono::seconds(5);
};

class Gate {
 public:
  Gate(GateSettings settings, base::Logf log);

  // Nothing: the request may go on (already changed as the app must see it); otherwise the
  // answer the browser gets instead.
  std::optional<http::Response> admit(http::Request& request, const Route& route, bool tls);

  base::Result<std::string> redeem(const base::Context& ctx, const std::string& code);
  // An empty user without an error: not signed in.
  base::Result<std::string> whose(const base::Context& ctx, const std::string& token,
                                  const std::string& app);
  struct Answer {
    std::string body;
    int status = 0;
  };
  base::Result<Answer> ask(const base::Context& ctx, const std::string& method,
                           const std::string& path, const http::Values* form,
                           const std::string& session);
  base::Result<std::string> key(const std::string& path);

 private:
  struct Stood {
    base::Time at;
    std::string user;
  };
  struct GateKey {
    FileStamp mod;
    std::string key;
  };
  std::string peerKey();

  const GateSettings settings_;
  base::Logf log_;
  http::Client client_;
  std::mutex mu_;
  std::map<std::string, Stood> stood_;
  std::map<std::string, GateKey> keys_;
};

// The signed assertion: an HS256 JSON Web Token for `user`, valid for 60 seconds from `now`.
std::string sign(std::string_view secret, std::string_view user, base::Time now);

// The dashboard page that opens `app` for this request: the household's remote name when the
// request came in on the app's remote name (https when `certified`), else the .local name.
std::string openURL(const http::Request& request, std::string_view app, bool certified,
                    std::string_view local_name, std::string_view domain);

// Removes every cookie called `name`, keeping the others in their order.
void dropCookie(http::Request& request, std::string_view name);

// Takes the dashboard's session cookie and the hop parameter off a request bound for an app:
// both carry the household's own session, which no app may see, gated or not (an app whose gate
// went away still gets the cookie its host was given).
void dropGateCredentials(http::Request& request);

// A path for a Location of our own on this host: as received, with its leading run of "/" and
// "\" cut to one "/", so that it can never name another host.
std::string localPath(std::string_view escaped_path);

}  // namespace pelmor::reverseproxy
