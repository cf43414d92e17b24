// What the build embeds: htmx, the style sheet Tailwind built over Basecoat from css/input.css
// and the templates, the three images, and the template files themselves.
#pragma once

#include <span>
#include <string_view>

#include "dashboard/page_set.h"

namespace pelmor::dashboard {

inline constexpr std::string_view kHtmxPath = "/htmx-2.0.11.min.js";

std::string_view AppCSS();
std::string_view HtmxJS();

// "favicon.png", "lockup.png" or "lockup-dark.png"; empty for another name.
std::string_view Image(std::string_view name);

std::span<const TemplateFile> TemplateFiles();

}  // namespace pelmor::dashboard
