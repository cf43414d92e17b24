/*
 * Builds the value the mDNS publisher compares and publishes, and reads the env files that supply
 * its address. mdnsVIP picks the address through envValue, mdnsWorldFor joins it with the flock
 * name and the apps' routes, and describe sums up the result in one line. The functions keep no
 * state, and the lists come out sorted, so two worlds can be compared with ==.
 */
#include "reverse-proxy/mdns_world.h"

#include <algorithm>
#include <tuple>

#include "base/read_file.h"
#include "base/strings.h"
#include "reverse-proxy/gate.h"
#include "shared/routes/hostname.h"

namespace pelmor::reverseproxy {

MdnsWorld mdnsWorldFor(std::string_view addr, std::string_view flock,
                       const std::vector<routes::App>& apps) {
  MdnsWorld world;
  if (addr.empty()) return world;
  world.addr = std::string(addr);
  // Only .local names are kept, matched by case, and a repeated name is dropped: "Media.LOCAL" and
  // "mqtt.example" both fall out here.
  auto add = [&world](const std::string& name) {
    if (name.empty() || !name.ends_with(".local")) return;
    if (std::find(world.names.begin(), world.names.end(), name) != world.names.end()) return;
    world.names.push_back(name);
  };
  if (!flock.empty()) {
    add(routes::FlockHostName(flock));
    add(kApplianceLocalName);
  }
  for (const routes::App& app : apps) {
    for (const std::string& host : app.hosts) add(host);
  }
  for (const routes::App& app : apps) {
    if (app.hosts.empty()) continue;
    for (const routes::Announcement& a : app.announce) {
      if (a.name.empty() || a.type.empty() || a.port < 1 || a.port > 65535) continue;
      // The range check above makes this narrowing lossless: 65536 would otherwise wrap to 0.
      world.svcs.push_back({a.name, a.type, app.hosts.front(), static_cast<std::uint16_t>(a.port)});
    }
  }
  std::sort(world.names.begin(), world.names.end());
  // Sorting makes the result independent of the apps' order; services equal in type and instance
  // keep their table order.
  std::stable_sort(world.svcs.begin(), world.svcs.end(),
                   [](const MdnsService& a, const MdnsService& b) {
                     return std::tie(a.typ, a.instance) < std::tie(b.typ, b.instance);
                   });
  return world;
}

std::string describe(const MdnsWorld& world) {
  if (world.empty()) return "nothing";
  return fmt::format("{} name(s) and {} service record(s) at {}", world.names.size(),
                     world.svcs.size(), world.addr);
}

std::string envValue(const std::string& path, std::string_view key) {
  auto text = base::ReadFile(path);
  if (!text) return {};
  std::string value;
  for (const std::string& line : base::Split(*text, "\n")) {
    std::string_view l = base::TrimSpace(line);
    const std::size_t eq = l.find('=');
    // The whole key must match, so "# VIP_ADDR" and "VIP_ADDRESS" are passed over.
    if (eq == std::string_view::npos || base::TrimSpace(l.substr(0, eq)) != key) continue;
    std::string_view v = base::TrimSpace(l.substr(eq + 1));
    while (!v.empty() && (v.front() == '\'' || v.front() == '"')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\'' || v.back() == '"')) v.remove_suffix(1);
    value = std::string(v);
  }
  return value;
}

std::string mdnsVIP(const std::string& live, const std::string& configured) {
  std::string v = envValue(live, "VIP_ADDR");
  if (v.empty()) v = envValue(configured, "VIP_ADDR");
  // Without a "/" find gives npos and substr keeps the whole value.
  return std::string(base::TrimSpace(std::string_view(v).substr(0, v.find('/'))));
}

}  // namespace pelmor::reverseproxy
