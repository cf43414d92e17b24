#include "agent/subnet/pick.h"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace pelmor::subnet {

namespace {

// The text in `who` must not be empty: `conventional` returns it, and an empty result there means
// the range is free.
struct reserved {
  const char* prefix;
  const char* who;
};

// Ranges that other equipment commonly uses; only the presence of a row matters.
constexpr std::array<reserved, 13> kOccupied{{
    {"10.0.0.0/24", "Comcast/Xfinity gateways (10.0.0.1) -- and our own worn-out example"},
    {"10.0.1.0/24", "Apple AirPort/Time Capsule (10.0.1.1, DHCP from .2)"},
    {"10.0.2.0/24", "qemu's SLIRP -- WE SHIP IT: the guest's eth0 is 10.0.2.15"},
    {"10.8.0.0/24", "OpenVPN's sample server.conf, copied everywhere"},
    {"10.96.0.0/12", "Kubernetes' default service CIDR (kubeadm)"},
    {"10.244.0.0/16", "Flannel's default pod network"},
    {"10.147.0.0/16", "ZeroTier's default managed ranges"},
    {"10.1.0.0/16", "a round number operators pick by hand"},
    {"10.10.0.0/16", "a round number operators pick by hand"},
    {"10.100.0.0/16", "a round number operators pick by hand"},
    {"10.200.0.0/16", "a round number operators pick by hand"},
    {"10.11.0.0/16",
     "pelmor's own private-link pool -- L2 substrate, permanent, referenced by no code"},
    {"10.12.0.0/16", "pelmor's own pod pool -- guest-internal, never configured on the host"},
}};

nic::IPv4Prefix slash24(uint8_t a, uint8_t b, uint8_t c) {
  return nic::IPv4Prefix{nic::IPv4{{a, b, c, 0}}, 24};
}

using Proposer = std::function<base::Result<nic::IPv4Prefix>()>;
using Rejecter = std::function<std::string(const nic::IPv4Prefix&)>;

// A refusal costs one attempt, but a proposer's failure ends the draw at once. Only the last
// refusal is kept for the message.
base::Result<nic::IPv4Prefix> draw(const Proposer& propose, const Rejecter& reject) {
  std::string last;
  for (int i = 0; i < kAttempts; ++i) {
    base::Result<nic::IPv4Prefix> candidate = propose();
    if (!candidate) return base::Fail(base::Wrapf(candidate.error(), "no entropy"));
    std::string why = reject(*candidate);
    if (why.empty()) return *candidate;
    last = fmt::format("{} ({})", candidate->String(), why);
  }
  return base::Fail(base::Errorf("{} candidates all collided, the last being {}", kAttempts, last));
}

// One subnet drawn, or the failure worded for the variable that overrides it.
base::Result<std::string> drawOne(const Proposer& propose, const Rejecter& reject,
                                  std::string_view what, std::string_view variable) {
  base::Result<nic::IPv4Prefix> got = draw(propose, reject);
  if (!got) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("could not draw a {} subnet: {}; set {} to one this machine can use", what,
                    got.error().message(), variable),
        {got.error()}));
  }
  return internal::three(*got);
}

}  // namespace

namespace internal {

std::string conventional(const nic::IPv4Prefix& prefix) {
  for (const reserved& row : kOccupied) {
    // A row that does not parse reserves nothing, so a new row has to be valid CIDR text.
    std::optional<nic::IPv4Prefix> p = nic::ParseIPv4Prefix(row.prefix);
    if (p && overlaps(*p, prefix)) return row.who;
  }
  return {};
}

std::string three(const nic::IPv4Prefix& prefix) {
  const auto& b = prefix.addr.bytes;
  return fmt::format("{}.{}.{}", b[0], b[1], b[2]);
}

}  // namespace internal

namespace {

// The proposer holds `random` by reference, so it must not outlive the caller's source. One byte
// picks among 256 subnets; a repeated byte proposes the same subnet again and costs another
// attempt.
Proposer inPool(const RandomSource& random, uint8_t pool) {
  return [&random, pool]() -> base::Result<nic::IPv4Prefix> {
    std::array<uint8_t, 1> b{};
    if (base::Status read = random(b); !read) return base::Fail(read.error());
    return slash24(10, pool, b[0]);
  };
}

// Checks the host's view alone. The reserved table would refuse every pool candidate, since it
// lists both pools whole.
Rejecter takenIn(const Observed& observed) {
  return [&observed](const nic::IPv4Prefix& p) { return observed.Occupied(p); };
}

}  // namespace

base::Result<std::string> DrawSystem(const Observed& observed, const RandomSource& random,
                                     const Probe& probe) {
  const Proposer propose = [&]() -> base::Result<nic::IPv4Prefix> {
    // Reserved ranges are rerolled here, inside one proposal, so they use up none of the
    // `kAttempts`. The bound stops a source that keeps repeating itself from looping forever.
    for (int i = 0; i < kReservedRerolls; ++i) {
      std::array<uint8_t, 2> b{};
      if (base::Status read = random(b); !read) return base::Fail(read.error());
      nic::IPv4Prefix candidate = slash24(10, b[0], b[1]);
      if (internal::conventional(candidate).empty()) return candidate;
    }
    return base::Fail(base::Error("entropy kept proposing reserved ranges"));
  };
  const Rejecter reject = [&](const nic::IPv4Prefix& p) {
    std::string why = observed.Occupied(p);
    // The host's own view comes first, so the network is asked only about candidates that are
    // otherwise free.
    if (!why.empty() || !probe) return why;
    nic::IPv4 node = p.addr;
    node.bytes[3] = 1;
    return probe(node) ? "a machine already answers at " + node.String() : std::string();
  };
  return drawOne(propose, reject, "system", "PELMOR_SYSTEM_SUBNET");
}

base::Result<std::string> DrawPriv(const Observed& observed, const RandomSource& random) {
  return drawOne(inPool(random, 11), takenIn(observed), "private-link", "PELMOR_PRIV_SUBNET");
}

base::Result<std::string> DrawPod(const Observed& observed, const RandomSource& random) {
  return drawOne(inPool(random, 12), takenIn(observed), "pod", "PELMOR_POD_SUBNET");
}

base::Result<Draw> Pick(const Observed& observed, const RandomSource& random, const Probe& probe) {
  Draw out;
  base::Result<std::string> s = DrawSystem(observed, random, probe);
  if (!s) return base::Fail(s.error());
  out.system = *s;
  // Random bytes are consumed in draw order: two per system candidate, then one per candidate for
  // each pool.
  if (s = DrawPriv(observed, random); !s) return base::Fail(s.error());
  out.priv = *s;
  if (s = DrawPod(observed, random); !s) return base::Fail(s.error());
  out.pod = *s;
  return out;
}

// `answers` is moved into the returned probe, which can therefore outlive this call.
Probe LANProbe(const std::string& device, AddressAnswers answers) {
  if (device.empty() || !answers) return [](const nic::IPv4&) { return false; };
  return
      [answers = std::move(answers)](const nic::IPv4& ip) { return answers(ip.String() + "/32"); };
}

}  // namespace pelmor::subnet
