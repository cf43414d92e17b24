// Trusted devices: the registry devices.json in the state folder, the session cookie that names
// one of its entries, and registration of a new entry.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json.h"
#include "base/time.h"
#include "dashboard/app.h"

namespace pelmor::dashboard {

inline constexpr char kRegistryFile[] = "devices.json";
inline constexpr char kSessionCookie[] = "pelmor_session";

struct Device {
  std::string id;    // 16 hex characters of a token used for nothing else
  std::string hash;  // HashToken of the session token
  std::string agent;
  base::Time created = base::kZeroTime;
};
PELMOR_JSON_FIELDS(Device, (id, "id"), (hash, "hash"), (agent, "agent", kOmitEmpty),
                   (created, "created"));

struct Registry {
  std::vector<Device> devices;  // in the order they were added
};
PELMOR_JSON_FIELDS(Registry, (devices, "devices"));

// The value of the first cookie named pelmor_session, or "".
std::string SessionToken(const http::Request& request);

// The registry read afresh; nullopt when it cannot be read or decoded.
std::optional<Registry> ReadRegistry(const App& app);
// The same, shared and unchanged until the file changes; null when it cannot be read or decoded.
std::shared_ptr<const Registry> CurrentRegistry(const App& app);

// The first entry whose hash equals the token's, compared in constant time; none for "".
std::optional<Device> DeviceOf(const App& app, std::string_view token);
std::optional<Device> DeviceIn(const Registry& registry, std::string_view token);

// The requesting browser's trusted device.
std::optional<Device> Session(const App& app, const http::Request& request);

// What addDevice does with a registry that does not decode.
enum class DamagedRegistry {
  kFail,     // the registration fails
  kSetAside  // renamed to devices.json.damaged-<UTC stamp>, and a new registry begins
};

// Registers the device of `token` (call with app.mu held), dropping first every entry of
// `replace` when that is not empty, so a browser that signs in again keeps one entry.
base::Status AddDevice(App& app, std::string_view token, std::string_view agent,
                       std::string_view replace, DamagedRegistry damaged = DamagedRegistry::kFail);

// A cookie for the request's host: HTTP only, same-site Lax, secure exactly when the proxy
// reports https.
http::Cookie BrowserCookie(const http::Request& request, std::string name, std::string value,
                           std::string path);

// Sets the session cookie, good for 365 days from `now`.
void SetSessionCookie(http::Response& response, const http::Request& request, std::string token,
                      base::Time now);

// The cookie `name` on `path`, expiring at once.
void ClearCookie(http::Response& response, const http::Request& request, std::string name,
                 std::string path);

}  // namespace pelmor::dashboard
