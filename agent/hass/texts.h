// The files the preparation plants, carried inside the agent (this folder's texts/).
#pragma once

#include <span>
#include <string_view>

#include "base/embedded_file.h"

namespace pelmor::hass::internal {

std::span<const base::EmbeddedFile> embeddedTexts();
// The text of texts/<name>; empty for a name the build does not carry.
std::string_view embeddedText(std::string_view name);

}  // namespace pelmor::hass::internal
