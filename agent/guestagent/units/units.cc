/*
 * Renders the agent's systemd units from a set of paths and brings the unit and script folders in
 * line with them through an `Executor`. `WriteUnits` checks the tool folder, writes the scripts,
 * then the units, removes leftovers and ends with a daemon-reload, since systemd keeps to the unit
 * files it has loaded until told to read them again. `internal::units` does no I/O. Masking swaps
 * a unit file for a link that `WriteUnits` steps around, and unmasking ends in a full
 * `WriteUnits`. The first step to fail ends the call, and what was written by then stays.
 */
#include "agent/guestagent/units/units.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "base/strings.h"

namespace pelmor::guestagent {

namespace {

// In start order: the Requires= and After= lines below make each member wait for the one before
// it, and the hold stops them in reverse. A new member needs both its place here and its text in
// `units`.
constexpr std::array<std::string_view, 5> kChainMembers{
    "pelmor-primary-storage.service", "pelmor-vip.service", "pelmor-apps.service",
    "pelmor-reverse-proxy.service", "pelmor-dashboard.service"};

// Every chain member but the target hands a failure for good to the promotion hold.
constexpr std::string_view kFailureBlock =
    "OnFailure=pelmor-promotion-hold.service\n"
    "OnFailureJobMode=replace-irreversibly\n"
    "StartLimitIntervalSec=300\n"
    "StartLimitBurst=5\n";

// The one-shot members retry a failed start after 2 s. systemd before 254 warns about
// RestartMode= and ignores it, but already skips OnFailure= while a restart is pending.
constexpr std::string_view kRestartBlock =
    "Restart=on-failure\n"
    "RestartMode=direct\n"
    "RestartSec=2\n"
    "Type=oneshot\n"
    "RemainAfterExit=yes\n";

// "<message>: <error> (<trimmed output>)", wrapping the error.
base::Error withOutput(std::string message, const base::RunResult& result) {
  // Output "Failed\n" from a command that exits with 1 gives "guest units: daemon-reload: exit
  // status 1 (Failed)". Trimming keeps the closing bracket on the same line.
  return base::Error::Wrapping(fmt::format("{}: {} ({})", message, result.status.error().message(),
                                           base::TrimSpace(result.output)),
                               {result.status.error()});
}

base::Status run(const base::Context& ctx, Executor& executor, std::string message,
                 const std::vector<std::string>& args) {
  base::RunResult result = executor.Run(ctx, "systemctl", args);
  if (result.ok()) return {};
  return base::Fail(withOutput(std::move(message), result));
}

std::string joined(bool reversed) {
  std::vector<std::string> names(kChainMembers.begin(), kChainMembers.end());
  if (reversed) std::reverse(names.begin(), names.end());
  return base::Join(names, " ");
}

// Writes `data` unless the file holds it already: a script may be running from that file (the
// hold runs for minutes), and bash reads its script as it goes, so it must never be rewritten
// under it for nothing.
base::Status writeChanged(Executor& executor, const std::string& path, std::string_view data) {
  // A file that cannot be read counts as different, so a missing one is created here and any other
  // trouble with the path is left for the write to report.
  if (base::Result<std::string> present = executor.ReadFile(path); present && *present == data) {
    return {};
  }
  return executor.WriteFile(path, data);
}

// An empty variable counts as unset, so it can never blank out a path in the rendered units.
std::string envOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

}  // namespace

UnitPaths UnitPaths::FromEnvironment() {
  UnitPaths defaults;
  // The values are matched to the fields of `UnitPaths` by position, so a field added or moved
  // there must be added or moved here too. `hold_secs` stays text because it is only pasted into
  // the sleep command.
  return UnitPaths{
      envOr("PELMOR_UNIT_DIR", defaults.unit_dir), envOr("PELMOR_TOOLS_BIN", defaults.tools_bin),
      envOr("PELMOR_SCRIPT_DIR", defaults.script_dir), envOr("PELMOR_BIN_DIR", defaults.bin_dir),
      envOr("PELMOR_PROMOTION_HOLD_SECS", defaults.hold_secs)};
}

namespace internal {

std::map<std::string, std::string> units(const UnitPaths& paths) {
  const std::string tools = paths.tools_bin;
  auto tool = [&](std::string_view name) { return fmt::format("{}/{}", tools, name); };
  auto script = [&](std::string_view name) { return fmt::format("{}/{}", paths.script_dir, name); };
  const std::string agent = fmt::format("{}/pelmor-guest-agent", paths.bin_dir);
  const std::string members = joined(false);

  std::map<std::string, std::string> texts;
  // With RemainAfterExit=no the unit goes inactive once the agent exits, so each later start runs
  // it again. It has no PartOf=, so stopping the chain target leaves it alone.
  texts["pelmor-node-storage.service"] = fmt::format(
      "[Unit]\n"
      "Description=Pelmor node storage (tiers, and the DRBD resource on top of them)\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "RemainAfterExit=no\n"
      "Environment=PATH={}\n"
      "ExecStart={} --node-storage\n",
      tools, agent);
  // RemainAfterExit=yes, from the restart block, keeps this unit active after its start command
  // has exited. Without it ExecStop= would run straight after the start instead of when the chain
  // is stopped.
  texts["pelmor-primary-storage.service"] = fmt::format(
      "[Unit]\n"
      "Description=Pelmor primary storage (the replicated volume, mounted on the primary)\n"
      "PartOf=pelmor-chain.target\n"
      "{}"
      "\n"
      "[Service]\n"
      "{}"
      "Environment=PATH={}\n"
      "ExecStart={} --primary-storage\n"
      "ExecStop={} --primary-storage-stop\n",
      kFailureBlock, kRestartBlock, tools, agent, agent);
  // The address units tolerate a missing vip.env: with no service-address device and no known
  // address nothing writes it, and the scripts then claim nothing rather than fail the chain.
  texts["pelmor-vip.service"] = fmt::format(
      "[Unit]\n"
      "Description=Pelmor service VIP\n"
      "Wants=pelmor-vip-renew.timer\n"
      "PartOf=pelmor-chain.target\n"
      "Requires=pelmor-primary-storage.service\n"
      "After=pelmor-primary-storage.service\n"
      "{}"
      "\n"
      "[Service]\n"
      "{}"
      "Environment=PATH={}\n"
      "EnvironmentFile=-/run/pelmor/vip.env\n"
      "ExecStart={}\n"
      "ExecStartPost=-{}\n"
      "ExecStop={}\n",
      kFailureBlock, kRestartBlock, tools, script("pelmor-vip-up"), script("pelmor-vip-arping"),
      script("pelmor-vip-down"));
  // An address started at 10:00 is first renewed between 10:10:00 and 10:10:30, the half minute
  // being AccuracySec=. Later runs count from the last start of the service that shares the
  // timer's name. PartOf= stops the timer together with the address.
  texts["pelmor-vip-renew.timer"] =
      "[Unit]\n"
      "Description=Renew the Pelmor VIP's DHCP lease every ten minutes\n"
      "PartOf=pelmor-vip.service\n"
      "\n"
      "[Timer]\n"
      "OnActiveSec=10min\n"
      "OnUnitActiveSec=10min\n"
      "AccuracySec=30s\n";
  // This must not stay active after it exits, because a timer does not run a service again while
  // that service is still active. It carries no failure block either, so a failed renewal does not
  // set off the promotion hold.
  texts["pelmor-vip-renew.service"] = fmt::format(
      "[Unit]\n"
      "Description=Renew the Pelmor VIP's DHCP lease\n"
      "After=pelmor-vip.service\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "Environment=PATH={}\n"
      "EnvironmentFile=-/run/pelmor/vip.env\n"
      "ExecStart={}\n",
      tools, script("pelmor-vip-renew"));
  // Requires= and After= on the address work in both directions: the apps start once it is up and
  // are stopped before it is taken down.
  texts["pelmor-apps.service"] = fmt::format(
      "[Unit]\n"
      "Description=Pelmor apps, converged from the replicated volume at promotion\n"
      "PartOf=pelmor-chain.target\n"
      "Requires=pelmor-vip.service\n"
      "After=pelmor-vip.service\n"
      "{}"
      "\n"
      "[Service]\n"
      "{}"
      "Environment=PATH={}\n"
      "ExecStart={} --converge\n"
      "ExecStop={} --converge-stop\n",
      kFailureBlock, kRestartBlock, tools, agent, agent);
  // Spells out its restart lines instead of using `kRestartBlock`, whose Type=oneshot does not fit
  // a process that keeps running. With Type=notify the units ordered after it wait until the proxy
  // reports itself ready, for at most 10 s. The -fallback port must match the one the dashboard
  // listens on.
  texts["pelmor-reverse-proxy.service"] = fmt::format(
      "[Unit]\n"
      "Description=Pelmor reverse proxy (serves the VIP on :80/:443)\n"
      "After=pelmor-apps.service\n"
      "PartOf=pelmor-chain.target\n"
      "Requires=pelmor-apps.service\n"
      "After=pelmor-apps.service\n"
      "{}"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "Environment=PATH={}\n"
      "ExecStart={} pelmor-reverse-proxy - -http :80 -listen :443 -cert "
      "/var/lib/pelmor/tls/fullchain.pem -key /var/lib/pelmor/tls/key.pem -fallback "
      "http://127.0.0.1:8087\n"
      "Restart=on-failure\n"
      "RestartMode=direct\n"
      "RestartSec=2\n"
      "TimeoutStartSec=10\n"
      // Room for the household's connections and one to an app for each; the proxy caps its own
      // below what this allows.
      "LimitNOFILE=65536\n",
      kFailureBlock, tools, tool("pelmor-bin-exec"));
  // Starts after the proxy that falls back to it, so for a moment during promotion nothing answers
  // on 8087.
  texts["pelmor-dashboard.service"] = fmt::format(
      "[Unit]\n"
      "Description=Pelmor household dashboard (behind the reverse proxy)\n"
      "After=pelmor-primary-storage.service pelmor-apps.service\n"
      "PartOf=pelmor-chain.target\n"
      "Requires=pelmor-reverse-proxy.service\n"
      "After=pelmor-reverse-proxy.service\n"
      "{}"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "Environment=PATH={}\n"
      "ExecStart={} pelmor-dashboard - -listen 127.0.0.1:8087\n"
      "Restart=on-failure\n"
      "RestartMode=direct\n"
      "RestartSec=2\n"
      "TimeoutStartSec=10\n",
      kFailureBlock, tools, tool("pelmor-bin-exec"));
  // Wants= rather than Requires= lets the target be reached even when a member fails; the member's
  // own OnFailure= deals with that. After= holds the target back until the start jobs of the
  // members are done.
  texts["pelmor-chain.target"] = fmt::format(
      "[Unit]\n"
      "Description=Pelmor: the promoter chain, on a node that runs no promoter\n"
      "Wants={}\n"
      "After={}\n",
      members, members);
  // Steps run from top to bottom. A failing ExecCondition= with an exit code from 1 to 254 skips
  // the rest without failing the unit. A failing ExecStartPre= without a dash fails it, and
  // FailureAction= then reboots the node. The dash on the stop script and on the ExecStopPost=
  // lines lets the sequence go on past their failures. ExecStopPost= runs after a failed start as
  // well as after the full sleep, so the release is tried either way.
  texts["pelmor-promotion-hold.service"] = fmt::format(
      "[Unit]\n"
      "Description=Pelmor: hand the resource on, and refuse to take it back for a while\n"
      "FailureAction=reboot\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "Environment=PATH={}\n"
      "ExecCondition={}\n"
      "ExecStartPre={}\n"
      "ExecStartPre=-{} pelmor-chain.target {}\n"
      "ExecStartPre={}\n"
      "ExecStart={} {}\n"
      "ExecStopPost=-{}\n"
      "ExecStopPost=-{} reset-failed {}\n"
      "ExecStopPost=-{} pelmor-chain.target\n"
      "ExecStopPost=-{} --sync\n",
      tools, script("pelmor-hold-only-if-holding"), script("pelmor-hold-refuse"),
      script("pelmor-hold-stop"), joined(true), script("pelmor-hold-confirm"), tool("sleep"),
      paths.hold_secs, script("pelmor-hold-release"), tool("systemctl"), members,
      script("pelmor-hold-restart"), tool("journalctl"));
  return texts;
}

// Returns at the first failed write, before chmod, so scripts written earlier in that pass get
// their mode from the next successful one.
base::Status writeScripts(const base::Context& ctx, Executor& executor, const UnitPaths& paths) {
  std::vector<std::string> args{"0755"};
  for (const base::EmbeddedFile& file : embeddedScripts()) {
    std::string path = fmt::format("{}/{}", paths.script_dir, file.name);
    if (base::Status written = writeChanged(executor, path, file.data); !written) {
      return base::Fail(base::Wrapf(written.error(), "guest scripts: write {}", path));
    }
    args.push_back(std::move(path));
  }
  // Runs even when no file changed, so a mode lost since the last pass is restored.
  base::RunResult result = executor.Run(ctx, "chmod", args);
  if (!result.ok()) return base::Fail(withOutput("guest scripts: chmod", result));
  return {};
}

base::Status sweep(Executor& executor, const std::string& unit_dir,
                   const std::map<std::string, std::string>& rendered) {
  base::Result<std::vector<std::string>> names = executor.ListDir(unit_dir);
  if (!names) {
    // No folder means nothing stale, so this is success.
    if (names.error().IsNotExist()) return {};
    return base::Fail(base::Wrapf(names.error(), "guest units: read {}", unit_dir));
  }
  for (const std::string& name : *names) {
    // Takes the text from the last dot on: "pelmor-a.b.service" gives ".service". A name without a
    // dot gives an empty extension and is kept.
    const auto dot = name.rfind('.');
    const std::string_view ext =
        dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);
    if (!name.starts_with("pelmor-") || rendered.contains(name)) continue;
    if (ext != ".service" && ext != ".target" && ext != ".timer") continue;
    base::Status removed = executor.Remove(fmt::format("{}/{}", unit_dir, name));
    // A file that vanished between the listing and the removal is already in the wanted state.
    if (!removed && !removed.error().IsNotExist()) {
      return base::Fail(base::Wrapf(removed.error(), "guest units: remove stale {}", name));
    }
  }
  return {};
}

}  // namespace internal

