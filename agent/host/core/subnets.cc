/*
 * Gives a node its three private subnets, each kept as three octets, and derives its addresses
 * from them. numberThisNode collects what the environment and the record supply, draws what
 * neither they nor the Config know, records a complete set and fills the Config's empty fields. A
 * failed draw returns before anything is recorded or applied, while a failed record is only
 * logged.
 */
#include "agent/host/core/subnets.h"

#include <sstream>

#include "agent/host/core/beat.h"
#include "base/crypto/random.h"
#include "base/quote.h"
#include "base/read_file.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::host {

namespace {

// The order matches the fields in field(): index 0 is the system subnet, 1 the private link and 2
// the pod pool.
constexpr const char* kVariables[] = {"SYSTEM_SUBNET", "PRIV_SUBNET", "POD_SUBNET"};

// `i` must be 0, 1 or 2. The pointer leads into `d`, so writing through it changes the caller's
// draw.
std::string* field(subnet::Draw& d, int i) {
  std::string* fields[] = {&d.system, &d.priv, &d.pod};
  return fields[i];
}

base::Status cryptoRandom(std::span<uint8_t> out) {
  base::Result<std::string> bytes = crypto::RandomBytes(out.size());
  if (!bytes) return base::Fail(bytes.error());
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return {};
}

// What the Config already knows of each subnet, configured addresses included: a subnet
// given by its addresses alone is known too, and is not drawn.
struct known {
  bool system, priv, pod;
};

// The private link counts as known by its addresses only when both ends are configured; with just
// one of them it is still drawn.
known knownOf(const Config& c, const subnet::Draw& d) {
  return {!d.system.empty() || !c.system_cidr.empty(),
          !d.priv.empty() || (!c.priv_host_cidr.empty() && !c.witness_cidr.empty()),
          !d.pod.empty() || !c.pod_subnet.empty()};
}

}  // namespace

namespace internal {

std::string subnetsPath(const Config& config) {
  if (config.assignment_cache.empty()) return {};
  return config.data_folder.Join({config.StateDir(), "subnets"});
}

subnet::Draw recordedSubnets(const Environment& env, const Config& config) {
  subnet::Draw d;
  for (int i = 0; i < 3; ++i) {
    std::string value = env.Get(kVariables[i]);
    // A value of another form is dropped here without a word; numberThisNode is what logs it.
    if (subnet::ThreeOctets(value)) *field(d, i) = std::move(value);
  }
  // With all three in the environment the record is not even read.
  if (d.Complete()) return d;
  const std::string path = subnetsPath(config);
  if (path.empty()) return d;
  base::Result<std::string> text = base::ReadFile(path);
  // A record that cannot be read counts as none, so its subnets are drawn again.
  if (!text) return d;
  subnet::Draw recorded = subnet::Parse(*text);
  for (int i = 0; i < 3; ++i) {
    // Filling only the gaps is what lets the environment win over the record, one subnet at a
    // time.
    if (field(d, i)->empty()) *field(d, i) = *field(recorded, i);
  }
  return d;
}

void recordSubnets(const Config& config, const subnet::Draw& draw, const base::Logf& logf) {
  const std::string path = subnetsPath(config);
  if (path.empty()) return;
  std::ostringstream text;
  if (base::Status rendered = subnet::Report(text, draw); !rendered) {
    logf("network: could not render this node's subnets: {}", rendered.error());
    return;
  }
  base::Result<std::string> old = base::ReadFile(path);
  // Equal bytes are left alone, so an ordinary restart does not replace the file.
  if (old && *old == text.str()) return;
  if (base::Status written = atomicfile::Write(path, text.str(), 0644, 0700); !written) {
    logf("network: could not record this node's subnets at {}: {} -- the next start will redraw",
         path, written.error());
  }
}

void applyDraw(Config& config, const subnet::Draw& draw) {
  auto fill = [](std::string& field, const std::string& value) {
    if (field.empty()) field = value;
  };
  if (!draw.system.empty()) {
    fill(config.system_cidr, draw.system + ".1/24");
    fill(config.system_host_cidr, draw.system + ".129/32");
  }
  if (!draw.priv.empty()) {
    fill(config.priv_host_cidr, draw.priv + ".1/24");
    fill(config.witness_cidr, draw.priv + ".2/24");
  }
  fill(config.pod_subnet, draw.pod);
}

}  // namespace internal

base::Result<Config> numberThisNode(const Config& config, const base::Context& ctx,
                                    const std::string& device, const base::Logf& logf,
                                    const Numbering& with) {
  // Runs even when nothing needs drawing, so a malformed variable is reported at every start. It
  // does not stop the node: the record or a draw supplies that subnet.
  for (const char* name : kVariables) {
    std::string value = with.env.Get(name);
    if (!value.empty() && !subnet::ThreeOctets(value)) {
      logf("network: ignoring {}={} -- not three octets such as 10.37.5", name, base::Quote(value));
    }
  }
  subnet::Draw d = internal::recordedSubnets(with.env, config);
  const known k = knownOf(config, d);
  if (!k.system || !k.priv || !k.pod) {
    // Only the system draw probes the LAN, up to 16 ARP resolutions: it alone needs the budget.
    std::optional<std::pair<base::Context, base::CancelFunc>> held;
    if (!k.system) held.emplace(budget(config.beat, ctx, kDrawBudget));
    const subnet::Observed seen = subnet::Observe(ctx, with.inventory);
    const subnet::RandomSource random = with.random ? with.random : cryptoRandom;
    const subnet::Probe probe = subnet::LANProbe(device, with.answers);
    base::Result<std::string> drawn;
    // Each draw runs only while `drawn` holds a success, so the first failure skips the rest and
    // its error is the one reported. When the system subnet is known, `drawn` is still as
    // constructed and has to count as a success for the other draws to run.
    if (!k.system && (drawn = subnet::DrawSystem(seen, random, probe))) d.system = *drawn;
    if (drawn && !k.priv && (drawn = subnet::DrawPriv(seen, random))) d.priv = *drawn;
    if (drawn && !k.pod && (drawn = subnet::DrawPod(seen, random))) d.pod = *drawn;
    // Released before the error return below, so that the budget is given back on failure too.
    if (held) held->second();
    if (!drawn) return base::Fail(base::Wrapf(drawn.error(), "this node cannot number itself"));
    if (!k.system) {
      logf("network: this node numbers itself from {}.0/24 (its own address is {}.1)", d.system,
           d.system);
    } else {
      logf("network: this node draws the subnets it lacks: private link {}, pod pool {}",
           k.priv ? "kept" : d.priv + ".0/24", k.pod ? "kept" : d.pod + ".0/24");
    }
  }
  // A subnet known only by its configured addresses leaves `d` incomplete, and then no record is
  // written.
  if (d.Complete()) internal::recordSubnets(config, d, logf);
  Config numbered = config;
  internal::applyDraw(numbered, d);
  return numbered;
}

}  // namespace pelmor::host
