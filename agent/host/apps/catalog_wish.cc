/*
 * Reports an added wish in the background and derives the voter id as a truncated hash. Tell
 * claims the app's name in busy_ and starts a task; the task runs tellWish, which sends and sleeps
 * in turn, then frees the name.
 */
#include "agent/host/apps/catalog_wish.h"

#include <string_view>

#include "base/crypto/hex.h"
#include "base/crypto/sha256.h"

namespace pelmor::host {
namespace {

// 18 bytes: the product word, a hyphen, a fixed ten-letter tag and a colon. Never change it:
// the service counts one voter per id.
constexpr std::string_view kVoterPrefix = "pelmor-wish-voter:";
static_assert(kVoterPrefix.size() == 18);

}  // namespace

void tellWish(const base::Context& ctx, const WishSend& send, const std::string& app,
              const std::vector<base::Duration>& waits, const base::Logf& logf,
              base::Clock& clock) {
  for (size_t attempt = 0;; ++attempt) {
    base::Status sent = send(ctx);
    if (sent) {
      logf("catalog: the wish for {} is counted", app);
      return;
    }
    // With two waits, attempts 0 and 1 sleep after failing and attempt 2 gives up, so three sends.
    if (attempt >= waits.size() || ctx.Done()) {
      logf("catalog: the wish for {} was not counted: {} (it stands on this machine)", app,
           sent.error().message());
      return;
    }
    if (!clock.Sleep(ctx, waits[attempt])) return;
  }
}

std::string wishVoter(const Config& cfg) {
  const std::string& id = cfg.flock_id.empty() ? cfg.node : cfg.flock_id;
  std::string digest = crypto::Sha256(std::string(kVoterPrefix) + id);
  // Half of the 32-byte digest, giving 32 hex characters.
  return crypto::HexEncode(std::string_view(digest).substr(0, 16));
}

wishTeller::wishTeller(const base::Context& run, Send send, std::vector<base::Duration> waits,
                       base::Logf logf, base::Clock& clock)
    : run_(base::WithCancel(run)),
      send_(std::move(send)),
      waits_(std::move(waits)),
      logf_(std::move(logf)),
      clock_(clock) {}

wishTeller::~wishTeller() {
  // Cancel before joining, or Wait would sit through a task's remaining retry sleep.
  run_.second();
  tasks_.Wait();
}

bool wishTeller::Tell(const std::string& app) {
  {
    std::lock_guard lock(mu_);
    // Claimed before the task starts, so two quick calls cannot both start one.
    if (!busy_.insert(app).second) return false;
  }
  tasks_.Go([this, app] {
    tellWish(
        run_.first, [&](const base::Context& ctx) { return send_(ctx, app); }, app, waits_, logf_,
        clock_);
    std::lock_guard lock(mu_);
    busy_.erase(app);
  });
  return true;
}

}  // namespace pelmor::host