// Both checks come before the first write, so a refused image keeps its folders as they were.
base::Status WriteUnits(const base::Context& ctx, Executor& executor, const UnitPaths& paths) {
  base::Result<FileInfo> tools = executor.Stat(paths.tools_bin);
  if (!tools || !tools->IsDir()) {
    return base::Fail(base::Errorf(
        "guest units: no tool profile at {} -- this image predates the tool profile and cannot "
        "run this agent",
        paths.tools_bin));
  }
  base::Result<std::vector<std::string>> entries = executor.ListDir(paths.tools_bin);
  if (!entries || std::find(entries->begin(), entries->end(), "bash") == entries->end()) {
    return base::Fail(base::Errorf(
        "guest units: the tool profile at {} has no bash -- this image predates the agent's "
        "scripts and cannot run this agent",
        paths.tools_bin));
  }
  // Scripts go first, so that no unit is written whose script is not yet in place.
  if (base::Status scripts = internal::writeScripts(ctx, executor, paths); !scripts) return scripts;

  const std::map<std::string, std::string> texts = internal::units(paths);
  for (const auto& [name, text] : texts) {  // std::map: byte order of the names
    const std::string path = fmt::format("{}/{}", paths.unit_dir, name);
    // `Lstat` looks at the link itself, where a plain stat would follow it to its target. The
    // masked name is still in `texts`, so the sweep does not remove the link.
    if (base::Result<FileInfo> info = executor.Lstat(path); info && S_ISLNK(info->mode)) continue;
    if (base::Status written = writeChanged(executor, path, text); !written) {
      return base::Fail(base::Wrapf(written.error(), "guest units: write {}", name));
    }
  }
  if (base::Status swept = internal::sweep(executor, paths.unit_dir, texts); !swept) return swept;
  return run(ctx, executor, "guest units: daemon-reload", {"daemon-reload"});
}

