/*
 * Takes a flock's name from claim to use: registration, address record, DNS check, certificate and
 * dashboard view. claim() starts it, and tick() then has to be called repeatedly, since it does
 * the rest one step at a time under mu_. Calls to the name service made from tick() run as tasks
 * that leave their result in a slot, and a later tick collects it. The claim state and the signing
 * key are kept in files, so a restarted runner resumes where it stood; timers, verdicts and
 * certificate dates are rebuilt.
 */
#include "agent/host/flock/nesk_runner.h"

#include <utility>

#include "agent/host/flock/nesk_lan.h"
#include "base/crypto/hex.h"
#include "base/crypto/random.h"
#include "base/duration.h"
#include "base/json.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "shared/atomicfile/atomicfile.h"
#include "shared/nesk/nesk.h"

namespace pelmor::host {
namespace {

constexpr base::Duration kClaimTimeout = std::chrono::seconds(10);
constexpr base::Duration kPushTimeout = std::chrono::seconds(5);

// Without an assignment cache there is no state directory. The empty result makes the constructor
// load nothing and claim() refuse.
std::string stateDir(const Config& cfg) {
  return cfg.assignment_cache.empty() ? "" : cfg.StateDir();
}

}  // namespace

// Restores what an earlier run saved. A file that is absent or does not decode leaves the
// defaults, and a seed of the wrong length leaves key_ unset, in which case tick() skips the steps
// for a registered name. The client may be null.
neskRunner::neskRunner(const Config& cfg, std::shared_ptr<cloud::NeskClient> client, neskDeps deps)
    : cfg_(cfg), cl_(std::move(client)), dir_(stateDir(cfg)), deps_(std::move(deps)) {
  if (dir_.empty()) return;
  if (base::Result<std::string> text = base::ReadFile(statePath())) {
    if (auto st = base::DecodeJson<neskState>(*text)) st_ = std::move(*st);
  }
  if (base::Result<std::string> text = base::ReadFile(keyPath())) {
    base::Result<std::string> seed = crypto::HexDecode(base::TrimSpace(*text));
    if (seed && seed->size() == crypto::kEd25519SeedSize) {
      if (auto key = crypto::Ed25519PrivateKey::FromSeed(*seed)) key_ = std::move(*key);
    }
  }
}

neskRunner::~neskRunner() = default;

std::string neskRunner::name() const { return nesk::Names(cfg_.flock_name, cfg_.nesk_domain).name; }
std::string neskRunner::keyPath() const { return cfg_.data_folder.Join({dir_, "nesk-key"}); }
std::string neskRunner::statePath() const { return cfg_.data_folder.Join({dir_, "nesk.json"}); }

// Called with mu_ held. The seed is on disk before key_ is set, so a public key that claim() sends
// out can still be signed for after a restart.
base::Result<crypto::Ed25519PrivateKey> neskRunner::ensureKey() {
  if (key_) return *key_;
  base::Result<std::string> seed = crypto::RandomBytes(crypto::kEd25519SeedSize);
  if (!seed) return base::Fail(base::Wrapf(seed.error(), "minting the nesk key"));
  // The seed is a secret: written with its narrow mode from the start, never logged.
  if (base::Status written =
          atomicfile::Write(keyPath(), crypto::HexEncode(*seed) + "\n", 0600, 0700);
      !written) {
    return base::Fail(base::Wrapf(written.error(), "recording the nesk key"));
  }
  base::Result<crypto::Ed25519PrivateKey> key = crypto::Ed25519PrivateKey::FromSeed(*seed);
  if (!key) return base::Fail(base::Wrapf(key.error(), "minting the nesk key"));
  key_ = *key;
  return *key_;
}

base::Status neskRunner::save() {
  base::Result<std::string> json = base::EncodeJson(st_);
  if (!json) return base::Fail(json.error());
  return atomicfile::Write(statePath(), *json, 0600, 0700);
}

api::DirectiveOutcome neskRunner::claim(const base::Context& ctx, const api::Directive& d,
                                        const base::Logf& logf) {
  const std::string email(base::TrimSpace(d.payload));
  if (cl_ == nullptr) return api::Failed(d.id, "this machine has no nesk client");
  if (email.empty()) return api::Failed(d.id, "an email address is needed to register a name");
  if (cfg_.flock_name.empty()) {
    return api::Failed(d.id, "this machine has no name yet, so there is nothing to register");
  }
  if (dir_.empty()) {
    return api::Failed(d.id, "this machine keeps no state, so it cannot hold a name's key");
  }
  std::string pub;
  {
    // Held just long enough to get the key. The request below can take 10 seconds, and holding the
    // lock through it would stall tick() and the readers.
    std::lock_guard lock(mu_);
    base::Result<crypto::Ed25519PrivateKey> key = ensureKey();
    if (!key) return api::Failed(d.id, key.error().message());
    pub = key->PublicKey().Raw();
  }
  auto [bounded, cancel] = base::WithTimeout(ctx, kClaimTimeout);
  base::Result<cloud::NeskClient::ClaimAnswer> answer =
      cl_->Claim(bounded, {cfg_.flock_name, email, base::Bytes(pub.begin(), pub.end())});
  cancel();
  if (!answer) {
    return api::Failed(d.id, "could not reach the name service: " + answer.error().message());
  }
  std::lock_guard lock(mu_);
  // The answer pairs a claim id with an optional refusal. A refusal drops the pending claim, and
  // its reason is kept for the dashboard.
  if (answer->second) {
    st_.claim.clear();
    st_.last = "refused";
    st_.reason = answer->second->reason;
    (void)save();
    return api::Failed(d.id, answer->second->reason);
  }
  // An accepted claim without an id could never be followed: no pending claim is recorded and
  // no link is promised.
  if (answer->first.empty()) {
    return api::Failed(d.id, "nesk claim: the service returned no claim id");
  }
  st_.claim = answer->first;
  st_.email = email;
  st_.last.clear();
  st_.reason.clear();
  if (base::Status saved = save(); !saved) {
    return api::Failed(d.id, "recording the claim: " + saved.error().message());
  }
  // Makes the next tick ask for the claim's status without waiting out an earlier delay.
  next_poll_ = base::kZeroTime;
  logf("nesk: claimed {} for {} -- a confirmation link is on its way", name(), email);
  return api::Done(d.id,
                   "a confirmation link was sent to " + email + "; open it within 20 minutes");
}

api::DirectiveOutcome neskRunner::recheck(const api::Directive& d, const base::Logf& logf) {
  std::lock_guard lock(mu_);
  if (!st_.registered || cfg_.flock_name.empty()) {
    return api::Failed(d.id, "this home has no registered name to check");
  }
  // Clearing the verdict also makes usableName() return nothing until a new check says "yes".
  resolves_.clear();
  resolve_note_.clear();
  next_resolve_ = base::kZeroTime;
  logf("nesk: checking again whether this network resolves {}", name());
  return api::Done(d.id, "checking again; this takes up to a minute");
}

// Does nothing without a guest, a client or a flock name.
void neskRunner::tick(const base::Context& ctx, neskGuest* guest, const VipAnswer& vip,
                      const base::Logf& logf) {
  if (guest == nullptr || cl_ == nullptr || cfg_.flock_name.empty()) return;
  std::lock_guard lock(mu_);
  const base::Time now = deps_.clock->Now();
  std::string held;
  if (!vip.err) {
    held = vip.cidr.substr(0, vip.cidr.find('/'));
    held_ = held;
  }
  if (!st_.claim.empty() && now >= next_poll_) poll(ctx, now, logf);
  if (st_.registered && key_) {
    // The order matters: address() sets the recorded address that resolve() checks, and watchLAN()
    // may clear a verdict that resolve() then renews in the same tick.
    address(ctx, held, now, logf);
    watchLAN(ctx, now, logf);
    resolve(ctx, now, logf);
    certificate(ctx, *guest, now, logf);
  }
  // Comes last so that the dashboard gets what this tick has just learned.
  push(ctx, *guest, logf);
}

// The first call starts a status request and returns; later ones collect its result. A failed
// request keeps the claim and sets a delay.
void neskRunner::poll(const base::Context& ctx, base::Time now, const base::Logf& logf) {
  if (polling_ == nullptr) {
    polling_ = std::make_shared<neskSlot<neskPolled>>();
    tasks_.Go([ctx, cl = cl_, id = st_.claim, slot = polling_] {
      auto [bounded, cancel] = base::WithTimeout(ctx, kClaimTimeout);
      base::Result<nesk::ClaimStatus> st = cl->ClaimStatus(bounded, id);
      cancel();
      slot->put(st ? neskPolled{*st, std::nullopt} : neskPolled{{}, st.error()});
    });
    return;
  }
  std::optional<neskPolled> got = polling_->take();
  if (!got) return;
  polling_.reset();
  if (got->err) {
    next_poll_ = now + kNeskPollRetry;
    logf("nesk: claim status: {} (retrying in {})", *got->err,
         base::FormatDuration(kNeskPollRetry));
    return;
  }
  if (got->st.state == "pending") {
    next_poll_ = now + kNeskPollEvery;
    return;
  }
  // Any state other than "pending" settles the claim, so polling ends here.
  st_.claim.clear();
  if (got->st.state == "registered") {
    st_.registered = true;
    st_.last.clear();
    st_.reason.clear();
    (void)save();
    // Forgets what was sent and scheduled before, so that the address is sent and the certificate
    // read back straight away.
    last_a_.clear();
    next_a_ = base::kZeroTime;
    cert_read_ = base::kZeroTime;
    next_renew_ = base::kZeroTime;
    logf("nesk: {} is registered for {}", name(), st_.email);
    return;
  }
  st_.last = got->st.state;
  st_.reason = got->st.reason;
  (void)save();
  logf("nesk: claim {}: {}", got->st.state, got->st.reason);
}

// A pending claim outranks an existing registration, and the last outcome shows when there is
// neither.
dashboard::Nesk neskRunner::record() const {
  dashboard::Nesk r;
  if (!st_.claim.empty()) {
    r.state = "pending";
  } else if (st_.registered) {
    r.state = "registered";
  } else {
    r.state = st_.last;
  }
  r.name = name();
  r.email = st_.email;
  // The reason is given only with the outcome it explains. If a registered flock has a second
  // claim refused, the state stays "registered" and no reason is shown.
  if (!st_.last.empty() && r.state == st_.last) r.reason = st_.reason;
  if (cert_until_ != base::kZeroTime) r.cert_until = base::OffsetTime{cert_until_, 0};
  if (r.state == "registered") r.resolves = resolves_;
  r.address = held_;
  return r;
}

void neskRunner::push(const base::Context& ctx, neskGuest& guest, const base::Logf& logf) {
  if (!guest.SupportsDashboardNesk()) return;
  dashboard::Nesk r = record();
  // Comparing the encoded forms covers the whole record, and an unchanged one is not sent again.
  if (pushed_ && *base::EncodeJson(*pushed_) == *base::EncodeJson(r)) return;
  auto [bounded, cancel] = base::WithTimeout(ctx, kPushTimeout);
  base::Status sent = guest.DashboardNesk(bounded, r);
  cancel();
  if (!sent) {
    logf("nesk: dashboard view: {}", sent.error());
    return;
  }
  // Set only after a successful send, so a failed one is tried again on the next tick.
  pushed_ = std::move(r);
}

void neskRunner::newSession() {
  std::lock_guard lock(mu_);
  // Forgetting the last record makes the next tick send it again, even if nothing has changed.
  pushed_.reset();
}

void neskRunner::doctor(doctorFacts& f) {
  std::lock_guard lock(mu_);
  // Leaves the facts untouched when no name is registered.
  if (!st_.registered || cfg_.flock_name.empty()) return;
  f.nesk = name();
  f.nesk_addr = resolve_for_;
  f.nesk_resolves = resolves_;
  f.nesk_note = resolve_note_;
}

// The name is offered once it is registered, this network resolves it and a certificate covering
// it is known. The certificate date stays zero until one matching the name has been read back or
// written.
std::optional<std::string> neskRunner::usableName() {
  std::lock_guard lock(mu_);
  if (cfg_.flock_name.empty() || !st_.registered || resolves_ != "yes" ||
      cert_until_ == base::kZeroTime) {
    return std::nullopt;
  }
  return name();
}

std::unique_ptr<neskRunner> newNeskRunner(const Config& cfg, const nic::Inventory& inventory,
                                          const base::Logf& logf) {
  std::shared_ptr<cloud::NeskClient> client;
  if (base::Result<std::unique_ptr<cloud::Nesk>> made =
          cloud::NewNesk(cfg.nesk_url, cfg.nesk_worker_url);
      made) {
    client = std::move(*made);
  } else {
    // The runner is still created, with a null client: claim() then answers with a failure and
    // tick() returns at once.
    logf("nesk: {}; running without a name service", made.error());
  }
  neskDeps deps;
  deps.lookup = neskLookup;
  // cfg is copied but inventory is held by reference, so the inventory must outlive the runner.
  deps.lan = [cfg, &inventory](const base::Context& ctx) { return lanKey(cfg, ctx, inventory); };
  return std::make_unique<neskRunner>(cfg, std::move(client), std::move(deps));
}

}  // namespace pelmor::host
