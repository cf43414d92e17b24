// The name-service runner: the household's claim of the flock's remote-access name, its address
// record, whether this network resolves it, and its certificate in the guest, with the
// dashboard's card and the doctor's facts. tick runs once per observe cycle and never waits on
// the network: each kind of network work runs in one background task at a time whose single
// result a later tick collects.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/cloud/nesk.h"
#include "agent/guestagent/client/client.h"
#include "agent/host/core/config.h"
#include "agent/host/core/doctor_facts.h"
#include "agent/host/core/status_reader.h"
#include "agent/nic/inventory.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/crypto/ed25519.h"
#include "base/log.h"
#include "base/task_group.h"
#include "base/time.h"
#include "shared/api/directive.h"
#include "shared/dashboard/records.h"
#include "shared/nesk/wire.h"

namespace pelmor::host {

// The schedule.
inline constexpr base::Duration kNeskPollEvery = std::chrono::seconds(10);
inline constexpr base::Duration kNeskPollRetry = std::chrono::seconds(30);
inline constexpr base::Duration kNeskAddrRetry = std::chrono::seconds(60);
inline constexpr base::Duration kNeskLANEvery = std::chrono::seconds(60);
inline constexpr base::Duration kNeskResolveRetry = std::chrono::seconds(60);
inline constexpr base::Duration kNeskResolveAgain = std::chrono::seconds(10);
inline constexpr base::Duration kNeskCertRecheck = std::chrono::hours(1);
inline constexpr base::Duration kNeskRenewRetry = std::chrono::hours(1);
// A certificate is renewed when less than min(30 days, a third of its lifetime) is left.
inline constexpr base::Duration kNeskRenewWindow = std::chrono::hours(24 * 30);

// The public resolvers asked first, in order.
inline const std::vector<std::string> kNeskPublicResolvers = {"1.0.0.1", "8.8.8.8"};

// The guest operations the runner uses.
class neskGuest {
 public:
  virtual ~neskGuest() = default;
  virtual bool SupportsDashboardNesk() = 0;
  virtual base::Status DashboardNesk(const base::Context& ctx, const dashboard::Nesk& record) = 0;
  // The chain file's text, empty when there is none.
  virtual base::Result<std::string> ReadCert(const base::Context& ctx) = 0;
  virtual base::Status WriteCert(const base::Context& ctx, std::string_view chain,
                                 std::string_view key) = 0;
};

// The control-channel client as a neskGuest.
class clientNeskGuest final : public neskGuest {
 public:
  explicit clientNeskGuest(guestagent::Client& c) : c_(c) {}
  bool SupportsDashboardNesk() override { return c_.SupportsDashboardNesk(); }
  base::Status DashboardNesk(const base::Context& ctx, const dashboard::Nesk& record) override {
    return c_.DashboardNesk(ctx, record);
  }
  base::Result<std::string> ReadCert(const base::Context& ctx) override { return c_.ReadCert(ctx); }
  base::Status WriteCert(const base::Context& ctx, std::string_view chain,
                         std::string_view key) override {
    return c_.WriteCert(ctx, chain, key);
  }

 private:
  guestagent::Client& c_;
};

// A name's IPv4 addresses at a DNS server ("" for the system's resolver), and whether the answer
// was "no such name" (wrapped by the error as kErrNoSuchName).
inline constexpr base::Sentinel kErrNoSuchName{"no such host"};
using NeskLookup = std::function<base::Result<std::vector<std::string>>(
    const base::Context& ctx, const std::string& server, const std::string& name)>;

// The stored state, nesk.json.
struct neskState {
  std::string email;
  std::string claim;
  bool registered = false;
  std::string last;
  std::string reason;
};
PELMOR_JSON_FIELDS(neskState, (email, "email", kOmitEmpty), (claim, "claim", kOmitEmpty),
                   (registered, "registered", kOmitEmpty), (last, "last", kOmitEmpty),
                   (reason, "reason", kOmitEmpty));

// Results of the background tasks.
struct neskPolled {
  nesk::ClaimStatus st;
  std::optional<base::Error> err;
};
struct neskSetA {
  std::string addr;
  std::optional<base::Error> err;
};
struct neskResolved {
  std::string addr;
  bool is_public = false;
  std::string local;               // the verdict: "yes", "blocked", or empty
  std::optional<base::Error> err;  // why there is no verdict, or what the household DNS said
};
struct neskIssued {
  std::string cert;
  std::string key;
  base::Time from = base::kZeroTime;
  base::Time until = base::kZeroTime;
  std::optional<base::Error> err;
};

// One background result, handed over once.
template <typename T>
class neskSlot {
 public:
  void put(T v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }
  std::optional<T> take() {
    std::lock_guard lock(mu_);
    std::optional<T> v = std::move(value_);
    value_.reset();
    return v;
  }

