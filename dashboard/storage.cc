/*
 * Turns an app's usage figures into the phrases of the storage card and empties its cache on
 * request. Storage submits a directive through the admin port, decodes the JSON in its detail and
 * fills a StorageView; StorageData then copies that view into template values. RequestClearCache
 * submits the clearing first and calls Storage afterwards, so the card it renders shows the usage
 * as it stands after the attempt.
 */
#include "dashboard/storage.h"

#include <fmt/format.h>

#include <kainjow/mustache.hpp>

#include "base/json.h"
#include "dashboard/admin_port.h"
#include "dashboard/answers.h"
#include "dashboard/catalog_view.h"
#include "dashboard/directives.h"
#include "dashboard/pull_progress.h"

namespace pelmor::dashboard {
namespace {

namespace mustache = kainjow::mustache;

// The member pointer lets one loop read either optional tier out of an AppUsage. The unit is a
// singular noun, to which PastWords adds an s for other counts.
struct TierRow {
  const std::optional<TierUsage> AppUsage::*tier;
  std::string_view name, past, unit, unmeasured;
};
constexpr TierRow kRows[] = {
    {&AppUsage::data, "Data", "History", "snapshot", "with its history"},
    {&AppUsage::files, "Your files", "Versions", "version", "with their versions"},
};

std::string roomWords(const TierRow& row, const AppUsage& usage) {
  if (row.tier == &AppUsage::files) return "your files and their versions";
  return usage.cache ? "its data, cache and history" : "its data and history";
}

base::Result<api::DirectiveOutcome> submit(App& app, const base::Context& ctx,
                                           const DirectiveKind& kind, std::string_view name) {
  // Without an admin port the caller gets an ordinary error to show, and the null pointer is not
  // followed.
  if (app.port == nullptr) return base::Fail(base::Error(kErrNoAdminPort));
  auto [bounded, cancel] = base::WithTimeout(ctx, kind.wait);
  base::Result<api::DirectiveOutcome> outcome =
      app.port->Submit(bounded, {{}, std::string(kind.kind), std::string(name)});
  cancel();
  return outcome;
}

}  // namespace

std::string NowWords(const TierUsage& tier, bool measuring, std::string_view words) {
  // An unmeasured tier has only its total to show, so the words say what that total includes.
  if (!tier.measured) {
    return fmt::format("{} ({} {})", measuring ? "Measuring…" : "Not measured", Gb(tier.total),
                       words);
  }
  // The second figure appears only when it is larger: 1.2 GB stored from 3 GB shows both, while 3
  // MB from 3 MB, or an uncompressed size of 0, shows the first alone.
  if (tier.current >= tier.uncompressed) return Gb(tier.current) + " on disk";
  return Gb(tier.current) + " on disk · " + Gb(tier.uncompressed) + " before compression";
}

std::string PastWords(const TierUsage& tier, std::string_view unit) {
  // The count decides before the size, so a history of 500 kB with no members still reads as none.
  if (tier.members == 0) return "None yet";
  const std::string count =
      tier.members == 1 ? fmt::format("1 {}", unit) : fmt::format("{} {}s", tier.members, unit);
  return tier.measured ? Gb(tier.history) + " · " + count : count;
}

StorageView Storage(App& app, const base::Context& ctx, std::string_view name) {
  StorageView view;
  view.app = std::string(name);
  base::Result<api::DirectiveOutcome> outcome = submit(app, ctx, kinds::kAppUsage, name);
  // An error can come from three places: the submission failed, the directive ended in a state
  // other than done, in which case its detail is the message, or the detail did not decode. The
  // arms are spelled out as Result<AppUsage> because a conditional expression needs one common
  // type.
  base::Result<AppUsage> usage =
      !outcome ? base::Result<AppUsage>(base::Fail(outcome.error()))
      : outcome->state != api::kStateDone
          ? base::Result<AppUsage>(base::Fail(base::Error(outcome->detail)))
          : base::DecodeJson<AppUsage>(outcome->detail);
  if (!usage) {
    view.error = usage.error().message();
    return view;
  }
  view.measuring = usage->measuring;
  if (const std::optional<TierUsage>& cache = usage->cache) {
    view.cache = cache->measured  ? Gb(cache->current) + " on disk"
                 : view.measuring ? "Measuring…"
                                  : "Not measured";
  }
  std::vector<std::string> room;
  for (const TierRow& row : kRows) {
    const std::optional<TierUsage>& tier = (*usage).*row.tier;
    if (!tier) continue;
    view.tiers.push_back({std::string(row.name), NowWords(*tier, view.measuring, row.unmeasured),
                          std::string(row.past), PastWords(*tier, row.unit)});
    // A cap of 0 is a real limit and reads as "0 kB"; a negative one adds no phrase. With no
    // phrases at all the room line stays empty.
    if (tier->cap >= 0) room.push_back(Gb(tier->cap) + " for " + roomWords(row, *usage));
  }
  if (!room.empty()) {
    std::string items;
    for (const std::string& item : room) items += (items.empty() ? "" : ", and ") + item;
    view.room = "Room: up to " + items + ". No app can take the last of the space from the others.";
  }
  return view;
}

PageData StorageData(const StorageView& view) {
  mustache::data d;
  d.set("App", view.app);
  d.set("Measuring", view.measuring);
  // An empty string leaves its key unset, so a template section on that key is not rendered.
  auto text = [&d](const std::string& key, const std::string& value) {
    if (!value.empty()) d.set(key, value);
  };
  text("Error", view.error);
  text("Cache", view.cache);
  text("Cleared", view.cleared);
  text("Room", view.room);
  mustache::data tiers(mustache::data::type::list);
  for (const StorageTierView& t : view.tiers) {
    mustache::data row;
    row.set("Name", t.name);
    row.set("Now", t.now);
    row.set("Past", t.past);
    row.set("PastWords", t.past_words);
    tiers.push_back(row);
  }
  d.set("Tiers", tiers);
  return d;
}

http::Response RequestClearCache(App& app, http::Request& request) {
  (void)request.ParseForm();
  const std::string name = request.FormValue("app");
  if (!Knows(app, name)) return NotFoundAnswer();
  // This one bound covers the clearing and the Storage call below, which works with the time the
  // clearing has left.
  auto [ctx, cancel] = base::WithTimeout(request.context, kinds::kAppCacheEmpty.wait);
  base::Result<api::DirectiveOutcome> outcome = submit(app, ctx, kinds::kAppCacheEmpty, name);
  std::string result;
  if (outcome && outcome->state == api::kStateDone) {
    result =
        "Cleared. The app is starting again and rebuilds what it needs, which can take a while.";
  } else {
    result = "Could not clear it: " + (outcome ? outcome->detail : outcome.error().message());
  }
  app.log("dashboard: clear {}'s cache: {}", name, OutcomeWords(outcome));
  // htmx sends this header with its requests. A plain form post is redirected instead, so that
  // reloading the page repeats a GET and not the clearing.
  if (request.header.Get("HX-Request").empty()) {
    return SeeOther(request, "/apps/" + name + "?storage");
  }
  StorageView view = Storage(app, ctx, name);
  view.cleared = result;
  base::Result<std::string> html = app.pages->Execute("storage-card", StorageData(view));
  if (!html) {
    app.log("dashboard: storage card: {}", html.error().message());
    return HtmlAnswer(200, "");
  }
  return HtmlAnswer(200, std::move(*html));
}

}  // namespace pelmor::dashboard
