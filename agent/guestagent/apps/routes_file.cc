/*
 * Turns the converged apps into routing entries and stores them as one JSON table. A converge
 * reads the flock name, builds each entry afresh and writes the lot; a rename instead parses the
 * stored table, replaces the host names and writes it back. Both end in putRoutes, which takes no
 * lock itself, so its callers hold the lock from their first read to the write.
 */
#include "agent/guestagent/apps/routes_file.h"

#include <fmt/format.h>

#include "agent/guestagent/apps/app_adapter.h"
#include "agent/guestagent/apps/pod_network.h"
#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/core/run_lock.h"
#include "base/strings.h"
#include "shared/nesk/nesk.h"
#include "shared/routes/hostname.h"

namespace pelmor::guestagent::internal {

// An unreadable file counts the same as one without the line. The first match decides, even when
// its value is empty. Blanks go before the quotes do, so `"oak"` with spaces around it gives
// `oak`, while spaces inside the quotes stay.
std::string flockName(Executor& executor) {
  auto text = executor.ReadFile(kMdnsEnvPath);
  if (!text) return "";
  for (std::string_view line : base::SplitLines(*text)) {
    line = base::TrimSpace(line);
    if (!line.starts_with("FLOCK_NAME=")) continue;
    std::string_view value = base::TrimSpace(line.substr(std::string_view("FLOCK_NAME=").size()));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return "";
}

std::vector<std::string> hostsFor(std::string_view flock, std::string_view app) {
  if (flock.empty() || app.empty()) return {};
  return {routes::HostName(flock, app), routes::BareHostName(app),
          routes::RemoteHostName(flock, app, nesk::kDefaultDomain)};
}

std::vector<routes::App> routesFor(std::string_view flock, const std::vector<convergedApp>& apps) {
  std::vector<routes::App> entries;
  for (const convergedApp& app : apps) {
    const manifest::Container& primary = app.m.Primary();
    routes::App entry{.name = app.name,
                      .hosts = hostsFor(flock, app.name),
                      .address = app.r.address,
                      .health = fmt::format("http://:{}{}", primary.port, primary.health_path),
                      .ports = app.m.ports};
    if (!flock.empty()) entry.announce = Announce(flock, app.m);
    // The broker's entry carries no HTTP route; each other app gets one, to its primary
    // container's port.
    if (app.name != kBrokerApp) {
      entry.routes = {{.listen = "name", .to = fmt::format("http://:{}", primary.port)}};
    }
    if (app.name == "files") entry.gate = kFilesGate;
    if (app.name == "mealie") {
      entry.gate = kMealieGate;
      entry.gate_header = kMealieGateHeader;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

base::Status putRoutes(Executor& executor, const std::vector<routes::App>& entries) {
  // Marshalled before the file is touched, so a table that cannot be encoded leaves the previous
  // one in place.
  auto text = routes::Table{.apps = entries}.Marshal();
  if (!text) return base::Fail(base::Wrapf(text.error(), "converge: routing table"));
  if (auto written = executor.ReplaceFile(kRoutesPath, *text, kRunFileMode); !written) {
    return base::Fail(base::Wrapf(written.error(), "converge: write {}", kRoutesPath));
  }
  return {};
}

base::Status writeRoutes(Executor& executor, const std::vector<convergedApp>& apps,
                         const std::string& lock_path) {
  // The background context means no caller's deadline or cancellation reaches the wait for the
  // lock.
  auto lock = runLock(base::Context::Background(), lock_path);
  if (!lock) return base::Fail(base::Wrapf(lock.error(), "converge: routing table lock"));
  // The flock name is read while the lock is held, in the same turn as the write that uses it.
  return putRoutes(executor, routesFor(flockName(executor), apps));
}

void renameRoutes(Executor& executor, std::string_view flock, const base::Logf& log,
                  const std::string& lock_path) {
  auto lock = runLock(base::Context::Background(), lock_path);
  if (!lock) {
    log("mdns rename: {}; the routing table still carries the old names", lock.error().message());
    return;
  }
  auto text = executor.ReadFile(kRoutesPath);
  // With no table there is nothing to rename, so this returns without logging.
  if (!text) return;
  auto table = routes::Parse(*text);
  if (!table) {
    log("mdns rename: the routing table does not parse ({}); leaving it for the next converge",
        table.error().message());
    return;
  }
  // Names are formed anew from the app's name, not edited from the old ones, so an empty flock
  // clears them. The other fields go back as parsed.
  for (routes::App& app : table->apps) app.hosts = hostsFor(flock, app.name);
  if (auto put = putRoutes(executor, table->apps); !put) {
    log("mdns rename: {}; the routing table still carries the old names", put.error().message());
  }
}

}  // namespace pelmor::guestagent::internal
