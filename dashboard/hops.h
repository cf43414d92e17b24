// Hop codes: a signed-in browser's session carried to another host name (the household's remote
// name, or a gated app's) as a one-time code in the address it is sent to, and the dashboard's
// two gate endpoints through which the reverse proxy redeems such codes and asks whose a session
// is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/request.h"
#include "base/http/response.h"
#include "dashboard/app.h"
#include "shared/routes/table.h"

namespace pelmor::dashboard {

inline constexpr auto kHopLife = std::chrono::seconds(60);
inline constexpr char kGateKeyHeader[] = "X-Pelmor-Gate-Key";

// GET "/hop" (query name, to): to the household's remote name with a hop code.
http::Response ServeHop(App& app, http::Request& request);
// A GET with a non-empty `hop`: the answer when the code was live, else nothing.
std::optional<http::Response> RedeemHop(App& app, http::Request& request);
// GET "/open/<name>" (query host, to): into the gated app with a hop code.
http::Response OpenGated(App& app, http::Request& request, std::string_view name);
// POST "/gate/redeem" and GET "/gate/check": the reverse proxy's questions.
http::Response GateRedeem(App& app, http::Request& request);
http::Response GateCheck(App& app, http::Request& request);

// The request's host name without its port, lower-cased.
std::string HostOf(const http::Request& request);
// The apps behind the gate: a "name" route, a gate and at least one host name.
std::vector<routes::App> GatedApps(const App& app);

// Mints a fresh key into `path` (0600, in a 0700 folder) and returns it.
base::Result<std::string> WriteGateKey(const std::string& path);

}  // namespace pelmor::dashboard
