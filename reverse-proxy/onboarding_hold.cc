/*
 * Answers a request with a 403 or lets it pass with nullopt, by normalising its path, matching
 * that against the onboarding paths and then looking for the owner record on disk.
 */
#include "reverse-proxy/onboarding_hold.h"

#include <unistd.h>

#include <cctype>
#include <vector>

#include "base/strings.h"

namespace pelmor::reverseproxy {
namespace {

constexpr std::string_view kHassApp = "home-assistant";

// The path's segments with "." and ".." resolved and empty ones dropped, in lower case.
std::string cleaned(std::string_view path) {
  std::vector<std::string> kept;
  for (const std::string& segment : base::Split(path, "/")) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // With nothing left to pop, ".." stays at the root: "/../API//x/../Onboarding" becomes
      // "/api/onboarding".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    std::string lower = segment;
    // std::tolower is undefined for negative values, which a plain char above 0x7F can be.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    kept.push_back(std::move(lower));
  }
  std::string out;
  for (const std::string& segment : kept) out += "/" + segment;
  return out.empty() ? "/" : out;
}

}  // namespace

bool isOnboardingPath(std::string_view path) {
  const std::string clean = cleaned(path);
  return clean == "/onboarding.html" || clean.starts_with("/api/onboarding");
}

std::optional<http::Response> holdOnboarding(const http::Request& request, const Route& route,
                                             const std::string& owner_record) {
  if (route.name != kHassApp || !isOnboardingPath(request.path)) return std::nullopt;
  // Looked up on each matching request, so the hold ends once the file exists; any access failure
  // keeps it.
  if (::access(owner_record.c_str(), F_OK) == 0) return std::nullopt;
  return http::Error(
      "Home Assistant is being set up by the Pelmor dashboard; open it from the dashboard", 403);
}

}  // namespace pelmor::reverseproxy
