// The storage card: what an app keeps on the machine (its data with the snapshots behind it, the
// household's files with their versions, its cache) and how far each may grow, measured by the
// guest on request; and emptying the app's cache.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "dashboard/app.h"
#include "dashboard/page_set.h"
#include "shared/dashboard/records.h"

namespace pelmor::dashboard {

struct StorageTierView {
  std::string name;
  std::string now;
  std::string past;
  std::string past_words;
};

struct StorageView {
  std::string app;
  bool measuring = false;  // the card keeps polling
  std::string error;       // when set, nothing else is shown
  std::vector<StorageTierView> tiers;
  std::string cache;
  std::string cleared;
  std::string room;
};

// The card, from one app-usage directive under a 10 s bound on `ctx`.
StorageView Storage(App& app, const base::Context& ctx, std::string_view name);

// The tier's size now, with `words` after its total while it is not measured yet.
std::string NowWords(const TierUsage& tier, bool measuring, std::string_view words);
// The history behind the tier: "None yet", "1 snapshot", "1.20 GB · 3 snapshots".
std::string PastWords(const TierUsage& tier, std::string_view unit);

PageData StorageData(const StorageView& view);

// POST "/cache/clear" (form value app).
http::Response RequestClearCache(App& app, http::Request& request);

}  // namespace pelmor::dashboard
