/*
 * Puts a list of files in place in three passes: write every staged copy, chown those that have an
 * owner, then move each over its target. No target is touched before all copies are written and
 * handed over, so a failure in the first two passes leaves the old files in use, while a failed
 * move leaves the files before it new and the rest old.
 */
#include "agent/apps/install_file.h"

#include <fmt/format.h>

#include <map>

#include "base/strings.h"

namespace pelmor::apps {

base::Error CommandError(std::string_view area, std::string_view what,
                         const base::RunResult& result) {
  const std::string_view output = base::TrimSpace(result.output);
  if (output.empty()) return base::Wrapf(result.status.error(), "{}: {}", area, what);
  return base::Error::Wrapping(
      fmt::format("{}: {}: {}: {}", area, what, result.status.error().message(), output),
      {result.status.error()});
}

base::Status InstallFiles(const base::Context& ctx, Executor& executor, const InstallTexts& texts,
                          std::span<const FileInstall> files) {
  for (const FileInstall& file : files) {
    const std::string staged = file.path + ".new";
    if (base::Status written = executor.ReplaceFile(staged, file.content, file.mode); !written) {
      return base::Fail(base::Wrapf(written.error(), "{}: write {}", texts.area, staged));
    }
  }
  // Grouping by owner makes one chown do for all files of that owner; the groups run in the order
  // of the owner strings, not of the list.
  std::map<std::string, std::vector<const FileInstall*>> owners;
  for (const FileInstall& file : files) {
    if (!file.owner.empty()) owners[file.owner].push_back(&file);
  }
  for (const auto& [owner, owned] : owners) {
    std::vector<std::string> args = {owner};
    for (const FileInstall* file : owned) args.push_back(file->path + ".new");
    base::RunResult handed = executor.Run(ctx, "chown", args);
    if (!handed.ok()) {
      return base::Fail(CommandError(texts.area, "chown " + owned.front()->path, handed));
    }
  }
  // Moving comes after the chown, or the app could meet a file its own user cannot read yet.
  for (const FileInstall& file : files) {
    base::RunResult moved = executor.Run(ctx, "mv", {"-f", file.path + ".new", file.path});
    if (!moved.ok()) {
      return base::Fail(
          CommandError(texts.area, fmt::format("{} {}", texts.move_word, file.path), moved));
    }
  }
  return {};
}

}  // namespace pelmor::apps
