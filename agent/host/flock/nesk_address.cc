// The runner's address record, network watch and DNS check.
#include <algorithm>

#include "agent/host/flock/nesk_runner.h"
#include "base/duration.h"
#include "base/strings.h"
#include "shared/nesk/nesk.h"

namespace pelmor::host {
namespace {

constexpr base::Duration kSetATimeout = std::chrono::seconds(10);
// Applies to one lookup, not to a whole check: neskCheck may spend it once for each public
// resolver and once more for the local one.
constexpr base::Duration kLookupTimeout = std::chrono::seconds(5);

bool contains(const std::vector<std::string>& answers, const std::string& addr) {
  return std::find(answers.begin(), answers.end(), addr) != answers.end();
}

base::Result<std::vector<std::string>> bounded(const base::Context& ctx, const NeskLookup& lookup,
                                               const std::string& server, const std::string& name) {
  auto [limited, cancel] = base::WithTimeout(ctx, kLookupTimeout);
  base::Result<std::vector<std::string>> got = lookup(limited, server, name);
  cancel();
  return got;
}

}  // namespace

// Asks the public resolvers in turn until one answers with addr, then asks the system's own
// resolvers, named by the empty server. A public lookup that fails counts like one without the
// address. The local verdict is "yes", "blocked", or empty when the local lookup failed for some
// other reason than a missing name.
neskResolved neskCheck(const base::Context& ctx, const NeskLookup& lookup, const std::string& name,
                       const std::string& addr) {
  neskResolved r;
  r.addr = addr;
  for (const std::string& server : kNeskPublicResolvers) {
    base::Result<std::vector<std::string>> got = bounded(ctx, lookup, server, name);
    if (got && contains(*got, addr)) {
      r.is_public = true;
      break;
    }
  }
  if (!r.is_public) return r;
  base::Result<std::vector<std::string>> here = bounded(ctx, lookup, "", name);
  if (here && contains(*here, addr)) {
    r.local = "yes";
  } else if (!here && here.error().Is(kErrNoSuchName)) {
    r.local = "blocked";
    r.err = base::Error("answered no such name");
  } else if (!here) {
    // A timeout or similar failure proves nothing about the network, so local stays empty and
    // resolve() asks again later.
    r.err = here.error();
  } else {
    r.local = "blocked";
    r.err = base::Errorf("answered {}", base::Join(*here, ", "));
  }
  return r;
}

// Runs under the lock that tick() holds. One request is in flight at a time: setting_ is non-null
// from its start until a later tick takes the result.
void neskRunner::address(const base::Context& ctx, const std::string& held, base::Time now,
                         const base::Logf& logf) {
  if (held.empty()) return;
  if (setting_ != nullptr) {
    std::optional<neskSetA> got = setting_->take();
    if (!got) return;
    setting_.reset();
    if (got->err) {
      next_a_ = now + kNeskAddrRetry;
      logf("nesk: address {} -> {}: {} (retrying in {})", cfg_.flock_name, got->addr, *got->err,
           base::FormatDuration(kNeskAddrRetry));
      return;
    }
    // Records the address that was sent, not the one held now. If the guest's address changed
    // meanwhile, the comparison below sees it and sends the new one in this same call.
    last_a_ = got->addr;
    logf("nesk: {} -> {}", name(), got->addr);
  }
  if (held == last_a_ || now < next_a_) return;
  const int64_t ts =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The signature covers the same name, address and timestamp that the request carries, so all
  // three must change together.
  const std::string sig = key_->Sign(nesk::CanonicalA(cfg_.flock_name, held, ts));
  nesk::ARequest req{cfg_.flock_name, held, ts, base::Bytes(sig.begin(), sig.end())};
  setting_ = std::make_shared<neskSlot<neskSetA>>();
  // The task works on its own copies and reports through the slot, so it touches no runner member
  // and needs no lock.
  tasks_.Go([ctx, cl = cl_, req, slot = setting_] {
    auto [limited, cancel] = base::WithTimeout(ctx, kSetATimeout);
    base::Status set = cl->SetA(limited, req);
    cancel();
    slot->put(neskSetA{req.ip, set ? std::nullopt : std::optional(set.error())});
  });
}

void neskRunner::watchLAN(const base::Context& ctx, base::Time now, const base::Logf& logf) {
  if (!deps_.lan || now < next_lan_) return;
  next_lan_ = now + kNeskLANEvery;
  std::string key = deps_.lan(ctx);
  // An unknown network is not a move: the last known key is kept, and a brief loss of the
  // adapter's address clears no verdict.
  if (key.empty() || key == lan_key_) return;
  // The first key seen is just recorded. Without a verdict there is nothing to withdraw either.
  if (!lan_key_.empty() && !resolves_.empty()) {
    resolves_.clear();
    resolve_note_.clear();
    next_resolve_ = base::kZeroTime;
    logf("nesk: this host is on another network now ({}); checking again whether it resolves {}",
         key, name());
  }
  lan_key_ = std::move(key);
}

void neskRunner::resolve(const base::Context& ctx, base::Time now, const base::Logf& logf) {
  if (last_a_.empty()) return;
  // A verdict belongs to one address, so a newly recorded one drops it and makes a check due at
  // once.
  if (last_a_ != resolve_for_) {
    resolve_for_ = last_a_;
    resolves_.clear();
    resolve_note_.clear();
    next_resolve_ = base::kZeroTime;
  }
  if (resolving_ == nullptr) {
    // A verdict stands until a new address, another network or recheck() clears it; an empty one
    // is retried once next_resolve_ has passed.
    if (!resolves_.empty() || now < next_resolve_) return;
    resolving_ = std::make_shared<neskSlot<neskResolved>>();
    tasks_.Go([ctx, lookup = deps_.lookup, n = name(), addr = resolve_for_, slot = resolving_] {
      slot->put(neskCheck(ctx, lookup, n, addr));
    });
    return;
  }
  std::optional<neskResolved> got = resolving_->take();
  if (!got) return;
  resolving_.reset();
  // A check of an address no longer recorded says nothing; the next cycle checks the new one.
  if (got->addr != resolve_for_) return;
  if (got->is_public && !got->local.empty()) {
    resolves_ = got->local;
    resolve_note_.clear();
    if (resolves_ == "yes") {
      logf("nesk: this network resolves {} to {}", name(), got->addr);
    } else {
      // Reading err is valid here because neskCheck sets it whenever local is "blocked".
      logf(
          "nesk: public DNS resolves {} to {} but this network does not ({}): DNS rebind "
          "protection; the name is not used",
          name(), got->addr, *got->err);
    }
    return;
  }
  if (got->is_public) {
    resolve_note_ = "could not ask this network's DNS about " + name() + ": " +
                    (got->err ? got->err->message() : std::string());
    next_resolve_ = now + kNeskResolveRetry;
    logf("nesk: {} (retrying in {})", resolve_note_, base::FormatDuration(kNeskResolveRetry));
    return;
  }
  // The public record is not visible yet. This is noted for doctor() but not logged, unlike the
  // outcomes above.
  resolve_note_ = "public DNS (" + base::Join(kNeskPublicResolvers, ", ") + ") does not answer " +
                  name() + " with " + got->addr + " yet";
  next_resolve_ = now + kNeskResolveAgain;
}

}  // namespace pelmor::host
