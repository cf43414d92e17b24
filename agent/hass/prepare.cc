/*
 * Fills Home Assistant's preparation folder through an Executor, which runs the commands and does
 * the file work. Prepare first fills the placeholders in memory, then narrows the folder, settles
 * the token, writes the scripts, the integration and the wrapper, and last copies the image's own
 * run script out of a scratch container. The order matters: the folder must be private before the
 * token goes in, and a step that fails ends the run with its error. The run script is staged under
 * a second name and renamed at the end, so a failed extraction leaves the previous one in place.
 */
#include "agent/hass/prepare.h"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/hass/texts.h"
#include "base/crypto/hex.h"
#include "base/crypto/random.h"
#include "base/json.h"
#include "base/strings.h"
#include "shared/routes/hostname.h"

namespace pelmor::hass {
namespace internal {
namespace {

// Equals the hex length of a new token, 2 * kTokenBytes = 128. If kTokenBytes shrank alone, each
// new token would count as too short and be replaced at the next start.
constexpr std::size_t kMinKeptToken = 128;
// The dashboard's address on the appliance's .local name.
std::string dashboardURL() { return fmt::format("http://{}/", routes::kApplianceLocalName); }
constexpr std::array<std::string_view, 2> kServiceRoots = {"/etc/services.d",
                                                           "/etc/s6-overlay/s6-rc.d"};

std::string prepPath(std::string_view relative) {
  return std::string(kPrepDir) + "/" + std::string(relative);
}

std::string trimmedOutput(const base::RunResult& result) {
  return std::string(base::TrimSpace(result.output));
}

// The command's failure as "<error>: <trimmed output>", as the preparation's messages end.
std::string failureText(const base::RunResult& result) {
  // Call this for a failed run: the error is read without checking that there is one.
  return result.status.error().message() + ": " + trimmedOutput(result);
}

// The mode travels with the data in one call, so the token is not written first and narrowed
// afterwards. The error names the full path.
base::Status install(Executor& executor, std::string_view relative, std::string_view data,
                     mode_t mode) {
  const std::string path = prepPath(relative);
  base::Status written = executor.ReplaceFile(path, data, mode);
  if (!written) return base::Fail(base::Wrapf(written.error(), "hass: write {}", path));
  return {};
}

// The defaults are the whole content: a default-built value is encoded as it stands, with the keys
// in the order listed below and an empty codeowners list written as [].
struct StubManifest {
  std::string domain = "pelmor";
  std::string name = "Pelmor";
  std::string version = "1.0.0";
  std::string documentation = dashboardURL();
  std::vector<std::string> codeowners;
  std::vector<std::string> dependencies = {"auth", "http"};
  std::string iot_class = "local_push";
};
PELMOR_JSON_FIELDS(StubManifest, (domain, "domain"), (name, "name"), (version, "version"),
                   (documentation, "documentation"), (codeowners, "codeowners"),
                   (dependencies, "dependencies"), (iot_class, "iot_class"));

}  // namespace

// Keeps a token that is already long enough, so a restart does not change it. A file that cannot
// be read counts as no token and gets a new one.
base::Status ensureToken(Executor& executor) {
  base::Result<std::string> existing = executor.ReadFile(prepPath("token"));
  // Whitespace is trimmed before counting: 127 characters and two newlines make 129 bytes but
  // still fall short. The content is not checked for being hex.
  if (existing && base::TrimSpace(*existing).size() >= kMinKeptToken) return {};
  base::Result<std::string> random = crypto::RandomBytes(kTokenBytes);
  if (!random) return base::Fail(base::Wrapf(random.error(), "hass: generate token"));
  // 64 random bytes become 128 hex digits, and the newline makes the file 129 bytes.
  return install(executor, "token", crypto::HexEncode(*random) + "\n", 0600);
}

// The text is taken by value and edited in place; the table order decides which placeholder an
// error names first.
base::Result<std::string> fillImplementation(std::string text, int64_t mqtt_port) {
  const std::array<std::pair<std::string_view, std::string>, 5> placeholders = {{
      {"@MQTT_PORT@", std::to_string(mqtt_port)},
      {"@ALERTS_PATH@", "/pelmor-alerts/alerts.json"},
      {"@APPS_PATH@", "/pelmor-alerts/apps.json"},
      {"@DASHBOARD_URL@", dashboardURL()},
      {"@EXTERNAL_URL_PATH@", "/pelmor/external-url"},
  }};
  for (const auto& [placeholder, value] : placeholders) {
    std::size_t at = text.find(placeholder);
    if (at == std::string::npos) {
      return base::Fail(base::Errorf("hass: the integration no longer carries {}", placeholder));
    }
    text.replace(at, placeholder.size(), value);
    // The search starts again from the beginning after the replacement, so a second copy is found
    // wherever it stands.
    if (text.find(placeholder) != std::string::npos) {
      return base::Fail(
          base::Errorf("hass: the integration carries {} more than once", placeholder));
    }
  }
  return text;
}

base::Status writeIntegration(const base::Context& ctx, Executor& executor,
                              const std::string& implementation) {
  // With -p an existing folder is no error, so a repeated start passes. The alerts folder lies
  // outside the preparation folder, so narrowing that one does not cover it.
  for (const std::string& dir :
       {prepPath("stub"), prepPath("stub/translations"), prepPath("stub/brand"),
        prepPath("integration"), std::string("/run/pelmor/alerts")}) {
    base::RunResult made = executor.Run(ctx, "mkdir", {"-p", dir});
    if (!made.ok()) {
      return base::Fail(base::Error::Wrapping(fmt::format("hass: {}: {}", dir, failureText(made)),
                                              {made.status.error()}));
    }
  }
  base::Result<std::string> manifest = base::EncodeJsonIndent(StubManifest{});
  if (!manifest) return base::Fail(manifest.error());
  const std::vector<std::pair<std::string_view, std::string>> files = {
      {"stub/__init__.py", std::string(embeddedText("stub-init.py"))},
      {"stub/manifest.json", *manifest + "\n"},
      {"stub/update.py", std::string(embeddedText("stub-update.py"))},
      {"stub/translations/en.json", std::string(embeddedText("stub-en.json"))},
      {"stub/brand/icon.png", std::string(embeddedText("stub-icon.png"))},
      {"stub/brand/icon@2x.png", std::string(embeddedText("stub-icon@2x.png"))},
      {"integration/pelmor_ha.py", implementation},
  };
  for (const auto& [path, data] : files) {
    if (base::Status s = install(executor, path, data, 0644); !s) return s;
  }
  return {};
}

// Adds a hint to an extraction error, so its own failures are skipped rather than reported. The
// scratch container must still exist when this runs.
std::string describeLayout(const base::Context& ctx, Executor& executor) {
  const std::string scratch = prepPath("layout");
  std::vector<std::string> descriptions;
  for (std::string_view root : kServiceRoots) {
    // podman cp puts the source inside a destination folder that already exists. A leftover
    // scratch folder would therefore make the listing show the copied folder's name instead of its
    // entries.
    executor.Run(ctx, "rm", {"-rf", scratch});
    base::RunResult copied = executor.Run(
        ctx, "podman", {"cp", std::string(kExtractContainer) + ":" + std::string(root), scratch});
    if (!copied.ok()) continue;
    base::Result<std::vector<std::string>> names = executor.ListDir(scratch);
    if (!names) continue;
    descriptions.push_back(fmt::format("{}: {}", root, fmt::join(*names, " ")));
    executor.Run(ctx, "rm", {"-rf", scratch});
  }
  if (descriptions.empty()) return " (the image carries no service directory this build knows of)";
  return fmt::format(" (the image's service layout is {})", fmt::join(descriptions, "; "));
}

base::Status extractOriginal(const base::Context& ctx, Executor& executor,
                             const std::string& image) {
  if (image.empty()) return base::Fail(base::Error("hass: the manifest names no primary image"));
  const std::vector<std::string> remove = {"rm", "-f", kExtractContainer};
  // A container left by an interrupted run would make create fail on the name. The result is
  // ignored because usually there is none to remove.
  executor.Run(ctx, "podman", remove);
  // The container is created but not started; podman cp can read its files all the same.
  base::RunResult created =
      executor.Run(ctx, "podman", {"create", "--name", kExtractContainer, image});
  if (!created.ok()) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("hass: stage {} for extraction: {}", image, failureText(created)),
        {created.status.error()}));
  }
  const std::string staged = prepPath("run.original.new");
  // The steps that need the container sit in one lambda, so each of their exits leads to the
  // single removal below, and describeLayout can still copy from the container.
  base::Status result = [&]() -> base::Status {
    base::RunResult copied = executor.Run(
        ctx, "podman", {"cp", std::string(kExtractContainer) + ":" + kImageRunScript, staged});
    if (!copied.ok()) {
      return base::Fail(
          base::Error::Wrapping(fmt::format("hass: extract {}: {}{}", kImageRunScript,
                                            failureText(copied), describeLayout(ctx, executor)),
                                {copied.status.error()}));
    }
    // A successful copy does not prove a regular file: the path may be a folder in another image,
    // and reading it shows that.
    base::Result<std::string> script = executor.ReadFile(staged);
    if (!script) {
      return base::Fail(base::Error::Wrapping(
          fmt::format("hass: extracted {} is not a readable file: {}{}", kImageRunScript,
                      script.error().message(), describeLayout(ctx, executor)),
          {script.error()}));
    }
    if (script->empty()) {
      return base::Fail(base::Errorf("hass: extracted {} is empty{}", kImageRunScript,
                                     describeLayout(ctx, executor)));
    }
    return {};
  }();
  executor.Run(ctx, "podman", remove);
  if (!result) return result;
  // Done on the staged file, so run.original does not appear under its final name without its
  // execute bits.
  base::RunResult narrowed = executor.Run(ctx, "chmod", {"0755", staged});
  if (!narrowed.ok()) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("hass: {} permissions: {}", staged, failureText(narrowed)),
        {narrowed.status.error()}));
  }
  const std::string original = prepPath("run.original");
  // Both names are in the same folder, so this is a rename that replaces the old script in one
  // step.
  base::RunResult moved = executor.Run(ctx, "mv", {"-f", staged, original});
  if (!moved.ok()) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("hass: install {}: {}", original, failureText(moved)), {moved.status.error()}));
  }
  return {};
}

}  // namespace internal