 private:
  std::mutex mu_;
  std::optional<T> value_;
};

// What the runner reaches beyond its configuration; tests hand in their own.
struct neskDeps {
  base::Clock* clock = &base::RealClock();
  NeskLookup lookup;
  // The network identity: host CIDR " via " gateway, or "" when unknown.
  std::function<std::string(const base::Context&)> lan;
};

class neskRunner {
 public:
  // `client` may be null: the runner then does nothing and refuses claims.
  neskRunner(const Config& cfg, std::shared_ptr<cloud::NeskClient> client, neskDeps deps);
  ~neskRunner();

  api::DirectiveOutcome claim(const base::Context& ctx, const api::Directive& d,
                              const base::Logf& logf);
  api::DirectiveOutcome recheck(const api::Directive& d, const base::Logf& logf);
  // One observe cycle with the cycle's reading of the service address on VIP_DEV.
  void tick(const base::Context& ctx, neskGuest* guest, const VipAnswer& vip,
            const base::Logf& logf);
  void newSession();
  void doctor(doctorFacts& f);
  // The name, when the dashboard may offer it as a link: registered, resolved "yes" here and
  // certified.
  std::optional<std::string> usableName();

  // The name: the flock's name under the name service's domain.
  std::string name() const;

 private:
  friend class neskRunnerTestPeer;
  base::Result<crypto::Ed25519PrivateKey> ensureKey();
  base::Status save();
  void poll(const base::Context& ctx, base::Time now, const base::Logf& logf);
  void address(const base::Context& ctx, const std::string& held, base::Time now,
               const base::Logf& logf);
  void watchLAN(const base::Context& ctx, base::Time now, const base::Logf& logf);
  void resolve(const base::Context& ctx, base::Time now, const base::Logf& logf);
  void certificate(const base::Context& ctx, neskGuest& guest, base::Time now,
                   const base::Logf& logf);
  void push(const base::Context& ctx, neskGuest& guest, const base::Logf& logf);
  dashboard::Nesk record() const;
  std::string keyPath() const;
  std::string statePath() const;

  const Config cfg_;
  const std::shared_ptr<cloud::NeskClient> cl_;
  const std::string dir_;
  const neskDeps deps_;

  std::mutex mu_;
  neskState st_;
  std::optional<crypto::Ed25519PrivateKey> key_;
  std::string held_;
  std::string last_a_;
  base::Time next_a_ = base::kZeroTime;
  base::Time next_poll_ = base::kZeroTime;
  base::Time cert_from_ = base::kZeroTime;  // the usable certificate's start of validity
  base::Time cert_until_ = base::kZeroTime;
  base::Time cert_read_ = base::kZeroTime;
  base::Time next_renew_ = base::kZeroTime;
  std::shared_ptr<neskSlot<neskIssued>> renewing_;
  std::shared_ptr<neskSlot<neskPolled>> polling_;
  std::shared_ptr<neskSlot<neskSetA>> setting_;
  std::shared_ptr<neskSlot<neskResolved>> resolving_;
  std::optional<dashboard::Nesk> pushed_;
  std::string resolve_for_;
  std::string resolves_;
  std::string resolve_note_;
  base::Time next_resolve_ = base::kZeroTime;
  std::string lan_key_;
  base::Time next_lan_ = base::kZeroTime;
  base::TaskGroup tasks_;  // last: joined before the fields above go
};

// The runner of this machine: the name service's client when NESK_URL and NESK_WORKER_URL are
// https (else none, logged), c-ares for DNS and the network identity read from `inventory`.
std::unique_ptr<neskRunner> newNeskRunner(const Config& cfg, const nic::Inventory& inventory,
                                          const base::Logf& logf);

// The validity (notBefore, notAfter) of the first certificate of `pem` when it is valid for
// `name`, else zeros; neskCertExpiry is its end.
std::pair<base::Time, base::Time> neskCertValidity(std::string_view pem, std::string_view name);
base::Time neskCertExpiry(std::string_view pem, std::string_view name);
// Whether a certificate valid over [from, until) is due for renewal at `now`: less than
// min(kNeskRenewWindow, a third of its lifetime) left. A zero `until` is always due.
bool neskRenewDue(base::Time from, base::Time until, base::Time now);
// Whether the name resolves to `addr` in public DNS, and then at this network's resolver.
neskResolved neskCheck(const base::Context& ctx, const NeskLookup& lookup, const std::string& name,
                       const std::string& addr);
// c-ares: the name's IPv4 addresses at `server` port 53 ("" for the system's resolver).
base::Result<std::vector<std::string>> neskLookup(const base::Context& ctx,
                                                  const std::string& server,
                                                  const std::string& name);

}  // namespace pelmor::host
