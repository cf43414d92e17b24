// The host's catalog state: its own copy of the maker's signed app list, read again once a day,
// the household's wishes, and from them the dashboard's catalog record and the wish alerts.
// One exists per run of the agent; Config::catalog points at it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/host/apps/catalog_wish.h"
#include "agent/host/core/config.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/tz/location.h"
#include "shared/api/directive.h"
#include "shared/catalog/catalog.h"
#include "shared/dashboard/records.h"
#include "shared/manifest/index.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

inline constexpr base::Duration kCatalogCheckEvery = std::chrono::hours(1);
inline constexpr base::Duration kCatalogRefreshEvery = std::chrono::hours(24);
inline constexpr base::Duration kCatalogReadBudget = std::chrono::seconds(180);
inline const std::vector<base::Duration> kCatalogFirstRetry = {
    std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(60),
    std::chrono::seconds(120), std::chrono::seconds(300)};

// catalog.json: the last good read.
struct catalogCache {
  base::OffsetTime fetched;  // zero: never read
  base::RawJson index;       // as fetched and verified; written compacted
};
PELMOR_JSON_FIELDS(catalogCache, (fetched, "fetched"), (index, "index"));

// Fetches and verifies the index; the catalog client's FetchIndex unless a test gives another.
using IndexFetcher = std::function<base::Result<catalog::FetchedIndex>(const base::Context&)>;

struct catalogState {
  std::string dir;  // holds catalog.json and wishes.json
  std::string url;  // where the index is read from, as the household is told
  DataFolder folder = DataFolder::ThisMachine();
  IndexFetcher fetch;
  base::Logf logf;
  base::Clock* clock = &base::RealClock();
  tz::Location zone;  // the local zone `fetched` is written in
  std::vector<base::Duration> first_retry = kCatalogFirstRetry;
  // Counts an added wish at the maker's service; empty without a name service.
  std::function<void(const std::string& app)> tell;
  // Runs the tasks `tell` starts, which touch nothing of the state.
  std::unique_ptr<wishTeller> teller;

  std::mutex mu;  // guards everything below
  bool loaded = false;
  catalogCache c;
  manifest::Index idx;
  std::vector<std::string> wishes;   // in wish order
  std::vector<std::string> settled;  // the wished names the previous notices pass saw
};

// Made once by the run; none when the node reads no catalog (no state folder, no catalog URL, a
// bad keyring). Wish tasks run under `run` and end with it.
std::unique_ptr<catalogState> newCatalog(const Config& cfg, const base::Context& run,
                                         const base::Logf& logf);

// The refresh task: a pass at once, then one every hour until `ctx` ends.
void watch(catalogState* s, const base::Context& ctx);
// One hourly pass: reads the index when it is due (first read: retried on first_retry).
void refresh(catalogState& s, const base::Context& ctx);
// Fetches, verifies and stores the index; false (logged) leaves the last good one in place.
bool read(catalogState& s, const base::Context& ctx);
// Reads the two files once; the caller holds the lock.
void load(catalogState& s);

// The "wish" directive: the payload names the app; a wish already made is taken back.
api::DirectiveOutcome toggle(catalogState& s, const api::Directive& d);

// The "wish" kind of the dispatcher: toggle, or a refusal when the node reads no catalog.
api::DirectiveOutcome applyWish(const Config& cfg, const api::Directive& d);

// The installed apps by name.
using InstalledApps = std::map<std::string, AppSpec, std::less<>>;

// The dashboard's record: every listed app in index order with this household's marks.
dashboard::Catalog view(catalogState* s, const InstalledApps& installed);

// Why `name` cannot be fetched from the catalog, told at once rather than after the
// network gives up: no catalog has been read yet (so none is reachable), or the one read does not
// list the name. Empty when the fetch may go ahead.
std::string catalogRefusal(catalogState& s, std::string_view name);

// Raises an open alert for every wished app that can be installed now and resolves those whose
// wish is met, taken back or gone from the list. Repeats are the alert store's to drop.
void notices(catalogState* s, const base::Context& ctx, notify::Notifier* n,
             const InstalledApps& installed, const base::Logf& logf);
notify::Alert wishAlert(bool met, const manifest::App& app);

}  // namespace pelmor::host
