/*
 * Answers the system verbs: each handler decodes its payload if it needs one, does its work and
 * turns the result or the error into an Outcome. Commands and most files go through the call's
 * executor; only the deadman's record is read and removed directly. ReadSystemState, GrowStateDisk
 * and TakeLastEpisode hold the longer logic and take their limits or path as arguments, which the
 * handlers fill in with fixed values.
 */
#include "agent/guestagent/core/verbs_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "agent/guestagent/core/paths.h"
#include "base/duration.h"
#include "base/parse_int.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/read_file.h"
#include "base/strings.h"

namespace pelmor::guestagent::internal {

namespace {

using namespace std::chrono_literals;
using guestfirmware::Outcome;

// "<verb>: <error>: <trimmed output>", the wording of the verbs that run a command directly;
// the last part stays even when the output is blank.
base::Error CommandFailed(std::string_view verb, const base::RunResult& result) {
  return base::ErrorWithOutput(verb, result.status.error(), result.output,
                               base::BlankOutput::kKeep);
}

// unlink removes a symbolic link itself, not its target. A missing file is an error here, which
// TakeLastEpisode depends on.
base::Status RemoveDirect(std::string_view path) {
  std::string p(path);
  if (::unlink(p.c_str()) != 0) return base::Fail(base::Error::FromErrno(errno, "remove", p));
  return {};
}

}  // namespace

// The exit status is ignored on purpose: systemctl is-system-running exits non-zero for states
// such as "degraded" while still printing the word that is wanted.
SystemState ReadSystemState(const base::Context& ctx, Executor& executor) {
  SystemState state;
  state.state =
      std::string(base::TrimSpace(executor.Run(ctx, "systemctl", {"is-system-running"}).output));
  if (state.state != "degraded") return state;
  // With --plain and --no-legend each line begins with the unit's name, without a bullet, header
  // or footer, so the first field is enough.
  base::RunResult units =
      executor.Run(ctx, "systemctl", {"list-units", "--state=failed", "--no-legend", "--plain"});
  for (const std::string& line : base::Split(units.output, "\n")) {
    std::vector<std::string> fields = base::Fields(line);
    if (!fields.empty()) state.failed.push_back(fields[0]);
  }
  return state;
}

// A failed probe or unreadable output ends the wait at once; only a disk that is still too small
// is asked about again.
base::Status GrowStateDisk(const base::Context& ctx, Executor& executor, int64_t size,
                           base::Duration wait, base::Duration interval) {
  constexpr std::string_view kVerb = "storage.grow";
  if (size <= 0) return base::Fail(base::Errorf("{}: need a size", kVerb));
  // The steady clock keeps the limit right when the wall clock is set during the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    base::RunResult probe = executor.Run(ctx, "blockdev", {"--getsize64", kStateDisk});
    if (!probe.ok()) return base::Fail(CommandFailed(kVerb, probe));
    std::string_view text = base::TrimSpace(probe.output);
    std::optional<int64_t> parsed = base::ParseInt64(text);
    if (!parsed) return base::Fail(base::Errorf("{}: blockdev said {}", kVerb, base::Quote(text)));
    const int64_t have = *parsed;
    // A disk already large enough passes on the first probe and is still handed to resize2fs, so a
    // repeated request completes a growth that stopped between the two steps. Without a size
    // argument resize2fs fills the whole device, which may be more than was asked for.
    if (have >= size) {
      base::RunResult grown = executor.Run(ctx, "resize2fs", {kStateDisk});
      if (!grown.ok()) {
        return base::Fail(base::ErrorWithOutput(fmt::format("{}: resize2fs", kVerb),
                                                grown.status.error(), grown.output,
                                                base::BlankOutput::kKeep));
      }
      return {};
    }
    // Checked after the probe, so the disk is asked at least once even when the wait is zero.
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(base::Errorf("{}: the state disk is still {} bytes, not {}, after {}",
                                     kVerb, have, size, base::FormatDuration(wait)));
    }
    // The pause ends early when the context does, and the caller then gets the context's error,
    // not the timeout's.
    if (!ctx.WaitFor(interval)) return base::Fail(ctx.Err().error());
  }
}

// Reads, decodes and then removes the record, and answers with the episode only once the removal
// has succeeded. No record is a normal case and gives the empty reply.
base::Result<DeadmanEpisodeReply> TakeLastEpisode(std::string_view path) {
  constexpr std::string_view kVerb = "deadman.episode";
  // Straight from the file system: the deadman's record lies outside the executor's remit (the
  // deadman itself writes it directly).
  auto text = base::ReadFile(std::string(path));
  if (!text) {
    if (text.error().IsNotExist()) return DeadmanEpisodeReply{};
    return base::Fail(base::Wrapf(text.error(), "{}", kVerb));
  }
  auto episode = base::DecodeJson<deadman::LastEpisode>(*text);
  // A record that cannot be decoded is dropped, so that it is reported once and does not fail
  // every later call. The result of the removal is ignored because the decoding error is the one
  // to report.
  if (!episode) {
    (void)RemoveDirect(path);
    return base::Fail(base::Wrapf(episode.error(), "{}: {}", kVerb, path));
  }
  // If the record cannot be removed the episode is withheld, since handing it out now would let
  // the next call hand it out again.
  if (auto removed = RemoveDirect(path); !removed) {
    return base::Fail(base::Wrapf(removed.error(), "{}: forget {}", kVerb, path));
  }
  return DeadmanEpisodeReply{true, *episode};
}

