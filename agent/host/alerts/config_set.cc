/*
 * Changes the service address of a running agent: the wanted value is checked, written to the env
 * file, set in memory and then applied by restarting the guest. applyConfigSet drives the steps,
 * vipSetting turns the request into the text to record, and setConfigKey rewrites the file. An
 * empty string stands for DHCP throughout, both in memory and as the absence of a VIP_ADDR line.
 * Every refusal comes before the write, so a refused request leaves file, memory and guest as they
 * were.
 */
#include "agent/host/alerts/config_set.h"

#include <fmt/format.h>

#include <optional>

#include "agent/host/core/beat.h"
#include "agent/host/core/environment.h"
#include "agent/host/core/status_reader.h"
#include "base/inet.h"
#include "base/json.h"
#include "base/parse_int.h"
#include "base/quote.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::host {
namespace {

struct parsedAddr {
  std::string text;  // canonical
  // Decides the longest prefix parsePrefix accepts: 32 bits for IPv4, 128 for IPv6.
  bool v4 = false;
};

// An IPv4 or IPv6 address without prefix, in canonical text; a zone ("%eth0") is dropped.
std::optional<parsedAddr> parseAddr(std::string_view s) {
  // Without a '%', find gives npos and substr takes the whole text; "fe80::1%eth0" becomes
  // "fe80::1".
  std::string text(s.substr(0, s.find('%')));
  if (s.find('%') != std::string_view::npos && text.find(':') == std::string::npos) {
    return std::nullopt;  // only IPv6 addresses carry zones
  }
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  // Parsing to bytes and printing them again gives one spelling per address: "2001:DB8:0::1" comes
  // out as "2001:db8::1". Later comparisons are on text and depend on this.
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    inet_ntop(AF_INET, buf, out, sizeof out);
    return parsedAddr{out, true};
  }
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    inet_ntop(AF_INET6, buf, out, sizeof out);
    return parsedAddr{out, false};
  }
  return std::nullopt;
}

struct parsedPrefix {
  parsedAddr addr;
  int64_t bits = 0;
};

