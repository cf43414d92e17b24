/*
 * Scans the embedded files for an exact name; the first match wins.
 */
#include "agent/hass/texts.h"

namespace pelmor::hass::internal {

std::string_view embeddedText(std::string_view name) {
  for (const base::EmbeddedFile& file : embeddedTexts()) {
    if (file.name == name) return file.data;
  }
  return {};
}

}  // namespace pelmor::hass::internal
