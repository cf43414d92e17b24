// Ending a device's trust from the devices page.
#include "base/crypto/compare.h"
#include "dashboard/answers.h"
#include "dashboard/handlers.h"
#include "dashboard/sessions.h"
#include "dashboard/state_file.h"
#include "dashboard/tokens.h"

namespace pelmor::dashboard {

// The registry is read, changed and written under one lock, so a change by another holder of the
// lock cannot be lost in between.
http::Response Revoke(App& app, http::Request& request) {
  std::lock_guard lock(app.mu);
  const std::string id = request.FormValue("id");
  std::optional<Registry> registry = ReadRegistry(app);
  if (!registry) return PlainError("no device registry\n", 500);
  auto found = std::find_if(registry->devices.begin(), registry->devices.end(),
                            [&](const Device& d) { return d.id == id; });
  if (found == registry->devices.end()) return PlainError("no such device\n", 404);
  // Copied because the erase invalidates the iterator and the hash is still needed below.
  const Device removed = *found;
  registry->devices.erase(found);
  if (base::Status written = WriteState(app.state_path, kRegistryFile, *registry); !written) {
    app.log("dashboard: revoke device: {}", written.error().message());
    return PlainError("could not revoke the device\n", 500);
  }
  // The registry holds hashes, so the request's token is hashed before comparing. A device that
  // revoked itself loses its cookie and goes to the front page; otherwise the browser returns to
  // where it was.
  const std::string own = SessionToken(request);
  if (!own.empty() && crypto::ConstantTimeEqual(HashToken(own), removed.hash)) {
    http::Response response = SeeOther(request, "/");
    ClearCookie(response, request, kSessionCookie, "/");
    return response;
  }
  return Back(request);
}

}  // namespace pelmor::dashboard
