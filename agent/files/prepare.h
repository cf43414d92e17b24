// The Files app's preparation before every converge: its configuration with the signing secret
// it shares with the household's reverse proxy (which signs an assertion for every request it
// lets through), its icon and its style sheet, in a folder only root may enter; and the files
// view's folder it serves.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "agent/apps/apps.h"
#include "agent/apps/executor.h"
#include "base/context.h"
#include "base/embedded_file.h"
#include "base/error.h"
#include "shared/manifest/manifest.h"

namespace pelmor::files {

inline constexpr char kSecretPlaceholder[] = "@SECRET@";

// run + "/files": mounted read-only at /pelmor in the app's container.
std::string AppDir(const apps::AdapterFolders& folders = {});

// Nothing for any app but "files"; the first failing step ends it, and what earlier steps
// installed stays.
base::Status Prepare(const base::Context& ctx, apps::Executor& executor,
                     const manifest::Manifest& m, const apps::AdapterFolders& folders = {});

namespace internal {

// The files built into the program: config.yaml (the template), favicon.png, pelmor.css.
std::span<const base::EmbeddedFile> embeddedTexts();
std::string_view embedded(std::string_view name);

// `source` with its one placeholder replaced by `secret`.
base::Result<std::string> renderConf(std::string_view source, std::string_view secret);

}  // namespace internal
}  // namespace pelmor::files
