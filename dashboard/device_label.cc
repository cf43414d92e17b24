#include "dashboard/device_label.h"

#include <utility>

namespace pelmor::dashboard {
namespace {

using Marks = std::pair<std::string_view, std::string_view>;

// The order matters: Edge and Opera agents also name Chrome and Safari, Chrome's names Safari.
constexpr Marks kBrowsers[] = {
    {"Firefox", "Firefox"}, {"Edg", "Edge"},
    {"OPR", "Opera"},       {"SamsungBrowser", "Samsung Internet"},
    {"Chrome", "Chrome"},   {"Safari", "Safari"},
    {"curl", "curl"},
};
// Android agents also name Linux, iPhone ones Mac OS.
constexpr Marks kSystems[] = {
    {"Windows", "Windows"}, {"Android", "Android"}, {"iPhone", "iPhone"}, {"iPad", "iPad"},
    {"Mac OS", "Mac"},      {"CrOS", "ChromeOS"},   {"Linux", "Linux"},
};

template <size_t N>
std::string_view FirstOf(std::string_view agent, const Marks (&marks)[N]) {
  for (const auto& [mark, word] : marks) {
    if (agent.find(mark) != std::string_view::npos) return word;
  }
  return {};
}

}  // namespace

std::string DeviceLabel(std::string_view agent) {
  const std::string_view browser = FirstOf(agent, kBrowsers);
  const std::string_view system = FirstOf(agent, kSystems);
  if (!browser.empty() && !system.empty()) {
    return std::string(browser) + " on " + std::string(system);
  }
  if (!browser.empty()) return std::string(browser);
  if (!system.empty()) return std::string(system);
  if (!agent.empty()) return std::string(agent);
  return "Unknown device";
}

}  // namespace pelmor::dashboard
