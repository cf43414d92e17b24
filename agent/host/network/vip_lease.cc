/*
 * Gets, confirms and records one DHCP lease for the guest. Bring-up enters through acquire, which
 * hands back the recorded address, confirms it through keep or asks for a new one through
 * discover; a lease won by either goes through store, which updates memory first and the file
 * second. The lock mu_ guards the fields and is released before router traffic and file writes,
 * while ex_ spans a whole router conversation and is taken first. A failed discover leaves its
 * reason in why_, which stays until a lease is had or clear is called.
 */
#include "agent/host/network/vip_lease.h"

#include <fmt/format.h>

#include <filesystem>

#include "agent/host/core/fire_alert.h"
#include "agent/host/doors/lane.h"
#include "base/duration.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::host {
namespace {

// Turns "52:54:00:1a:2b:3c" into six raw bytes. Each part must be exactly two hexadecimal digits,
// checked before std::stoi, which would otherwise throw on text such as "zz" or accept "+1".
std::optional<std::string> macBytes(const std::string& text) {
  std::vector<std::string> parts = base::Split(text, ":");
  if (parts.size() != 6) return std::nullopt;
  std::string out;
  for (const std::string& p : parts) {
    if (p.size() != 2 || !std::isxdigit(static_cast<unsigned char>(p[0])) ||
        !std::isxdigit(static_cast<unsigned char>(p[1]))) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(std::stoi(p, nullptr, 16)));
  }
  return out;
}

}  // namespace

std::string leaseServer(const nic::DHCPLease& lease) {
  return lease.server ? lease.server->String() : std::string("invalid IP");
}

// For a MAC ending in 1a:2b:3c this gives "pelmor-1a2b3c". Input shorter than three bytes is used
// whole, as the start index would wrap below zero.
std::string leaseHostname(const std::string& mac_bytes) {
  std::string out = "pelmor-";
  for (size_t i = mac_bytes.size() >= 3 ? mac_bytes.size() - 3 : 0; i < mac_bytes.size(); ++i) {
    // The cast keeps a byte such as 0xfe from being formatted as a negative number where char is
    // signed.
    out += fmt::format("{:02x}", static_cast<uint8_t>(mac_bytes[i]));
  }
  return out;
}

std::unique_ptr<vipLeaser> vipLeaser::Make(VIPLeaserDeps deps) {
  std::optional<std::string> mac = macBytes(deps.mac);
  if (!mac || deps.path.empty()) return nullptr;
  return std::make_unique<vipLeaser>(std::move(deps), std::move(*mac));
}

vipLeaser::vipLeaser(VIPLeaserDeps deps, std::string mac_bytes)
    : deps_(std::move(deps)), mac_bytes_(std::move(mac_bytes)) {
  // A damaged or missing file leaves the leaser without a record.
  if (base::Result<std::string> text = base::ReadFile(deps_.path)) {
    if (auto rec = base::DecodeJson<leaseRecord>(*text)) rec_ = std::move(*rec);
  }
}

// The caller holds mu_. The configured address is looked up on each call, so naming one turns the
// leaser inactive at once; the callback must not call back into the leaser, since mu_ is not
// recursive.
bool vipLeaser::activeLocked() const {
  if (deps_.named && deps_.named()) return false;
  return spec_.bridge || spec_.ipvtap;
}

bool vipLeaser::active() const {
  std::lock_guard lock(mu_);
  return activeLocked();
}

bool vipLeaser::refused() const {
  std::lock_guard lock(mu_);
  return activeLocked() && !why_.empty();
}

// Copies the reason and device under mu_, then calls the prefix callback with the lock released.
// When the network's prefix length is unknown the advice falls back to /24.
std::pair<std::string, std::string> vipLeaser::refusal() const {
  std::string why, dev;
  {
    std::lock_guard lock(mu_);
    if (!activeLocked() || why_.empty()) return {};
    why = why_;
    dev = spec_.parent;
  }
  std::string prefix = deps_.prefix ? deps_.prefix(dev) : std::string();
  if (prefix.empty()) prefix = "24";
  return {"your router leases Pelmor nothing of its own: " + why,
          "pick a free address outside your router's DHCP range and run `pelmor config set vip "
          "<address>/" +
              prefix + "` in a terminal opened as administrator"};
}

