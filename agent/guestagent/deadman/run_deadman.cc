/*
 * Wires the monitor to this guest: settings come from the environment, the last contact from a
 * stamp file's modification time, the replication state from drbdsetup and the reboot from
 * systemctl. RunDeadman runs the monitor on the calling thread and, when an address is set, the
 * gate's listener beside it. Both use one gate object, which, like the state and the executor, is
 * lent by pointer or reference and must outlive them.
 */
#include "agent/guestagent/deadman/run_deadman.h"

#include <cstdlib>
#include <string>

#include "agent/drbd/status.h"
#include "base/duration.h"
#include "base/hostname.h"
#include "base/input_file.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "shared/nodestorage/spec.h"

namespace pelmor::deadman {

namespace {

// The view points into the process's environment, so it holds only while the variable is left
// unchanged. A variable set to nothing gives an empty view, not nullopt.
std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// A positive Go duration, else the fallback.
base::Duration durationOr(std::optional<std::string_view> text, base::Duration fallback) {
  // Text that does not parse, "0s" and "-5m" all give the fallback, without a log line.
  if (!text) return fallback;
  base::Result<base::Duration> parsed = base::ParseDuration(*text);
  return parsed && *parsed > base::Duration::zero() ? *parsed : fallback;
}

std::string hostname() { return base::Hostname().value_or(""); }

// The modification time of the host-contact stamp; zero when there is none.
base::Time stampMtime() {
  // Any failed stat gives zero, which the monitor takes as unknown and not as silence, so a guest
  // without a stamp does not reboot itself.
  base::Result<base::FileStat> st = base::Stat(kHostContactStamp);
  if (!st) return base::kZeroTime;
  return base::Time(st->modified);
}

}  // namespace

DeadmanEnv DeadmanEnv::FromProcess() {
  return DeadmanEnv{env("PELMOR_DEADMAN"), env("PELMOR_DEADMAN_JITTER"), env("PELMOR_DEADMAN_TICK"),
                    env("PELMOR_GATE_ADDR")};
}

namespace internal {

base::Result<Fabric> readFabric(const base::Context& ctx, guestfirmware::Executor& executor) {
  // Only a specification that parses and is not replicated answers here. A missing or broken one
  // goes on to drbdsetup.
  if (base::Result<std::string> data = executor.ReadFile(std::string(nodestorage::kSpecPath))) {
    base::Result<nodestorage::Spec> spec = nodestorage::Parse(*data);
    if (spec && !spec->resource.replicated) return Fabric{0, 0, true};
  }
  base::RunResult status = executor.Run(ctx, "drbdsetup", {"status", "--json"});
  // The failure has to be returned as one: an empty Fabric has no peers, which quorumSafe takes as
  // leave to reboot.
  if (!status.ok()) {
    return base::Fail(base::CommandError({"drbdsetup", "status", "--json"}, status.status.error(),
                                         status.output));
  }
  base::Result<drbd::PeerTally> tally = drbd::PeerCounts(status.output);
  if (!tally) return base::Fail(tally.error());
  return Fabric{tally->peers, tally->connected, tally->quorate};
}

}  // namespace internal

base::Status RunDeadman(const base::Context& ctx, guestfirmware::Executor& executor,
                        const DeadmanEnv& env, const base::Logf& log) {
  const base::Logf logf = log.WithPrefix("pelmor-deadman: ");
  FileState state(kEpisodePath);
  Gate gate;
  gate.Logf = logf;

  Monitor monitor;
  monitor.Node = hostname();
  monitor.Base = durationOr(env.deadman, kDefaultDeadman);
  monitor.Window = durationOr(env.jitter, kDefaultJitter);
  monitor.Tick = durationOr(env.tick, kDefaultTick);
  monitor.LastContact = stampMtime;
  monitor.Fabric = [&executor](const base::Context& c) {
    return internal::readFabric(c, executor);
  };
  monitor.Reboot = [&executor](const base::Context& c) -> base::Status {
    base::RunResult result = executor.Run(c, "systemctl", {"reboot"});
    if (result.ok()) return {};
    return base::Fail(base::Error::Wrapping(
        fmt::format("systemctl reboot: {}: {}", result.status.error().message(),
                    base::TrimSpace(result.output)),
        {result.status.error()}));
  };
  monitor.Logf = logf;
  monitor.State = &state;
  monitor.Gate = &gate;

  // Declared after the gate and the log, so it is destroyed before what its task refers to.
  base::TaskGroup tasks;
  if (env.gate_addr && !env.gate_addr->empty()) {
    const std::string address(*env.gate_addr);
    tasks.Go([&gate, &ctx, &logf, address](std::stop_token) {
      base::Status served = gate.Serve(ctx, address);
      // An error after the context has ended is only the shutdown. An earlier one is logged, and
      // the monitor goes on without its listener.
      if (!served && !ctx.Done()) {
        logf("gate listener down, the host rung is blind: {}", served.error());
      }
    });
  }
  return monitor.Run(ctx);
}

}  // namespace pelmor::deadman