base::Status MaskRendered(const base::Context& ctx, Executor& executor, const UnitPaths& paths,
                          std::string_view unit) {
  // systemctl mask will not replace a regular file with its link, so the rendered text has to go
  // first. If masking then fails, the unit stays without a file until the next `WriteUnits`.
  base::Status cleared = executor.Remove(fmt::format("{}/{}", paths.unit_dir, unit));
  if (!cleared && !cleared.error().IsNotExist()) {
    return base::Fail(base::Wrapf(cleared.error(), "guest units: clear {} before masking", unit));
  }
  const std::string name(unit);
  if (base::Status masked = run(ctx, executor, fmt::format("guest units: mask {}", unit),
                                {"mask", "--runtime", name});
      !masked) {
    return masked;
  }
  return run(ctx, executor, fmt::format("guest units: daemon-reload after masking {}", unit),
             {"daemon-reload"});
}

base::Status UnmaskRendered(const base::Context& ctx, Executor& executor, const UnitPaths& paths,
                            std::string_view unit) {
  if (base::Status unmasked = run(ctx, executor, fmt::format("guest units: unmask {}", unit),
                                  {"unmask", "--runtime", std::string(unit)});
      !unmasked) {
    return unmasked;
  }
  // The link is gone by now, so `WriteUnits` writes this unit's text again, and its closing
  // daemon-reload makes one here unnecessary.
  return WriteUnits(ctx, executor, paths);
}

}  // namespace pelmor::guestagent
