/*
 * Builds argument lists for `ip`, runs them through one runner and turns the printed text into
 * statuses, a hardware address or yes/no answers. Each command goes through Routes::ip, which also
 * answers for a missing runner; the presence checks test for that themselves beforehand, since
 * their answer is then yes and not a failure. Changes and the address lookup put the command's
 * output into their error, while the presence checks fold a failed run into false. Nothing is
 * remembered between calls, so each answer reflects a fresh run.
 */
#include "agent/platform/routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/quote.h"
#include "base/strings.h"

namespace pelmor::platform {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F may have.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The word after `key` in the fields of `output`, or "".
std::string wordAfter(std::string_view output, std::string_view key) {
  std::vector<std::string> fields = base::Fields(output);
  // Stopping at i + 1 < size keeps fields[i + 1] in range and copes with no fields at all. A key
  // that is the last word finds nothing: "link/ether" alone gives one field, so the loop never
  // runs.
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    if (fields[i] == key) return fields[i + 1];
  }
  return {};
}

bool hasField(std::string_view output, std::string_view word) {
  std::vector<std::string> fields = base::Fields(output);
  return std::find(fields.begin(), fields.end(), word) != fields.end();
}

// "platform: <what>: <error>: <output>", wrapping the error.
base::Error ipFailure(std::string_view what, const base::Error& error, std::string_view output) {
  // Wrapping, and not just formatting, lets callers still test the cause with Is(), for instance
  // for kErrUnsupported.
  return base::Error::Wrapping(fmt::format("platform: {}: {}: {}", what, error.message(), output),
                               {error});
}

}  // namespace

namespace internal {

std::string linkMACFrom(std::string_view output) { return wordAfter(output, "link/ether"); }

bool routeAbsent(std::string_view output) {
  // The phrases below are in lower case, so the output has to be folded before the search.
  std::string text = lower(output);
  return text.find("no such process") != std::string::npos ||
         text.find("no such file or directory") != std::string::npos;
}

}  // namespace internal

Routes::Ran Routes::ip(const base::Context& ctx, const std::vector<std::string>& args) const {
  // The empty output matters to ClearVIPRoute: routeAbsent("") is false, so a missing tool is
  // reported and not taken for a route already gone.
  if (runner_ == nullptr) return {base::Fail(kErrUnsupported), ""};
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::RunResult result = runner_->Run(ctx, std::move(argv));
  return {std::move(result.status), std::string(base::TrimSpace(result.output))};
}

base::Status Routes::SetNodeRoute(const base::Context& ctx, const NodeRoute& r) const {
  if (r.guest_ip.empty() || r.dev.empty() || r.src.empty() || r.lladdr.empty()) {
    return base::Fail(
        base::Errorf("platform: node route spec incomplete ({{GuestIP:{} Dev:{} "
                     "Src:{} LLAddr:{}}})",
                     r.guest_ip, r.dev, r.src, r.lladdr));
  }
  // Order counts: the neighbour entry goes in first, and a failure there returns before the route
  // is touched. Both use `replace`, so repeating the call over existing entries works.
  const std::vector<std::string> steps[] = {
      {"neigh", "replace", r.guest_ip, "lladdr", r.lladdr, "dev", r.dev, "nud", "permanent"},
      {"route", "replace", r.guest_ip + "/32", "dev", r.dev, "src", r.src},
  };
  for (const std::vector<std::string>& args : steps) {
    Ran ran = ip(ctx, args);
    if (!ran.status) {
      return base::Fail(ipFailure("ip " + base::Join(args, " "), ran.status.error(), ran.output));
    }
  }
  return {};
}

base::Status Routes::SetVIPRoute(const base::Context& ctx, const VIPRoute& r) const {
  if (r.addr.empty() || r.via.empty() || r.dev.empty() || r.src.empty()) {
    return base::Fail(
        base::Errorf("platform: VIP route spec incomplete ({{Addr:{} Via:{} Dev:{} "
                     "Src:{}}})",
                     r.addr, r.via, r.dev, r.src));
  }
  Ran ran = ip(ctx, {"route", "replace", r.addr + "/32", "via", r.via, "dev", r.dev, "src", r.src});
  if (!ran.status)
    return base::Fail(ipFailure("ip route replace " + r.addr, ran.status.error(), ran.output));
  return {};
}

base::Status Routes::ClearVIPRoute(const base::Context& ctx, std::string_view addr,
                                   std::string_view dev) const {
  Ran ran = ip(ctx, {"route", "del", std::string(addr) + "/32", "dev", std::string(dev)});
  // The status alone cannot tell a missing route from other failures, so the output decides: "No
  // such process" is success, "Cannot find device" is an error.
  if (ran.status || internal::routeAbsent(ran.output)) return {};
  return base::Fail(
      ipFailure(fmt::format("ip route del {}", addr), ran.status.error(), ran.output));
}

base::Result<std::string> Routes::LinkMAC(const base::Context& ctx, std::string_view dev) const {
  Ran ran = ip(ctx, {"link", "show", std::string(dev)});
  if (!ran.status) {
    return base::Fail(
        ipFailure(fmt::format("ip link show {}", dev), ran.status.error(), ran.output));
  }
  std::string mac = internal::linkMACFrom(ran.output);
  // A run can succeed without an Ethernet address, as with "link/none". Quoting the output keeps
  // its line breaks escaped in the message.
  if (mac.empty()) {
    return base::Fail(
        base::Errorf("platform: no link address on {} ({})", dev, base::Quote(ran.output)));
  }
  return mac;
}

bool Routes::NodeRoutePresent(const base::Context& ctx, const NodeRoute& r) const {
  // Must come before the check for empty fields: without a runner even an empty route counts as
  // present.
  if (runner_ == nullptr) return true;
  if (r.guest_ip.empty() || r.dev.empty()) return false;
  Ran route = ip(ctx, {"-4", "route", "show", r.guest_ip + "/32", "dev", r.dev});
  if (!route.status || route.output.empty() || wordAfter(route.output, "src") != r.src) {
    return false;
  }
  // Addresses are compared without regard to case, so 6B:86:CC equals 6b:86:cc. PERMANENT must
  // appear as a whole word; a learned entry marked REACHABLE does not count.
  Ran neigh = ip(ctx, {"-4", "neigh", "show", r.guest_ip, "dev", r.dev});
  return neigh.status && lower(wordAfter(neigh.output, "lladdr")) == lower(r.lladdr) &&
         hasField(neigh.output, "PERMANENT");
}

bool Routes::VIPRoutePresent(const base::Context& ctx, std::string_view addr, std::string_view dev,
                             std::string_view gateway) const {
  if (runner_ == nullptr) return true;
  if (addr.empty() || dev.empty()) return false;
  Ran route = ip(ctx, {"-4", "route", "show", std::string(addr) + "/32", "dev", std::string(dev)});
  if (!route.status || route.output.empty()) return false;
  // An empty gateway accepts a route through any gateway, or one with none.
  return gateway.empty() || wordAfter(route.output, "via") == gateway;
}

}  // namespace pelmor::platform
