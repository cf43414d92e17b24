/*
 * Runs a script in a container over a read-only mount of one database folder and turns the last
 * line of its output into a verdict or an error. Check builds the command and reads the reply,
 * with Answer as the decoded form in between. Damage is a successful result, while a failed
 * container, an unparsable reply or a missing verdict is an error, so a caller can tell a bad
 * database from a check that did not happen.
 */
#include "agent/hass/recorder_check.h"

#include <chrono>
#include <optional>

#include "agent/hass/texts.h"
#include "base/json.h"
#include "base/strings.h"

namespace pelmor::hass {
namespace {

constexpr auto kCheckTimeout = std::chrono::minutes(30);

struct Answer {
  std::string check;
  std::string detail;
  std::optional<int64_t> schema;
  std::string schema_error;
  std::string error;
};
PELMOR_JSON_FIELDS(Answer, (check, "check"), (detail, "detail"), (schema, "schema"),
                   (schema_error, "schema_error"), (error, "error"));

}  // namespace

namespace internal {

std::string lastLine(std::string_view output) {
  // Trimming comes before the search: with a trailing newline left in place, rfind would find that
  // one and the result would be empty.
  std::string_view trimmed = base::TrimSpace(output);
  if (trimmed.empty()) return "";
  size_t newline = trimmed.rfind('\n');
  if (newline != std::string_view::npos) trimmed.remove_prefix(newline + 1);
  return std::string(base::TrimSpace(trimmed));
}

}  // namespace internal

base::Result<Checked> Check(const base::Context& parent, Executor& executor, const base::Logf& log,
                            const std::string& image, const std::string& dir, bool full) {
  auto [ctx, cancel] = base::WithTimeout(parent, kCheckTimeout);
  base::RunResult ran =
      executor.Run(ctx, "podman",
                   {"run", "--rm", "--pull=never", "--network=none", "--entrypoint", "python3",
                    "-v", dir + ":/db:ro", image, "-c",
                    std::string(internal::embeddedText("dbcheck.py")), full ? "full" : "schema"});
  cancel();
  const std::string last = internal::lastLine(ran.output);
  if (!ran.ok()) {
    return base::Fail(
        base::Error::Wrapping(ran.status.error().message() + ": " + last, {ran.status.error()}));
  }
  base::Result<Answer> answer = base::DecodeJson<Answer>(last);
  if (!answer) return base::Fail(base::Wrapf(answer.error(), "the check's answer does not parse"));
  if (!answer->error.empty()) return base::Fail(base::Error(answer->error));
  // Tested before `full` is looked at, so a schema-only run can report damage too.
  if (answer->check == "corrupt") {
    log("hass-db: {} is damaged: {}", dir, answer->detail);
    return Checked{"corrupt", -1};
  }
  // A schema-only reply needs no "check" value, so "clean" then means just that no damage was
  // reported. A full run must say "ok" to get here.
  if (!full || answer->check == "ok") {
    if (!answer->schema) {
      log("hass-db: {} has no readable schema version: {}", dir, answer->schema_error);
      return Checked{"clean", -1};
    }
    return Checked{"clean", *answer->schema};
  }
  return base::Fail(base::Error("the check gave no verdict"));
}

}  // namespace pelmor::hass
