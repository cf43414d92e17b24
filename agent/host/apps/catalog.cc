#include "agent/host/apps/catalog.h"

#include <algorithm>

#include "agent/cloud/wish.h"
#include "agent/host/core/fire_alert.h"
#include "agent/selfupdate/keyring.h"
#include "base/duration.h"
#include "base/quote.h"
#include "base/read_file.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;

constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

std::string catalogPath(const catalogState& s) { return s.folder.Join({s.dir, "catalog.json"}); }
std::string wishesPath(const catalogState& s) { return s.folder.Join({s.dir, "wishes.json"}); }

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A `fetched` ahead of the clock (set forward, then corrected) counts as due, or the list would
// freeze until the clock caught up.
bool due(const catalogCache& c, base::Time now) {
  if (base::IsZero(c.fetched.time)) return true;
  return now - c.fetched.time >= kCatalogRefreshEvery || c.fetched.time > now;
}

}  // namespace

std::unique_ptr<catalogState> newCatalog(const Config& cfg, const base::Context& run,
                                         const base::Logf& logf) {
  if (cfg.assignment_cache.empty() || cfg.catalog_url.empty()) return nullptr;
  auto ring = selfupdate::NewKeyring({cfg.update_keyring});
  if (!ring) {
    logf("catalog: release keyring: {} (the page lists only what is installed)",
         ring.error().message());
    return nullptr;
  }
  auto s = std::make_unique<catalogState>();
  s->dir = cfg.StateDir();
  s->url = cfg.catalog_url;
  s->folder = cfg.data_folder;
  catalog::Catalog cat{
      cfg.catalog_url,
      catalog::KeyringVerifier(std::make_shared<const selfupdate::Keyring>(std::move(*ring))),
      nullptr};
  s->fetch = [cat = std::move(cat)](const base::Context& ctx) { return cat.FetchIndex(ctx); };
  s->logf = logf;
  if (auto zone = tz::LoadLocal()) s->zone = std::move(*zone);
  if (!cfg.nesk_url.empty()) {
    s->teller = std::make_unique<wishTeller>(
        run,
        [base = cfg.nesk_url, voter = wishVoter(cfg)](const base::Context& ctx,
                                                      const std::string& app) {
          return cloud::SendWish(ctx, base, {app, voter});
        },
        kWishRetry, logf);
    s->tell = [teller = s->teller.get()](const std::string& app) { teller->Tell(app); };
  }
  return s;
}

void watch(catalogState* s, const base::Context& ctx) {
  if (s == nullptr) return;
  // A ticker: passes on the hour from the start, a pass that overran followed by one at once.
  base::SteadyTime next = s->clock->SteadyNow() + kCatalogCheckEvery;
  refresh(*s, ctx);
  while (!ctx.Done()) {
    base::Duration wait = std::max(base::Duration{0}, next - s->clock->SteadyNow());
    if (!s->clock->Sleep(ctx, wait)) return;
    while (next <= s->clock->SteadyNow()) next += kCatalogCheckEvery;
    refresh(*s, ctx);
  }
}

void refresh(catalogState& s, const base::Context& ctx) {
  bool first = false;
  {
    std::lock_guard lock(s.mu);
    load(s);
    first = base::IsZero(s.c.fetched.time);
    if (!due(s.c, s.clock->Now())) return;
  }
  if (read(s, ctx) || !first) return;
  for (base::Duration wait : s.first_retry) {
    s.logf("catalog: no list read yet; trying again in {}", base::FormatDuration(wait));
    if (!s.clock->Sleep(ctx, wait)) return;
    if (read(s, ctx)) return;
  }
}

bool read(catalogState& s, const base::Context& ctx) {
  auto [bounded, cancel] = base::WithTimeout(ctx, kCatalogReadBudget);
  base::Result<catalog::FetchedIndex> got = s.fetch(bounded);
  cancel();
  if (!got) {
    s.logf("catalog: index: {} (keeping what was read before)", got.error().message());
    return false;
  }
  const base::Time now = s.clock->Now();
  catalogCache c{base::OffsetTime{now, s.zone.At(now).offset}, base::RawJson{got->bytes}};
  base::Result<std::string> text = base::EncodeJson(c);
  if (!text) {
    s.logf("catalog: {}", text.error().message());
    return false;
  }
  std::lock_guard lock(s.mu);
  if (auto w = atomicfile::Write(catalogPath(s), *text, kFileMode, kFolderMode); !w) {
    s.logf("catalog: cache: {}", w.error().message());
    return false;
  }
  s.c = std::move(c);
  s.idx = std::move(got->index);
  auto installable = std::count_if(s.idx.apps.begin(), s.idx.apps.end(),
                                   [](const manifest::App& a) { return a.available; });
  s.logf("catalog: index read: {} apps listed, {} installable", s.idx.apps.size(), installable);
  return true;
}

void load(catalogState& s) {
  if (s.loaded) return;
  s.loaded = true;
  if (auto text = base::ReadFile(catalogPath(s))) {
    auto c = base::DecodeJson<catalogCache>(*text);
    if (!c) {
      s.logf("catalog: cache does not parse ({}); reading the index again", c.error().message());
    } else if (auto idx = manifest::ParseIndex(c->index.text); !idx) {
      s.logf("catalog: cached index does not parse ({}); reading it again", idx.error().message());
    } else {
      s.c = std::move(*c);
      s.idx = std::move(*idx);
    }
  }
  if (auto text = base::ReadFile(wishesPath(s))) {
    auto wishes = base::DecodeJson<std::vector<std::string>>(*text);
    if (!wishes) {
      s.logf("catalog: wishes do not parse ({}); starting from none", wishes.error().message());
    } else {
      s.wishes = std::move(*wishes);
    }
  }
}

