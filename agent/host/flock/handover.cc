/*
 * Carries out the handover and sync directives against the guest and turns each result into a
 * directive outcome. A handover picks its mode by payload, flushes the data volume unless it is
 * releasing the node, then asks the guest to evict. Both directives share the same bounded flush,
 * but a failed flush fails a sync and is merely logged in a handover.
 */
#include "agent/host/flock/handover.h"

#include <chrono>

#include "agent/host/core/beat.h"
#include "base/quote.h"

namespace pelmor::host {
namespace {

constexpr base::Duration kSyncBudget = std::chrono::seconds(60);
constexpr base::Duration kEvictBudget = std::chrono::minutes(15);

struct handoverMode {
  std::string_view payload;
  bool keep_masked;
  bool unmask;
  std::string_view line;
};
constexpr handoverMode kModes[] = {
    {"", false, false, "directive kind=handover: handing the work to a peer"},
    {"keep-masked", true, false,
     "directive kind=handover: handing the work to a peer and staying out"},
    {"unmask", false, true,
     "directive kind=handover: releasing this node to hold the resource again"},
};

base::Result<std::string> flush(const Config& cfg, const base::Context& ctx, guestEvictor& guest) {
  auto [bounded, cancel] = budget(cfg.beat, ctx, kSyncBudget);
  base::Result<std::string> synced = guest.FsSync(bounded);
  cancel();
  return synced;
}

}  // namespace

api::DirectiveOutcome applyHandover(const Config& cfg, const base::Context& ctx,
                                    guestEvictor& guest, const api::Directive& d,
                                    const base::Logf& logf) {
  const handoverMode* mode = nullptr;
  for (const handoverMode& m : kModes) {
    // The match is exact and the empty payload has a row of its own, so an unlisted word such as
    // "Unmask" is refused before the guest is touched.
    if (m.payload == d.payload) mode = &m;
  }
  if (mode == nullptr) {
    return api::Failed(d.id, "unknown handover mode " + base::Quote(d.payload));
  }
  logf("{}", mode->line);
  // Releasing the node moves no work away from it, so there is nothing to flush first.
  if (!mode->unmask) {
    base::Result<std::string> synced = flush(cfg, ctx, guest);
    if (!synced) {
      logf("directive kind=handover: pre-eviction sync failed (evicting anyway): {}",
           synced.error());
    } else {
      logf("directive kind=handover: pre-eviction sync: {}", *synced);
    }
  }
  // The eviction gets a budget of its own, so a flush that used its full 60 seconds still leaves
  // the whole 15 minutes here.
  auto [bounded, cancel] = budget(cfg.beat, ctx, kEvictBudget);
  base::Status evicted = guest.ReactorEvict(bounded, mode->keep_masked, mode->unmask);
  cancel();
  if (!evicted) {
    logf("directive handover failed: {}", evicted.error());
    return api::Failed(d.id, evicted.error().message());
  }
  logf("directive handover applied");
  return api::Done(d.id);
}

api::DirectiveOutcome applySync(const Config& cfg, const base::Context& ctx, guestEvictor& guest,
                                const api::Directive& d, const base::Logf& logf) {
  base::Result<std::string> synced = flush(cfg, ctx, guest);
  if (!synced) {
    logf("directive kind=sync failed: {}", synced.error());
    return api::Failed(d.id, synced.error().message());
  }
  logf("directive kind=sync: {}", *synced);
  return api::Done(d.id, *synced);
}

}  // namespace pelmor::host
