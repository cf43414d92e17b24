// Mealie's preparation before every converge: its settings as one file per setting in a folder
// only Mealie's user (911) may read, turning its own sign-in off and trusting the household's
// reverse proxy, which names the user and proves itself with the shared secret.
#pragma once

#include <string>

#include "agent/apps/apps.h"
#include "agent/apps/executor.h"
#include "base/context.h"
#include "base/error.h"
#include "shared/manifest/manifest.h"

namespace pelmor::mealie {

inline constexpr char kSecretSetting[] = "REVERSE_PROXY_AUTH_SECRET";

// run + "/mealie/settings": mounted at /run/secrets in Mealie's container.
std::string SettingsDir(const apps::AdapterFolders& folders = {});

// Nothing for any app but "mealie"; the first failing step ends it, and what earlier steps
// installed stays.
base::Status Prepare(const base::Context& ctx, apps::Executor& executor,
                     const manifest::Manifest& m, const apps::AdapterFolders& folders = {});

namespace internal {

// The secret Mealie and the proxy share: the stored one while it holds 64 characters once
// trimmed, else 64 fresh lower-case hexadecimal characters.
base::Result<std::string> secret(apps::Executor& executor, const apps::AdapterFolders& folders);

}  // namespace internal
}  // namespace pelmor::mealie