api::DirectiveOutcome toggle(catalogState& s, const api::Directive& d) {
  std::lock_guard lock(s.mu);
  load(s);
  auto entry = std::find_if(s.idx.apps.begin(), s.idx.apps.end(),
                            [&](const manifest::App& a) { return a.name == d.payload; });
  if (entry == s.idx.apps.end()) {
    if (s.idx.apps.empty()) return api::Failed(d.id, "this machine has not read the catalog yet");
    return api::Failed(d.id, "the catalog does not list " + base::Quote(d.payload));
  }
  const bool removal = contains(s.wishes, entry->name);
  std::vector<std::string> next;
  if (removal) {
    std::copy_if(s.wishes.begin(), s.wishes.end(), std::back_inserter(next),
                 [&](const std::string& w) { return w != entry->name; });
  } else if (entry->available) {
    return api::Failed(d.id, entry->title + " is available; install it instead");
  } else {
    next = s.wishes;
    next.push_back(entry->name);
  }
  base::Result<std::string> text = base::EncodeJson(next);
  base::Status written = text ? atomicfile::Write(wishesPath(s), *text, kFileMode, kFolderMode)
                              : base::Status(base::Fail(text.error()));
  if (!written) return api::Failed(d.id, "record the wish: " + written.error().message());
  s.wishes = std::move(next);
  if (removal) return api::Done(d.id, "the wish for " + entry->title + " is removed");
  if (s.tell) s.tell(entry->name);
  return api::Done(d.id, "the wish for " + entry->title + " is recorded");
}

api::DirectiveOutcome applyWish(const Config& cfg, const api::Directive& d) {
  if (cfg.catalog == nullptr) return api::Failed(d.id, "this machine reads no catalog");
  return toggle(*cfg.catalog, d);
}

std::string catalogRefusal(catalogState& s, std::string_view name) {
  std::lock_guard lock(s.mu);
  load(s);
  if (base::IsZero(s.c.fetched.time)) {
    return fmt::format(
        "no catalog of apps is reachable: pelmor looks for it at {} and has not read it yet (it "
        "keeps trying; `pelmor logs` shows why)",
        s.url);
  }
  for (const manifest::App& a : s.idx.apps) {
    if (a.name == name) return {};
  }
  return fmt::format("the catalog of apps (read from {}) has no app {}", s.url, base::Quote(name));
}

dashboard::Catalog view(catalogState* s, const InstalledApps& installed) {
  dashboard::Catalog out;
  out.apps.emplace();
  if (s == nullptr) return out;
  std::lock_guard lock(s->mu);
  load(*s);
  out.fetched = s->c.fetched;
  out.url = s->url;
  out.apps->reserve(s->idx.apps.size());
  for (const manifest::App& a : s->idx.apps) {
    dashboard::CatalogApp app;
    app.name = a.name;
    app.available = a.available;
    app.version = a.version;
    app.identity = a.identity;
    app.title = a.title;
    app.functionality = a.functionality;
    app.description = a.description;
    app.icon = a.icon;
    app.homepage = a.homepage;
    app.wished = contains(s->wishes, a.name);
    if (auto it = installed.find(a.name); it != installed.end()) {
      app.installed = true;
      app.running = it->second.version;
      app.update = a.available && !a.identity.empty() && a.identity != it->second.manifest;
    }
    out.apps->push_back(std::move(app));
  }
  return out;
}

void notices(catalogState* s, const base::Context& ctx, notify::Notifier* n,
             const InstalledApps& installed, const base::Logf& logf) {
  if (s == nullptr) return;
  struct wish {
    manifest::App app;
    bool met = false;
  };
  std::vector<wish> wished;
  std::vector<std::string> gone;
  {
    std::lock_guard lock(s->mu);
    load(*s);
    std::vector<std::string> names;
    for (const manifest::App& a : s->idx.apps) {
      if (!contains(s->wishes, a.name)) continue;
      wished.push_back({a, a.available && !installed.contains(a.name)});
      names.push_back(a.name);
    }
    std::copy_if(s->settled.begin(), s->settled.end(), std::back_inserter(gone),
                 [&](const std::string& name) { return !contains(names, name); });
    s->settled = std::move(names);
  }
  for (const wish& w : wished) fireAlert(ctx, n, logf, wishAlert(w.met, w.app));
  for (const std::string& name : gone) {
    manifest::App left;
    left.name = left.title = name;
    fireAlert(ctx, n, logf, wishAlert(false, left));
  }
}

notify::Alert wishAlert(bool met, const manifest::App& app) {
  notify::Alert a;
  a.key = "catalog:" + app.name;
  if (met) {
    a.kind = notify::kOpen;
    a.severity = notify::kWarning;
    a.title = app.title + " is now available on your Pelmor";
    a.body = "You asked for " + app.title + " (" + app.functionality +
             "). Pelmor can install it now: open the Apps page.";
  } else {
    a.kind = notify::kResolved;
    a.title = app.title + ": the wish is settled";
    a.body = "It is installed now, or the wish was taken back.";
  }
  return a;
}

}  // namespace pelmor::host