void vipLeaser::clear() {
  std::lock_guard lock(mu_);
  why_.clear();
}

// Describes the client for the current layout: it speaks on the service tap under ipvtap and on
// the parent device otherwise, with the service MAC as hardware address in both cases.
nic::DHCPClient vipLeaser::wire() const {
  std::lock_guard lock(mu_);
  nic::DHCPClient c;
  c.dev = spec_.ipvtap ? spec_.service_tap : spec_.parent;
  c.chaddr = mac_bytes_;
  c.hostname = leaseHostname(mac_bytes_);
  return c;
}

std::string vipLeaser::parent() const {
  std::lock_guard lock(mu_);
  return spec_.parent;
}

// A missing or unreadable recorded address yields a default IPv4, so discover then asks without a
// real preference.
nic::IPv4 vipLeaser::hint() const {
  std::lock_guard lock(mu_);
  std::optional<nic::IPv4Prefix> p = nic::ParseIPv4Prefix(rec_.addr);
  return p ? p->addr : nic::IPv4{};
}

leaseRecord vipLeaser::held() const {
  std::lock_guard lock(mu_);
  return rec_;
}

base::Time vipLeaser::retryAt() const {
  std::lock_guard lock(mu_);
  return retry_;
}

bool vipLeaser::relaunchAsked() const {
  std::lock_guard lock(mu_);
  return relaunch_;
}

void vipLeaser::setRetry(base::Time t) {
  std::lock_guard lock(mu_);
  retry_ = t;
}

// Keeps the host addresses that say which LAN it is on: text that does not parse, link-local
// addresses and the node's private address are dropped. moved relies on each result being
// parseable.
std::vector<std::string> vipLeaser::lanAddrs(const std::string& dev) const {
  std::vector<std::string> out;
  if (!deps_.host_addrs) return out;
  for (const std::string& a : deps_.host_addrs(dev)) {
    std::optional<nic::IPv4> ip = nic::ParseIPv4(a);
    if (!ip || ip->LinkLocal() || a == deps_.node) continue;
    out.push_back(a);
  }
  return out;
}

leaseRecord vipLeaser::record(const nic::DHCPLease& lease) const {
  const base::Time at = now();
  // A very short T1 is raised to min_renew, so with the default 30 s a T1 of 10 s still renews
  // after 30 s. The end of the lease is not adjusted.
  const base::Time renew = at + std::max(lease.t1, deps_.timing.min_renew);
  const base::Time until = at + lease.time;
  return {lease.addr.String(), {renew, deps_.offset(renew)}, {until, deps_.offset(until)}};
}

// An empty record means giving the lease up and removes the file. Clearing retry_ returns the loop
// to the record's own renewal time, or to the idle wait. A failed write is only logged: the lease
// in memory stays in use.
void vipLeaser::store(const leaseRecord& rec, const base::Logf& logf) {
  {
    std::lock_guard lock(mu_);
    rec_ = rec;
    retry_ = base::kZeroTime;
  }
  base::Status done;
  if (rec.held()) {
    base::Result<std::string> text = base::EncodeJson(rec);
    done = text ? atomicfile::Write(deps_.path, *text, 0600, 0700) : base::Fail(text.error());
  } else {
    std::error_code ec;
    // remove returns false without an error when the file was already gone, which counts as
    // success.
    if (!std::filesystem::remove(deps_.path, ec) && ec) {
      done = base::Fail(base::Error::FromErrno(ec.value(), "remove", deps_.path));
    }
  }
  if (!done) logf("vip lease: could not record the lease: {}", done.error());
}

// Each refusal replaces the reason and pushes the next try back, but only the first of a run is
// logged. The lock is released before refusal(), which takes mu_ itself.
void vipLeaser::refuse(const std::string& cause, const base::Logf& logf) {
  bool was;
  {
    std::lock_guard lock(mu_);
    was = !why_.empty();
    why_ = cause;
    retry_ = now() + deps_.timing.retry_refused;
  }
  if (was) return;
  auto [reason, fix] = refusal();
  logf("network: refused: {}; {}", reason, fix);
}

