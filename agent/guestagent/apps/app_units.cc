/*
 * Brings systemd's unit files in line with what was rendered, and stops or pulls what that
 * requires. writeUnits compares each text with the digests in the started record and returns the
 * changed names; they stay changed in later calls until writeStarted records them. stopUnrendered
 * works from the previous unit list, so it has to run before writeUnitList replaces that list.
 * Failed stops are logged and passed over, while failed writes and pulls go back to the caller.
 */
#include "agent/guestagent/apps/app_units.h"

#include <fmt/format.h>

#include <algorithm>

#include "agent/guestagent/core/paths.h"
#include "base/crypto/hex.h"
#include "base/crypto/sha256.h"
#include "base/strings.h"

namespace pelmor::guestagent::internal {
namespace {

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Returns nothing on purpose: one unit that will not stop must not keep the rest of an app
// running.
void StopLogged(const base::Context& ctx, Executor& executor, const std::string& unit,
                const base::Logf& log) {
  auto run = MakeRunChecked(ctx, executor);
  if (auto stopped = run("systemctl", {"stop", unit}); !stopped) {
    log("converge: stop {}: {} (continuing)", unit, stopped.error().message());
  }
}

}  // namespace

// The hex digest contains no blank, so it can follow a name and a space in the started record.
std::string sum(std::string_view text) { return crypto::HexEncode(crypto::Sha256(text)); }

base::Result<std::set<std::string>> writeUnits(const base::Context& ctx, Executor& executor,
                                               const quadlet::Rendered& merged) {
  auto run = MakeRunChecked(ctx, executor);
  if (auto made = run("mkdir", {"-p", kQuadletDir}); !made) {
    return base::Fail(base::Wrapf(made.error(), "converge: {}", kQuadletDir));
  }
  auto listed = executor.ListDir(kQuadletDir);
  if (!listed) return base::Fail(base::Wrapf(listed.error(), "converge: list {}", kQuadletDir));
  for (const std::string& name : *listed) {
    // Files without the product's prefix belong to someone else and stay, even when they were not
    // rendered.
    if (!name.starts_with(kUnitPrefix) || merged.files.contains(name)) continue;
    if (auto removed = run("rm", {"-f", std::string(kQuadletDir) + "/" + name}); !removed) {
      return base::Fail(base::Wrapf(removed.error(), "converge: remove orphan {}", name));
    }
  }
  std::map<std::string, std::string> recorded = readStarted(executor);
  std::set<std::string> changed;
  for (const auto& [name, text] : merged.files) {
    // The name is checked before it is joined into a path to write to.
    if (auto safe = SafeUnitName(name); !safe) return base::Fail(safe.error());
    auto it = recorded.find(name);
    // The comparison is with what was last started, not with the file on disk, so a text that was
    // written but not yet started still counts as changed. A name with no record counts as changed
    // too.
    if (it == recorded.end() || it->second != sum(text)) changed.insert(name);
    if (auto written = executor.WriteFile(std::string(kQuadletDir) + "/" + name, text); !written) {
      return base::Fail(base::Wrapf(written.error(), "converge: write {}", name));
    }
  }
  // The reload follows both the removals and the writes, so systemd generates its units from the
  // finished folder.
  if (auto reloaded = run("systemctl", {"daemon-reload"}); !reloaded) {
    return base::Fail(base::Wrapf(reloaded.error(), "converge: daemon-reload"));
  }
  return changed;
}

base::Result<std::vector<std::string>> readUnitList(Executor& executor) {
  auto text = executor.ReadFile(kAppsUnitsPath);
  // A missing record is an error here, not an empty list, which lets a caller tell "nothing
  // recorded" from "no units".
  if (!text) return base::Fail(text.error());
  std::vector<std::string> units;
  for (const std::string& line : base::SplitLines(*text)) {
    std::string_view unit = base::TrimSpace(line);
    if (!unit.empty()) units.emplace_back(unit);
  }
  return units;
}

base::Status writeUnitList(Executor& executor, const quadlet::Rendered& merged) {
  std::string text;
  for (const std::string& unit : merged.units) text += unit + "\n";
  // With no units the record still gets one newline, which readUnitList drops as a blank line,
  // giving an empty list.
  if (text.empty()) text = "\n";
  return executor.ReplaceFile(kAppsUnitsPath, text, kRunFileMode);
}

void stopUnrendered(const base::Context& ctx, Executor& executor, const quadlet::Rendered& merged,
                    const base::Logf& log) {
  auto units = readUnitList(executor);
  // Without a readable record there is no earlier converge to compare with, so nothing is stopped.
  if (!units) return;
  auto run = MakeRunChecked(ctx, executor);
  // With a-pod, b-pod and b-x recorded and a-pod still rendered, b-x stops first and then b-pod,
  // the reverse of the recorded order.
  for (auto it = units->rbegin(); it != units->rend(); ++it) {
    if (Contains(merged.units, *it)) continue;
    if (auto stopped = run("systemctl", {"stop", *it}); !stopped) {
      log("converge: stop {}, which is no longer rendered: {} (continuing)", *it,
          stopped.error().message());
    }
  }
}

void stopApp(const base::Context& ctx, Executor& executor, const quadlet::Rendered& app,
             const base::Logf& log) {
  // Containers stop one by one before the pod that holds them.
  for (auto it = app.container_units.rbegin(); it != app.container_units.rend(); ++it) {
    StopLogged(ctx, executor, *it, log);
  }
  for (auto it = app.units.rbegin(); it != app.units.rend(); ++it) {
    // The unit list also names the containers stopped above, so the suffix picks out the pod
    // service.
    if (it->ends_with("-pod.service")) StopLogged(ctx, executor, *it, log);
  }
}

base::Status warmImage(const base::Context& ctx, Executor& executor, const std::string& unit,
                       const std::string& ref) {
  if (unit.empty() || ref.empty()) {
    return base::Fail(base::Error("warm image: need a unit and an image ref"));
  }
  // Exit status 0 means podman has the image, and systemd is then left alone.
  if (executor.Run(ctx, "podman", {"image", "exists", ref}).ok()) return {};
  // A restart runs the unit again even if systemd still counts it as active, where a plain start
  // would do nothing.
  base::RunResult restarted = executor.Run(ctx, "systemctl", {"restart", unit});
  if (!restarted.ok()) {
    const base::Error& cause = restarted.status.error();
    // The message joins the unit, the exit status and the trimmed output, as in "exit status 1:
    // Job failed.", and keeps the cause wrapped.
    return base::Fail(
        base::Error::Wrapping(fmt::format("warm image ({}): {}: {}", unit, cause.message(),
                                          base::TrimSpace(restarted.output)),
                              {cause}));
  }
  return {};
}

std::map<std::string, std::string> readStarted(Executor& executor) {
  std::map<std::string, std::string> digests;
  auto text = executor.ReadFile(kAppsStartedPath);
  // No record gives an empty map, which makes every rendered file count as changed in writeUnits.
  if (!text) return digests;
  for (const std::string& raw : base::SplitLines(*text)) {
    std::string_view line = base::TrimSpace(raw);
    size_t blank = line.find(' ');
    // A line without a blank has no digest and is skipped, so its file counts as changed. If a
    // name appears twice, the later line wins.
    if (blank == std::string_view::npos) continue;
    digests[std::string(line.substr(0, blank))] = std::string(line.substr(blank + 1));
  }
  return digests;
}

base::Status writeStarted(Executor& executor, const quadlet::Rendered& started) {
  std::string text;
  // The record is rebuilt from the given files alone, in name order, so names no longer started
  // drop out.
  for (const auto& [name, file] : started.files) text += name + " " + sum(file) + "\n";
  return executor.ReplaceFile(kAppsStartedPath, text, kRunFileMode);
}

}  // namespace pelmor::guestagent::internal
