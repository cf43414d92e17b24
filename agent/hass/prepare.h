// Home Assistant's preparation before every start of its container: a private folder on the
// guest's tmpfs with the system's control token, the one-shot scripts the s6 wrapper runs, the
// planted integration, the wrapper itself and the image's own run script it hands over to.
#pragma once

#include <cstdint>
#include <string>

#include "agent/hass/executor.h"
#include "base/context.h"
#include "base/error.h"
#include "shared/manifest/manifest.h"

namespace pelmor::hass {

inline constexpr char kPrepDir[] = "/run/pelmor/home-assistant";

// Makes the preparation folder and narrows it to its owner, before anything secret is put in it.
base::Status NarrowPrepDir(const base::Context& ctx, Executor& executor);

// Fills the preparation folder for `m` (nothing for any app but "home-assistant"); the first
// failing step ends it, and what earlier steps wrote stays.
base::Status Prepare(const base::Context& ctx, Executor& executor, int64_t mqtt_port,
                     const manifest::Manifest& m);

namespace internal {

inline constexpr int kTokenBytes = 64;
inline constexpr char kExtractContainer[] = "pelmor-hass-extract";
inline constexpr char kImageRunScript[] = "/etc/services.d/home-assistant/run";

base::Status ensureToken(Executor& executor);
// The implementation's text with its placeholders filled; fails naming a placeholder that is
// missing or that stands more than once.
base::Result<std::string> fillImplementation(std::string text, int64_t mqtt_port);
// The stub and the filled implementation, with their folders.
base::Status writeIntegration(const base::Context& ctx, Executor& executor,
                              const std::string& implementation);
base::Status extractOriginal(const base::Context& ctx, Executor& executor,
                             const std::string& image);
std::string describeLayout(const base::Context& ctx, Executor& executor);

}  // namespace internal
}  // namespace pelmor::hass