std::optional<parsedPrefix> parsePrefix(std::string_view s) {
  const size_t slash = s.rfind('/');
  // parseAddr would drop a zone without a word, so one in front of the slash is refused here:
  // "fe80::1%eth0/64" gives nothing.
  if (slash == std::string_view::npos || s.substr(0, slash).find('%') != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<parsedAddr> addr = parseAddr(s.substr(0, slash));
  std::optional<int64_t> bits = base::ParseInt64(s.substr(slash + 1));
  if (!addr || !bits || *bits < 0 || *bits > (addr->v4 ? 32 : 128)) return std::nullopt;
  return parsedPrefix{*addr, *bits};
}

// For messages only; the recorded value stays empty for DHCP.
std::string orDHCP(const std::string& vip) { return vip.empty() ? "dhcp" : vip; }

bool hasControl(std::string_view value) {
  // The bytes are read as unsigned because with a signed char the bytes of UTF-8 text from 0x80 up
  // would be negative and count as below 0x20.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

base::Status setConfigKey(const std::string& path, std::string_view key, std::string_view value,
                          bool drop_empty) {
  if (hasControl(value)) {
    return base::Fail(base::Errorf("the value of {} holds a control character", key));
  }
  std::string text;
  // A missing file counts as an empty one. Any other read failure stops here, since writing on
  // would replace settings that could not be read.
  if (base::Result<std::string> read = base::ReadFile(path); read) {
    text = *read;
  } else if (!read.error().IsNotExist()) {
    return base::Fail(read.error());
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> kept;
  if (!text.empty()) {
    for (std::string_view line : base::Split(text, "\n")) {
      const size_t eq = line.find('=');
      // Trimming the name makes "  VIP_ADDR = x" match. "# VIP_ADDR=old" has the name "#
      // VIP_ADDR", so the commented line stays.
      if (eq != std::string_view::npos && base::TrimSpace(line.substr(0, eq)) == key) continue;
      // Drops blank lines at the top, also those left there once a matching line is gone; blank
      // lines after a kept one stay.
      if (kept.empty() && line.empty()) continue;
      kept.emplace_back(line);
    }
  }
  if (!(value.empty() && drop_empty)) kept.push_back(fmt::format("{}={}", key, value));
  std::string out;
  for (const std::string& line : kept) out += line + "\n";
  // With no line left the file still holds a single newline.
  if (out.empty()) out = "\n";
  return atomicfile::Write(path, out, 0600, 0755);
}

base::Status vipRefusal(const std::vector<Check>& checks) {
  for (const Check& c : checks) {
    // Rows with another status are passed over, and an empty list is a success.
    if (c.status == kCheckRefuse) {
      return base::Fail(base::Errorf(
          "{}: pick a free address on this machine's LAN, outside your router's DHCP range",
          c.detail));
    }
  }
  return {};
}

base::Result<std::string> vipSetting(const base::Context& ctx, const std::string& value,
                                     const std::string& host_cidr, const std::string& live,
                                     const vipDeps& deps) {
  if (value == "dhcp") return std::string();
  // `candidate` carries the prefix and is what gets checked and returned; `address` is bare, for
  // the probe and the comparison with `live`.
  std::string candidate, address;
  if (std::optional<parsedPrefix> p = parsePrefix(value)) {
    candidate = fmt::format("{}/{}", p->addr.text, p->bits);
    address = p->addr.text;
  } else {
    std::optional<parsedAddr> a = parseAddr(value);
    if (!a)
      return base::Fail(base::Errorf("{} is neither an address nor dhcp", base::Quote(value)));
    // The machine's own address is needed only for a bare value, so an empty host_cidr does not
    // stop one that has a prefix.
    std::optional<parsedPrefix> own = parsePrefix(host_cidr);
    if (!own) {
      return base::Fail(base::Errorf(
          "{} has no prefix, and this machine's own could not be read: give one, e.g. {}/24", value,
          value));
    }
    candidate = fmt::format("{}/{}", a->text, own->bits);
    address = a->text;
  }
  auto check = [&](bool answered) {
    return deps.vip_check ? deps.vip_check(host_cidr, candidate, answered) : std::vector<Check>{};
  };
  // A Status is true on success, so `!refused` means that a row did refuse. This runs before the
  // probe: an address the rows rule out is not asked for on the LAN.
  if (base::Status refused = vipRefusal(check(false)); !refused) {
    return base::Fail(refused.error());
  }
  // The guest would answer for the address it holds itself. Skipping the probe for it lets a
  // change of prefix alone through, such as /24 to /25.
  if (address != live && deps.address_answers && deps.address_answers(ctx, address)) {
    std::vector<Check> rows = check(true);
    if (base::Status refused = vipRefusal(rows); !refused) return base::Fail(refused.error());
    // A check that cannot judge (no address of this machine to judge by) still may not let an
    // address that something answers for through.
    return base::Fail(base::Errorf(
        "the service address {} is already in use on this LAN (something answered for it): pick "
        "a free address on this machine's LAN, outside your router's DHCP range",
        candidate));
  }
  return candidate;
}

std::string configFilePath(const Config& cfg) {
  ProcessEnvironment env;
  std::string path = env.Get("PELMOR_CONFIG");
  // A variable set to the empty string counts as unset.
  return path.empty() ? DefaultConfigFile(cfg.data_folder) : path;
}

api::DirectiveOutcome applyConfigSet(const Config& cfg, const base::Context& ctx,
                                     const api::Directive& d, GuestReader* r, const vipDeps& deps,
                                     const base::Logf& logf) {
  base::Result<api::ConfigSetting> setting =
      base::DecodeJson<api::ConfigSetting>(d.payload, base::DecodeMode::kLenient);
  if (!setting) return api::Failed(d.id, fmt::format("bad setting payload: {}", setting.error()));
  if (setting->key != "vip") {
    return api::Failed(d.id, fmt::format("unknown setting {}: the settings that can be changed "
                                         "are vip, backup-dir, backup-key-saved and backup-adopt",
                                         base::Quote(setting->key)));
  }
  if (cfg.resource.peers.size() > 1) {
    return api::Failed(d.id,
                       "this machine has peers, and the service address belongs to all of them: "
                       "it cannot be changed on one machine");
  }
  // Without a network spec host_cidr stays empty, and a bare address is then refused with a
  // request for a prefix.
  const std::optional<nic::Spec> net = cfg.net ? cfg.net->Get() : std::nullopt;
  const std::string host_cidr = net && deps.host_cidr ? deps.host_cidr(net->parent) : std::string();
  // One deadline covers reading the held address, the probe and the restart.
  auto [act, end] = cfg.beat != nullptr ? cfg.beat->budget(ctx, kConfigSetBudget)
                                        : base::WithTimeout(ctx, kConfigSetBudget);
  // Calls the cancel function on every return path below.
  struct ender {
    base::CancelFunc f;
    ~ender() { f(); }
  } ends{end};
  // Stays empty when there is no StatusReader, no device name or no answer; no address is then
  // exempt from the probe.
  std::string live;
  if (auto* sr = dynamic_cast<StatusReader*>(r); sr != nullptr && !cfg.vip_dev.empty()) {
    if (base::Result<std::string> held = sr->VIP(act, cfg.vip_dev); held) {
      live = held->substr(0, held->find('/'));
    }
  }
  base::Result<std::string> want = vipSetting(act, setting->value, host_cidr, live, deps);
  if (!want) return api::Failed(d.id, want.error().message());
  const std::string was = cfg.vip->get();
  if (*want == was) {
    return api::Done(d.id, "vip is already " + orDHCP(*want) + "; nothing changed");
  }
  const std::string path = configFilePath(cfg);
  // With drop_empty, DHCP is recorded by removing the line. The file comes before cfg.vip, so a
  // failed write leaves the running value in step with it.
  if (base::Status s = setConfigKey(path, "VIP_ADDR", *want, true); !s) {
    return api::Failed(d.id, fmt::format("could not record it in {}: {}", path, s.error()));
  }
  cfg.vip->set(*want);
  if (deps.clear_refusal) deps.clear_refusal();
  logf("config: vip {} -> {}, recorded in {}; restarting the guest to apply it", orDHCP(was),
       orDHCP(*want), path);
  base::Status rebooted = deps.reboot_guest
                              ? deps.reboot_guest(act)
                              : base::Status(base::Fail(base::Error("no guest to restart")));
  // Nothing is rolled back: file and cfg.vip keep the new address though the outcome is a failure,
  // and the message says so.
  if (!rebooted) {
    return api::Failed(d.id, fmt::format("vip recorded as {}, but the VM restart failed (the next "
                                         "restart applies it): {}",
                                         orDHCP(*want), rebooted.error()));
  }
  return api::Done(d.id, fmt::format("vip is now {} (was {}); the VM restarted with it",
                                     orDHCP(*want), orDHCP(was)));
}

}  // namespace pelmor::host