Outcome SysHostname(const VerbCall& call) {
  auto request = base::DecodeJson<HostnameRequest>(call.payload.text);
  if (!request) return Outcome::Failed(request.error());
  return Outcome::From(call.executor.Sethostname(request->name));
}

Outcome OsState(const VerbCall& call) {
  return Outcome::Of(ReadSystemState(call.ctx, call.executor));
}

// readlink -f follows the link to its end, so the reply is the system's own path and not the name
// that moves with each switch.
Outcome OsSystem(const VerbCall& call) {
  base::RunResult result = call.executor.Run(call.ctx, "readlink", {"-f", "/run/current-system"});
  if (!result.ok()) return Outcome::Failed(result.status.error());
  return Outcome::Of(std::string(base::TrimSpace(result.output)));
}

// When the volume is not mounted, its folder belongs to another file system, and syncing that one
// would wrongly be reported as success.
Outcome FsSync(const VerbCall& call) {
  if (!IsMountPoint(call.executor, kDataVolume)) {
    return Outcome::Of(std::string("skipped: data volume not mounted here"));
  }
  if (auto synced = call.run_checked("sync", {"-f", kDataVolume}); !synced) {
    return Outcome::Failed(synced.error());
  }
  return Outcome::Of(std::string("synced"));
}

Outcome StorageFree(const VerbCall& call) {
  constexpr std::string_view kVerb = "storage.free";
  base::RunResult result =
      call.executor.Run(call.ctx, "df", {"-B1", "--output=avail,size", kContainerStore});
  if (!result.ok()) return Outcome::Failed(CommandFailed(kVerb, result));
  // Trimming first removes the final line feed; otherwise the last line would be empty rather than
  // the row of numbers.
  std::string_view output = base::TrimSpace(result.output);
  std::vector<std::string> lines = base::Split(output, "\n");
  if (lines.size() < 2) {
    return Outcome::Failed(base::Errorf("{}: df said {}", kVerb, base::Quote(output)));
  }
  // The columns come in the order asked for, free before total: a last row of "5000 20000" gives
  // 5000 bytes free of 20000. Any other number of fields leaves both values unset and ends in the
  // error below.
  std::vector<std::string> fields = base::Fields(lines.back());
  std::optional<int64_t> free, total;
  if (fields.size() == 2) {
    free = base::ParseInt64(fields[0]);
    total = base::ParseInt64(fields[1]);
  }
  if (!free || !total) {
    return Outcome::Failed(base::Errorf("{}: df said {}", kVerb, base::Quote(lines.back())));
  }
  return Outcome::Of(StorageFreeReply{*free, *total, kContainerStore});
}

Outcome StorageGrow(const VerbCall& call) {
  auto request = base::DecodeJson<StorageGrowRequest>(call.payload.text);
  if (!request) return Outcome::Failed(request.error());
  // Ten seconds at 200 ms apart allow roughly fifty probes before the request fails.
  return Outcome::From(GrowStateDisk(call.ctx, call.executor, request->size, 10s, 200ms));
}

Outcome CertRead(const VerbCall& call) {
  auto cert = call.executor.ReadFile(kCertPath);
  if (!cert) {
    // A certificate not yet written is an empty text, not a failure; other read errors are passed
    // on.
    if (cert.error().IsNotExist()) return Outcome::Of(std::string());
    return Outcome::Failed(cert.error());
  }
  return Outcome::Of(*cert);
}

Outcome CertWrite(const VerbCall& call) {
  auto request = base::DecodeJson<CertWriteRequest>(call.payload.text);
  if (!request) return Outcome::Failed(request.error());
  if (auto made = call.run_checked("mkdir", {"-p", kCertDir}); !made) {
    return Outcome::Failed(made.error());
  }
  // A new file, its owner's alone from its creation, takes the old key's place whole: no one can
  // open it while it is wider, hold it open into a later key, or find it empty after a crash.
  if (auto written = call.executor.ReplaceFile(kKeyPath, request->key, 0600); !written) {
    return Outcome::Failed(written.error());
  }
  if (auto written = call.executor.WriteFile(kCertPath, request->cert); !written) {
    return Outcome::Failed(written.error());
  }
  // sync -f flushes the whole file system that holds the certificate, so the key in the same
  // folder is covered by this one call.
  base::RunResult synced = call.executor.Run(call.ctx, "sync", {"-f", kCertPath});
  if (!synced.ok()) return Outcome::Failed(synced.status.error());
  return Outcome::None();
}

Outcome DeadmanEpisode(const VerbCall&) { return Outcome::From(TakeLastEpisode(kLastEpisodePath)); }

}  // namespace pelmor::guestagent::internal