base::Status NarrowPrepDir(const base::Context& ctx, Executor& executor) {
  base::RunResult made = executor.Run(ctx, "mkdir", {"-p", kPrepDir});
  if (!made.ok()) return base::Fail(base::Wrapf(made.status.error(), "hass: {}", kPrepDir));
  // mkdir -p leaves the mode of an existing folder alone, so the mode is set on each call.
  base::RunResult narrowed = executor.Run(ctx, "chmod", {"700", kPrepDir});
  if (!narrowed.ok()) {
    return base::Fail(base::Wrapf(narrowed.status.error(), "hass: {} permissions", kPrepDir));
  }
  return {};
}

base::Status Prepare(const base::Context& ctx, Executor& executor, int64_t mqtt_port,
                     const manifest::Manifest& m) {
  // Another app is a success without a single command or write.
  if (m.name != "home-assistant") return {};
  // A build whose implementation lost a placeholder fails before it touches any file.
  base::Result<std::string> implementation =
      internal::fillImplementation(std::string(internal::embeddedText("pelmor_ha.py")), mqtt_port);
  if (!implementation) return base::Fail(implementation.error());
  if (base::Status s = NarrowPrepDir(ctx, executor); !s) return s;
  if (base::Status s = internal::ensureToken(executor); !s) return s;
  // These can be world-readable because the folder around them is open to its owner alone.
  for (std::string_view script : {"ensure-token.py", "notify.py", "plant.py"}) {
    if (base::Status s = internal::install(executor, script, internal::embeddedText(script), 0644);
        !s) {
      return s;
    }
  }
  if (base::Status s = internal::writeIntegration(ctx, executor, *implementation); !s) return s;
  if (base::Status s = internal::install(executor, "run", internal::embeddedText("run"), 0755);
      !s) {
    return s;
  }
  return internal::extractOriginal(ctx, executor, m.Primary().image);
}

}  // namespace pelmor::hass
