/*
 * Turns a forwarder spec into a transient unit's argument list and decides whether that unit is
 * started, left alone or replaced. StartForwarder refuses an incomplete spec first, then compares
 * the arguments with the recorded ones if the unit runs, and writes the record last. Nothing is
 * remembered in memory between calls: the decision rests on the unit runner's process count and
 * the record file.
 */
#include "agent/platform/forwarder.h"

#include <fmt/format.h>

#include "base/read_file.h"
#include "base/strings.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::platform {

namespace internal {

std::vector<std::string> forwarderArgs(const ForwarderSpec& s) {
  std::string unit = s.UnitName();
  return {"--unit=" + unit,
          "--collect",
          "-p",
          "Restart=always",
          "-p",
          "Description=Pelmor witness forwarder (" + unit + ")",
          "--",
          s.binary,
          "-addr",
          s.listen,
          "-target",
          s.target,
          "-cert",
          s.cert,
          "-key",
          s.key,
          "-ca",
          s.ca,
          "-servername",
          s.server_name};
}

bool forwarderRunning(UnitRunner& units, const ForwarderSpec& spec) {
  // A count that fails reads as not running, so the caller goes on to start the unit.
  base::Result<uint32_t> n = units.ActiveProcesses(spec.UnitName());
  return n && *n > 0;
}

}  // namespace internal

base::Status StartForwarder(const base::Context& ctx, UnitRunner& units, const ForwarderSpec& s) {
  if (s.binary.empty() || s.listen.empty() || s.target.empty() || s.cert.empty() || s.key.empty() ||
      s.ca.empty() || s.server_name.empty()) {
    return base::Fail(base::Errorf(
        "platform: witness-forwarder spec incomplete ({{Binary:{} Listen:{} Target:{} Cert:{} "
        "Key:{} CA:{} ServerName:{} Unit:{}}})",
        s.binary, s.listen, s.target, s.cert, s.key, s.ca, s.server_name, s.unit));
  }
  const std::vector<std::string> args = internal::forwarderArgs(s);
  // One argument per line; the record is compared as whole text, so a change in order or form also
  // replaces a running forwarder.
  const std::string wanted = base::Join(args, "\n") + "\n";
  if (internal::forwarderRunning(units, s)) {
    if (s.record.empty()) return {};
    base::Result<std::string> recorded = base::ReadFile(s.record);
    // A record that cannot be read counts as different, so the running unit is replaced.
    if (recorded && *recorded == wanted) return {};
    (void)units.UnitStop(s.UnitName());
  }
  base::Result<std::string> out = units.StartTransient(ctx, args);
  if (!out) {
    // The runner hands back no output with a failure, so the message ends as on Windows.
    return base::Fail(base::Error::Wrapping(
        fmt::format("platform: start witness-forwarder unit: {}: ", out.error().message()),
        {out.error()}));
  }
  // Written only once the start has succeeded, so a failed start leaves the earlier record as it
  // was.
  if (!s.record.empty()) {
    if (base::Status kept = atomicfile::Write(s.record, wanted, 0600, 0700); !kept) {
      return base::Fail(base::Wrapf(kept.error(), "platform: record the witness-forwarder"));
    }
  }
  return {};
}

}  // namespace pelmor::platform
