// Installing the files an app reads: each written beside its place as "<path>.new" with its final
// mode (and owner), then moved over the old one, so that the app sees the old file or the whole
// new one, never a half-written or wider-open one.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

#include "agent/apps/executor.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::apps {

// Where a file goes and how the app may read it.
struct FileInstall {
  std::string path;
  mode_t mode = 0600;
  // "uid:gid" for a file the app reads as its own user after dropping root; empty keeps root's.
  std::string owner = {};
  std::string_view content = {};
};

// The adapter's words for its errors: `area` opens each ("mosquitto"); `move_word` names a
// failed move. Failures: "<area>: write <path>.new: %w", "<area>: chown <path>: %w: <output>",
// "<area>: <move_word> <path>: %w: <output>".
struct InstallTexts {
  std::string_view area;
  std::string_view move_word = "install";
};

// Writes every file's ".new" first, hands those of one owner over in a single chown, then moves
// each into place in order; the first failure ends it (a chown failure names the first file).
// One command per file is the whole cost of a preparation, so they are as few as can be.
base::Status InstallFiles(const base::Context& ctx, Executor& executor, const InstallTexts& texts,
                          std::span<const FileInstall> files);

// "<area>: <what>: %w: <trimmed output>", the output part left out when blank.
base::Error CommandError(std::string_view area, std::string_view what,
                         const base::RunResult& result);

}  // namespace pelmor::apps
