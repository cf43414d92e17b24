/*
 * Carries out the release commands from settings in the environment: fetching a release into a
 * folder, checking a folder's agent and updating this machine. All three load the keyring, and the
 * two that use the channel need its URL as well, so a missing setting ends the command before any
 * download or service change. For an update, the local services and configuration are bound into
 * hooks, through which the transaction stops, starts and tests the agent.
 */
#include "agent/host/service/release_commands.h"

#include <sys/stat.h>

#include <cstdlib>

#include "agent/host/service/warden.h"
#include "agent/install/fetcher.h"
#include "agent/install/update.h"
#include "agent/platform/smoke.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"

namespace pelmor::host {

namespace {

// An unset variable and an empty one give the same result, so callers check for both with a single
// empty() test.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

base::Result<std::string> channelURL() {
  std::string url = env("PELMOR_CHANNEL_URL");
  if (url.empty()) {
    return base::Fail(base::Error("PELMOR_CHANNEL_URL unset (the release channel root URL)"));
  }
  return url;
}

// A log that does not exist yet counts as 0 bytes, which makes logTail read it from its start.
int64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

namespace internal {

// The path is returned beside the parsed ring because runUpdate needs both: the ring for its
// fetcher and the path for the transaction.
base::Result<keyringFile> readKeyring() {
  std::string path = env("PELMOR_KEYRING");
  if (path.empty()) {
    return base::Fail(base::Error("PELMOR_KEYRING unset (the release keyring PEM path)"));
  }
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) return base::Fail(base::Wrapf(text.error(), "read keyring {}", path));
  base::Result<selfupdate::Keyring> ring = selfupdate::NewKeyring({*text});
  if (!ring) return base::Fail(ring.error());
  return keyringFile{std::move(*ring), path};
}

std::string logTail(const std::string& path, int64_t offset, int n) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) return "";
  std::string_view rest = *text;
  // With an offset of 100, a file of 150 bytes is cut to its last 50, while one of 40 bytes is
  // kept whole.
  if (static_cast<int64_t>(rest.size()) >= offset) rest.remove_prefix(static_cast<size_t>(offset));
  // Trimmed before the split, so that a final newline does not add an empty line that would use up
  // one of the `n`.
  std::vector<std::string> lines = base::Split(base::TrimSpace(rest), "\n");
  if (static_cast<int>(lines.size()) > n) lines.erase(lines.begin(), lines.end() - n);
  return std::string(base::TrimSpace(base::Join(lines, " | ")));
}

// The warden is stopped first and given no patience. Its failure is only logged, so the agent's
// stop is still attempted and alone decides the returned status.
base::Status updateStop(const base::Context& ctx, NodeServices& services, base::Duration patience,
                        const base::Logf& logf) {
  if (base::Status s = platform::StopService(ctx, *services.control, kWardenService,
                                             base::Duration::zero(), logf);
      !s) {
    logf("update: stopping the warden: {}", s.error());
  }
  return platform::StopService(ctx, *services.control, kAgentService, patience, logf);
}

base::Status updateStart(const base::Context& ctx, NodeServices& services, const base::Logf& logf) {
  // Measured before the start, so the tail quoted on failure holds what was logged during this
  // attempt and not older messages.
  int64_t before = sizeOf(services.agent_log);
  base::Status started = StartAgent(ctx, services, logf);
  if (started) return started;
  // Why the new agent did not come up, in its own words.
  std::string tail = logTail(services.agent_log, before, 5);
  if (tail.empty()) return started;
  // The text gains the log lines, while the original error stays attached as the cause for callers
  // that examine it.
  return base::Fail(
      base::Error::Wrapping(fmt::format("{}: {}", started.error(), tail), {started.error()}));
}

base::Status selfTest(const base::Context& ctx, const std::string& agent, const std::string& folder,
                      const std::string& keyring) {
  // The candidate gets 60 s within whatever time `ctx` has left, so one that hangs fails its test
  // instead of holding up the update.
  auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::seconds(60));
  base::RunOptions options;
  // The child receives the keyring through the same variable that readKeyring consults.
  options.env = {{"PELMOR_KEYRING", keyring}};
  base::RunResult result = base::Run(bounded, {agent, "--verify-agent", folder}, options);
  cancel();
  if (result.ok()) return {};
  std::string_view output = base::TrimSpace(result.output);
  // A child that printed nothing leaves only its exit status to report; otherwise its output is
  // added as the reason.
  if (output.empty()) return base::Fail(result.status.error());
  return base::Fail(base::Error::Wrapping(fmt::format("{}: {}", result.status.error(), output),
                                          {result.status.error()}));
}

}  // namespace internal

base::Status runFetchInstall(const base::Context& ctx, const std::string& destination,
                             const base::Logf& logf) {
  base::Result<std::string> url = channelURL();
  if (!url) return base::Fail(url.error());
  base::Result<internal::keyringFile> ring = internal::readKeyring();
  if (!ring) return base::Fail(ring.error());
  std::string release = env("PELMOR_RELEASE");
  if (release.empty()) release = "stable";
  return install::FetchRelease(ctx, *url, release, ring->keyring, destination, "", logf);
}

base::Status runVerifyAgent(const std::string& folder) {
  base::Result<internal::keyringFile> ring = internal::readKeyring();
  if (!ring) return base::Fail(ring.error());
  return install::VerifyAgent(ring->keyring, folder);
}

base::Result<std::string> runUpdate(const base::Context& ctx, std::string_view target,
                                    const base::Logf& logf) {
  base::Result<std::string> url = channelURL();
  if (!url) return base::Fail(url.error());
  base::Result<internal::keyringFile> ring = internal::readKeyring();
  if (!ring) return base::Fail(ring.error());
  Config cfg = ConfigFromEnv();
  base::Result<NodeServices> opened = OpenNodeServices(cfg.data_folder);
  if (!opened) return base::Fail(opened.error());
  // The hooks below capture this reference and other locals by reference. That holds because
  // `update` is declared after them and so is destroyed first.
  NodeServices& services = *opened;

  install::Update update{
      .fetcher = {.base_url = *url,
                  .chain = "pelmor",
                  .platform = std::string(install::kAgentPlatform),
                  .keyring = ring->keyring,
                  .logf = logf},
      .layout = selfupdate::New(env("UPDATE_BASE"), env("UPDATE_RUN_DIR")),
      .keyring = ring->path,
      .logf = logf,
      .stop =
          [&](const base::Context& c, base::Duration patience) {
            return internal::updateStop(c, services, patience, logf);
          },
      .start = [&](const base::Context& c) { return internal::updateStart(c, services, logf); },
      .smoke =
          [&](const base::Context& c, const std::string& tree) {
            return platform::SmokeTest(c, tree, cfg.accel, cfg.cpu_model, logf);
          },
      .self_test = internal::selfTest,
      .stopped = [&](const base::Context&) -> base::Result<bool> {
        // Asks about the agent alone, in line with updateStop, where the warden's outcome does not
        // count.
        return platform::ServiceStopped(*services.control, kAgentService);
      },
  };
  base::Result<std::string> line = update.Run(ctx, target);
  // Only an unreachable channel gets the prefix, with the original error kept as its cause; other
  // failures are returned unchanged.
  if (!line && install::Unreachable(line.error())) {
    return base::Fail(base::Error::Wrapping(
        "could not reach the channel: " + line.error().message(), {line.error()}));
  }
  return line;
}

}  // namespace pelmor::host