// Asks the router to confirm the recorded address; the caller holds ex_. A refusal drops the
// record here, whereas any other error, such as silence, leaves it for the caller to judge.
base::Result<std::string> vipLeaser::keep(const base::Context& ctx, const base::Logf& logf,
                                          const leaseRecord& rec) {
  std::optional<nic::IPv4Prefix> p = nic::ParseIPv4Prefix(rec.addr);
  if (!p) {
    store({}, logf);
    return base::Fail(base::Error(nic::kErrNAK));
  }
  base::Result<nic::DHCPLease> ack = deps_.asker(wire())->Reboot(ctx, p->addr);
  // An acknowledgement for another address is treated as a refusal, because the guest may already
  // be using the recorded one.
  if (ack && ack->addr.addr != p->addr) ack = base::Fail(base::Error(nic::kErrNAK));
  if (!ack) {
    if (ack.error().Is(nic::kErrNAK)) {
      logf("vip lease: the router no longer leases {} to this flock", rec.addr);
      store({}, logf);
    }
    return base::Fail(ack.error());
  }
  store(record(*ack), logf);
  return ack->addr.String();
}

// Runs a full offer and request under ex_, returning "" on failure. A cancelled context is not
// recorded as a refusal, since the router did nothing wrong.
std::string vipLeaser::discover(const base::Context& ctx, const base::Logf& logf) {
  std::unique_ptr<dhcpAsker> asker = deps_.asker(wire());
  base::Result<nic::DHCPLease> offer = asker->Discover(ctx, hint());
  if (!offer) {
    if (!ctx.Done()) refuse("nothing answered when Pelmor asked for an address", logf);
    return {};
  }
  const std::string offered = offer->addr.addr.String();
  // Compared before Request, so an offer of the host's own address is turned down without being
  // leased.
  if (deps_.host_addrs) {
    for (const std::string& own : deps_.host_addrs(parent())) {
      if (own == offered) {
        refuse(fmt::format("it offered {}, the address of the machine Pelmor runs on", offered),
               logf);
        return {};
      }
    }
  }
  base::Result<nic::DHCPLease> ack = asker->Request(ctx, *offer);
  if (!ack) {
    if (!ctx.Done()) {
      refuse(fmt::format("it offered {} and then did not lease it ({})", offered, ack.error()),
             logf);
    }
    return {};
  }
  store(record(*ack), logf);
  const std::string prefix = ack->addr.String();
  logf("vip lease: {} from {} for {}, under the flock's MAC", prefix, leaseServer(*ack),
       base::FormatDuration(ack->time));
  // store has already taken and released mu_, so it can be locked again here to end the refusal.
  std::lock_guard lock(mu_);
  if (!why_.empty()) logf("network: the refusal is over: the router leased this flock {}", prefix);
  why_.clear();
  return prefix;
}

std::string vipLeaser::acquire(const base::Context& ctx, bool fresh, const base::Logf& logf,
                               const nic::Spec& spec) {
  {
    std::lock_guard lock(mu_);
    // Stored before the active check because activeLocked, wire and parent all read it, also for
    // later calls.
    spec_ = spec;
    if (!activeLocked()) return {};
  }
  std::lock_guard ex(ex_);
  // Read after ex_ is held, so it reflects any router conversation that was still running.
  const leaseRecord rec = held();
  if (!rec.held()) return discover(ctx, logf);
  if (!fresh) {
    // The guest kept its address: the loop confirms it with the router at once.
    setRetry(now());
    return rec.addr;
  }
  // An expired record is not confirmed, but it stays in place, so discover still passes its
  // address as the hint.
  if (rec.until.time < now()) {
    logf("vip lease: {} expired; asking for it again", rec.addr);
    return discover(ctx, logf);
  }
  base::Result<std::string> kept = keep(ctx, logf, rec);
  if (kept) return *kept;
  if (kept.error().Is(nic::kErrNAK)) return discover(ctx, logf);
  if (moved(rec, logf)) {
    // Dropping the record first keeps the old network's address from being the hint on the new
    // one.
    store({}, logf);
    return discover(ctx, logf);
  }
  // Silence is no proof of loss: the guest comes up on the recorded address and the loop asks
  // again after retry_silent.
  logf("vip lease: {} kept unconfirmed: {}", rec.addr, kept.error());
  setRetry(now() + deps_.timing.retry_silent);
  return rec.addr;
}

}  // namespace pelmor::host
