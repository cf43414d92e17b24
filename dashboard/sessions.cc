/*
 * Keeps the list of trusted browsers in devices.json and matches a request's session cookie
 * against it. Lookups go through app.files to one shared parsed registry, hash the presented token
 * and compare it with the stored hashes. AddDevice takes a different path: it reads the file
 * itself, changes a private copy and writes the whole list back. The cookie helpers build the
 * matching Set-Cookie fields and touch no registry.
 */
#include "dashboard/sessions.h"

#include <fmt/chrono.h>

#include <cstdio>

#include "base/crypto/compare.h"
#include "base/read_file.h"
#include "dashboard/state_file.h"
#include "dashboard/tokens.h"

namespace pelmor::dashboard {
namespace {

std::string RegistryPath(const App& app) { return app.state_path + "/" + kRegistryFile; }

// "devices.json.damaged-20261226T225100Z": sorts by when it was set aside.
std::string DamagedName(base::Time now) {
  return fmt::format("{}.damaged-{:%Y%m%dT%H%M%SZ}", kRegistryFile, now.ToSysSeconds());
}

}  // namespace

std::string SessionToken(const http::Request& request) {
  std::optional<http::Cookie> cookie = request.GetCookie(kSessionCookie);
  return cookie ? cookie->value : "";
}

std::shared_ptr<const Registry> CurrentRegistry(const App& app) {
  return *app.files.Parsed(RegistryPath(app),
                           [](const WatchedFiles::Text& text) -> std::shared_ptr<const Registry> {
                             // Null stands both for a file without text and for text that does not
                             // decode, so callers cannot tell a missing registry from a damaged
                             // one. AddDevice needs that difference and therefore reads the file
                             // itself.
                             auto registry = std::make_shared<Registry>();
                             if (!text || !base::DecodeJsonInto(*text, *registry)) return nullptr;
                             return registry;
                           });
}

std::optional<Registry> ReadRegistry(const App& app) {
  std::shared_ptr<const Registry> registry = CurrentRegistry(app);
  if (!registry) return std::nullopt;
  // A copy, so the caller may change it without touching the registry other readers share.
  return *registry;
}

std::optional<Device> DeviceOf(const App& app, std::string_view token) {
  if (token.empty()) return std::nullopt;
  // This shared pointer keeps the registry alive during the search even if the file is parsed anew
  // meanwhile; DeviceIn returns a copy of the entry.
  std::shared_ptr<const Registry> registry = CurrentRegistry(app);
  if (!registry) return std::nullopt;
  return DeviceIn(*registry, token);
}

std::optional<Device> DeviceIn(const Registry& registry, std::string_view token) {
  if (token.empty()) return std::nullopt;
  const std::string hash = HashToken(token);
  for (const Device& device : registry.devices) {
    if (crypto::ConstantTimeEqual(device.hash, hash)) return device;
  }
  return std::nullopt;
}

std::optional<Device> Session(const App& app, const http::Request& request) {
  return DeviceOf(app, SessionToken(request));
}

// Reads, edits and rewrites the whole list. Two calls at once would each write a list without the
// other's entry, which is why app.mu must be held throughout.
base::Status AddDevice(App& app, std::string_view token, std::string_view agent,
                       std::string_view replace, DamagedRegistry damaged) {
  Registry registry;
  base::Result<std::string> text = base::ReadFile(RegistryPath(app));
  // A missing file means an empty registry, as on the first registration. Any other read error
  // ends the call, because going on would replace the existing devices with a list of one.
  if (!text && !text.error().IsNotExist()) return base::Fail(text.error());
  if (text) {
    base::Status decoded = base::DecodeJsonInto(*text, registry);
    if (!decoded) {
      if (damaged == DamagedRegistry::kFail) return decoded;
      // Only a redemption gets here: the code proves someone is at the PC, and without this
      // every browser stays refused with no way in that does not need the guest's files.
      const std::string aside = DamagedName(app.now());
      // The rename has to come before the write at the end, which would otherwise replace the
      // damaged text. If it fails, nothing is registered.
      if (std::rename(RegistryPath(app).c_str(), (app.state_path + "/" + aside).c_str()) != 0) {
        return base::Fail(base::Error::FromErrno(errno, "rename", RegistryPath(app)));
      }
      app.log("dashboard: devices.json does not parse ({}); set aside as {}",
              decoded.error().message(), aside);
      // Drops whatever the failed decode may have left in the object.
      registry = Registry{};
    }
  }
  // The id is cut from a secret of its own, so showing it reveals no part of the session token.
  base::Result<std::string> fresh = NewSecret();
  if (!fresh) return base::Fail(fresh.error());
  if (!replace.empty()) {
    const std::string old = HashToken(replace);
    std::erase_if(registry.devices, [&](const Device& d) { return d.hash == old; });
  }
  registry.devices.push_back(
      Device{fresh->substr(0, 16), HashToken(token), std::string(agent), app.now()});
  return WriteState(app.state_path, kRegistryFile, registry);
}

http::Cookie BrowserCookie(const http::Request& request, std::string name, std::string value,
                           std::string path) {
  http::Cookie cookie;
  cookie.name = std::move(name);
  cookie.value = std::move(value);
  cookie.path = std::move(path);
  cookie.http_only = true;
  cookie.same_site = http::SameSite::kLax;
  // Browsers do not send a Secure cookie back over plain http, so the flag has to follow the
  // scheme the browser itself used.
  cookie.secure = request.header.Get("X-Forwarded-Proto") == "https";
  return cookie;
}

void SetSessionCookie(http::Response& response, const http::Request& request, std::string token,
                      base::Time now) {
  http::Cookie cookie = BrowserCookie(request, kSessionCookie, std::move(token), "/");
  cookie.expires = now + std::chrono::hours(24 * 365);
  http::SetCookie(response.header, cookie);
}

void ClearCookie(http::Response& response, const http::Request& request, std::string name,
                 std::string path) {
  // Browsers tell cookies apart by path as well as name, so the path must be the one the cookie
  // was set with, or the old cookie stays.
  http::Cookie cookie = BrowserCookie(request, std::move(name), "", std::move(path));
  cookie.max_age = -1;
  http::SetCookie(response.header, cookie);
}

}  // namespace pelmor::dashboard
