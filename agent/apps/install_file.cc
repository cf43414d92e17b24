#include "agent/apps/install_file.h"

#include <fmt/format.h>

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

base::Status InstallFile(const base::Context& ctx, Executor& executor, const InstallTexts& texts,
                         const FileInstall& file, std::string_view content) {
  const std::string staged = file.path + ".new";
  if (base::Status written = executor.ReplaceFile(staged, content, file.mode); !written) {
    return base::Fail(base::Wrapf(written.error(), "{}: write {}", texts.area, staged));
  }
  if (!file.owner.empty()) {
    base::RunResult owned = executor.Run(ctx, "chown", {file.owner, staged});
    if (!owned.ok()) return base::Fail(CommandError(texts.area, "chown " + file.path, owned));
  }
  base::RunResult moved = executor.Run(ctx, "mv", {"-f", staged, file.path});
  if (!moved.ok())
    return base::Fail(
        CommandError(texts.area, fmt::format("{} {}", texts.move_word, file.path), moved));
  return {};
}

}  // namespace pelmor::apps
