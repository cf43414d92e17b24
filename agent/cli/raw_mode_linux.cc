#include <unistd.h>

#include "agent/cli/raw_mode.h"
#include "base/strings.h"

namespace pelmor::cli {
namespace {

// stty answers at once on any terminal; this only keeps a wedged one from holding the shell.
constexpr base::Duration kSttyBound = std::chrono::seconds(10);

}  // namespace

base::Result<std::string> stty(const base::Context& ctx, base::CommandRunner& runner, int input_fd,
                               const std::vector<std::string>& words) {
  std::vector<std::string> argv = {"stty"};
  argv.insert(argv.end(), words.begin(), words.end());
  base::RunOptions options;
  options.output = base::OutputMode::kSeparate;
  options.stdin_fd = input_fd;
  base::RunResult result = runner.Run(ctx, argv, std::move(options));
  if (!result.ok()) {
    return base::Fail(base::Wrapf(result.status.error(), "stty [{}]", base::Join(words, " ")));
  }
  std::string_view out = result.output;
  while (out.ends_with('\n') || out.ends_with('\r')) out.remove_suffix(1);
  return std::string(out);
}

std::pair<Restore, base::Status> rawMode(const base::Context& ctx, base::CommandRunner& runner,
                                         int input_fd) {
  Restore nothing = [] {};
  if (::isatty(input_fd) != 1) return {nothing, {}};
  base::Result<std::string> saved = stty(ctx, runner, input_fd, {"-g"});
  if (!saved) return {nothing, base::Fail(saved.error())};
  // The switch itself is not cut short by the caller's end: stty may have changed the terminal
  // before it is killed, and a shell that then believed the switch failed would leave the
  // terminal raw with nothing to put it back. It is bounded on its own instead.
  auto [bounded, cancel] = base::WithTimeout(base::Context::Background(), kSttyBound);
  base::Result<std::string> raw = stty(bounded, runner, input_fd, {"raw", "-echo"});
  cancel();
  if (!raw) {
    // A failed or timed-out switch may still have changed some settings: put them back.
    (void)stty(base::Context::Background(), runner, input_fd, {*saved});
    return {nothing, base::Fail(raw.error())};
  }
  return {[&runner, input_fd, settings = *saved] {
            (void)stty(base::Context::Background(), runner, input_fd, {settings});
          },
          {}};
}

}  // namespace pelmor::cli
