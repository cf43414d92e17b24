/*
 * Reads a zone name from a symlink's target and hands a zone to the guest, logging one line per
 * outcome. localTimezone turns each failure it detects into an empty string, and pushTimezone
 * takes an empty zone as a reason to log and leave the guest alone.
 */
#include "agent/host/core/timezone.h"

#include <filesystem>

namespace pelmor::host {

namespace {

// A zone name as the tz database spells them: "UTC", "Europe/Berlin", "America/Argentina/Salta".
bool IsZoneName(std::string_view zone) {
  if (zone.empty() || zone.front() == '/' || zone.back() == '/') return false;
  for (char c : zone) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '_' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return zone.find("//") == std::string_view::npos && zone.find("..") == std::string_view::npos;
}

}  // namespace

namespace internal {

std::string localTimezone(const std::string& localtime) {
  std::error_code ec;
  // Only the link's own text is read, so a relative target works and the file it points to need
  // not exist.
  const std::string target = std::filesystem::read_symlink(localtime, ec).string();
  if (ec || target.empty()) return {};
  std::string_view link(target);
  constexpr std::string_view kZoneinfo = "zoneinfo/";
  size_t at = link.rfind(kZoneinfo);
  if (at == std::string_view::npos) return {};
  std::string_view zone = link.substr(at + kZoneinfo.size());
  // posix/ and right/ are variants of the same zones under another rule set.
  for (std::string_view variant : {"posix/", "right/"}) {
    // "posix/Asia/Tokyo" becomes "Asia/Tokyo" here.
    if (zone.starts_with(variant)) zone.remove_prefix(variant.size());
  }
  // A link target can hold nearly any byte, so a name such as "Europe/Berlin\nx" must become ""
  // before it can reach the guest or the log.
  return IsZoneName(zone) ? std::string(zone) : std::string();
}

void pushTimezone(const base::Context& ctx, TimezoneGuest& guest, std::string_view zone,
                  const base::Logf& log) {
  if (zone.empty()) {
    log("timezone: this host names no timezone; the guest stays on UTC");
    return;
  }
  if (!guest.SupportsTimezone()) {
    log("timezone: this guest cannot be told its timezone ({}); it stays on UTC", zone);
    return;
  }
  if (base::Status sent = guest.SetTimezone(ctx, zone); !sent) {
    log("timezone: {}; the guest stays on UTC", sent.error());
    return;
  }
  log("timezone: the guest runs on {}", zone);
}

}  // namespace internal

}  // namespace pelmor::host
