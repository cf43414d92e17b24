// Removal of the images that only a replaced app version used. A courtesy after the real work:
// it only logs, and removes nothing whenever it cannot tell what is still in use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/apps/app_ops.h"
#include "base/context.h"
#include "base/log.h"

namespace pelmor::host {

// The image references of a manifest's rendering, sorted, a shared one listed as often as it is
// used; none when the text is empty or does not parse or render.
std::optional<std::vector<std::string>> imageRefs(std::string_view raw);

// Removes the images of `was` (the version left behind) that no app on the volume renders.
void dropSuperseded(const base::Context& ctx, imageRemover* g, std::string_view was,
                    const base::Logf& logf);

}  // namespace pelmor::host
