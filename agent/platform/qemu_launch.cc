/*
 * Starts a guest's QEMU as a transient unit and calls it launched only when its sockets and
 * processes show that it is up. Launch checks the spec and the socket folders, waits for the
 * unit's name to come free, clears old sockets, starts the unit and polls; if the polling fails,
 * it stops the unit again. That order matters, since old sockets may go only when no earlier QEMU
 * can hold them. What is running is asked of the UnitRunner each time and not remembered here. A
 * Guest keeps a pointer to that runner, which must therefore outlive it.
 */
#include "agent/platform/qemu_launch.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "agent/platform/qmp.h"
#include "base/duration.h"
#include "base/input_file.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace pelmor::platform {

namespace {

namespace fs = std::filesystem;

constexpr base::Duration kSocketPoll = std::chrono::milliseconds(50);
constexpr base::Duration kNamePoll = std::chrono::milliseconds(200);

// A file left at a socket path by an earlier QEMU would read as this launch's socket.
void removeStale(const std::string& path) {
  if (path.empty()) return;
  base::Result<base::FileStat> st = base::Lstat(path);
  std::error_code ec;
  // The kind check is needed because fs::remove would also delete an empty folder. A failed
  // removal is not reported.
  if (st && st->kind != base::FileStat::Kind::kDir) fs::remove(path, ec);
}

bool exists(const std::string& path) { return base::Lstat(path).has_value(); }

// A failed query counts as no processes, so during a launch it ends the wait just as a dead unit
// does.
bool hasProcesses(UnitRunner& units, std::string_view unit) {
  base::Result<uint32_t> count = units.ActiveProcesses(unit);
  return count && *count > 0;
}

base::Error exitedDuringLaunch(const base::Context& ctx, const QEMUSpec& spec,
                               std::string_view unit) {
  // Read after the unit was seen empty, when QEMU's parting message should already be in its log.
  std::string tail = LastLines(ctx, spec);
  return base::Errorf("platform: guest unit {} exited during its launch: {}", unit,
                      tail.empty() ? std::string("(nothing in its log or console)") : tail);
}

// Waits for the control socket and then for QEMU to be past its device set-up: QEMU makes its
// sockets while it reads its options and may still refuse the machine afterwards, so a socket
// alone does not prove a launch. The monitor's greeting does; without a monitor the unit must
// still run after the socket appeared.
base::Status waitForSocket(const base::Context& ctx, UnitRunner& units, const QEMUSpec& spec,
                           std::string_view unit) {
  while (true) {
    // Looked up before the processes are counted: a socket seen first and a live process seen
    // second mean that the unit outlived the making of its socket.
    bool socket = exists(spec.control_sock);
    if (!hasProcesses(units, unit)) return base::Fail(exitedDuringLaunch(ctx, spec, unit));
    if (socket) {
      if (spec.qmp_sock.empty()) return {};
      if (exists(spec.qmp_sock)) {
        // The probe has its own time limit within ctx, so one silent monitor cannot use up the
        // whole launch. A failed dial only leads to another round.
        auto [probe, cancel] = base::WithTimeout(ctx, internal::kQMPTimeout);
        bool up = internal::dialQMP(probe, spec.qmp_sock).has_value();
        cancel();
        if (up) {
          // Dialling takes time, so the earlier count is stale by now and the unit is asked again.
          if (!hasProcesses(units, unit)) return base::Fail(exitedDuringLaunch(ctx, spec, unit));
          return {};
        }
      }
    }
    if (!ctx.WaitFor(kSocketPoll)) {
      return base::Fail(base::Wrapf(
          ctx.Cause().error(), "platform: control socket {} never appeared", spec.control_sock));
    }
  }
}

bool printableRune(char32_t r) { return base::IsPrint(r); }

// Drops ESC [ params intermediates final, the terminal control sequences.
std::string stripCSI(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() &&
             ((text[j] >= '0' && text[j] <= '9') || text[j] == ';' || text[j] == '?')) {
        ++j;
      }
      while (j < text.size() && text[j] >= ' ' && text[j] <= '/') ++j;
      // Only a complete sequence is dropped: in ESC[1;32mgreen the scan passes "1;32", accepts "m"
      // and goes on at "green". One cut short by the end of the text is copied, and its ESC falls
      // to cleanLine.
      if (j < text.size() && text[j] >= '@' && text[j] <= '~') {
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// The line with every non-printable rune dropped, trimmed, cut to kLastLineWidth runes.
std::string cleanLine(std::string_view line) {
  std::string kept;
  while (!line.empty()) {
    base::DecodedRune d = base::DecodeRune(line);
    if (printableRune(d.rune)) {
      // An invalid byte decodes as the error rune with width 1 and is replaced by U+FFFD's three
      // bytes, which keeps the result valid UTF-8. A U+FFFD really in the text is three bytes wide
      // and is copied as it is.
      if (d.rune == base::kRuneError && d.width == 1) {
        kept += "\xEF\xBF\xBD";
      } else {
        kept.append(line.substr(0, d.width));
      }
    }
    line.remove_prefix(d.width);
  }
  std::string_view trimmed = base::TrimSpace(kept);
  std::string out;
  size_t runes = 0;
  std::string_view rest = trimmed;
  while (!rest.empty()) {
    // Tested before a rune is added, so a line of exactly 160 runes comes back whole and only a
    // 161st brings the ellipsis.
    if (runes == internal::kLastLineWidth) return out + "\u2026";
    base::DecodedRune d = base::DecodeRune(rest);
    out.append(rest.substr(0, d.width));
    rest.remove_prefix(d.width);
    ++runes;
  }
  return out;
}

}  // namespace

namespace internal {

std::string tailFile(const std::string& path, int n) {
  base::Result<base::InputFile> file = base::InputFile::Open(path);
  if (!file) return {};
  base::Result<base::FileStat> st = file->Stat();
  if (!st) return {};
  const int64_t tail = static_cast<int64_t>(kTailBytes);
  // A file of 20011 bytes is read from offset 3627; one of 16384 or fewer from 0. The first line
  // of the tail may thus be a fragment.
  const uint64_t from = static_cast<uint64_t>(st->size > tail ? st->size - tail : 0);
  std::string data(kTailBytes, '\0');
  size_t got = 0;
  // A read may return less than asked, and the file may have shrunk since Stat, so reading goes on
  // until the buffer is full or a read returns 0.
  while (got < kTailBytes) {
    base::Result<size_t> r = file->ReadAt(data.data() + got, kTailBytes - got, from + got);
    if (!r) return {};
    if (*r == 0) break;
    got += *r;
  }
  data.resize(got);
  return lastLines(data, n);
}

std::string lastLines(std::string_view text, int n) {
  std::string plain = stripCSI(text);
  std::vector<std::string> lines = base::Split(plain, "\n");
  std::vector<std::string> picked;
  // Goes backwards and cleans each line before counting it, so lines holding only blanks or
  // control sequences do not use up n. The second loop restores the file's order.
  for (auto it = lines.rbegin(); it != lines.rend() && static_cast<int>(picked.size()) < n; ++it) {
    std::string line = cleanLine(*it);
    if (!line.empty()) picked.push_back(std::move(line));
  }
  std::string out;
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
    if (!out.empty()) out += " | ";
    out += *it;
  }
  return out;
}

// A failed query is not proof of a stop and gives false.
bool unitStopped(UnitRunner& units, std::string_view unit) {
  base::Result<std::string> state = units.UnitShow(unit, "ActiveState");
  return state && (*state == "inactive" || *state == "failed");
}

// systemd gives each run of a unit its own ID and passes it to the unit's processes in
// INVOCATION_ID. An unset or empty variable answers false before the comparison, so it cannot
// match a unit whose ID is empty too.
bool insideUnit(UnitRunner& units, std::string_view unit) {
  const char* invocation = std::getenv("INVOCATION_ID");
  if (invocation == nullptr || *invocation == '\0') return false;
  base::Result<std::string> id = units.UnitShow(unit, "InvocationID");
  return id && *id == invocation;
}

// Asks at least once, even with a grace of zero. A failed LoadState query does not count as free;
// it is asked again until the grace runs out.
base::Status waitUnitFree(const base::Context& ctx, UnitRunner& units, std::string_view unit,
                          base::Duration grace) {
  base::SteadyTime deadline = std::chrono::steady_clock::now() + grace;
  for (bool first = true;; first = false) {
    base::Result<std::string> load = units.UnitShow(unit, "LoadState");
    if (load && *load == "not-found") return {};
    // Comes after the first LoadState answer, so a free name costs a single query, and is not
    // repeated in later rounds.
    if (first && insideUnit(units, unit)) {
      return base::Fail(base::Errorf(
          "platform: refusing to wait for unit {} to come free: this process is part of that "
          "unit's own invocation, so the name cannot be released until we return",
          unit));
    }
    // Checked between polls, so the wait can overrun by about one: a grace of 300ms is tested at
    // 0, 200 and 400ms and fails at the third. The states are asked afresh for the message, and
    // one that cannot be read shows as "".
    if (std::chrono::steady_clock::now() >= deadline) {
      base::Result<std::string> active = units.UnitShow(unit, "ActiveState");
      base::Result<std::string> loaded = units.UnitShow(unit, "LoadState");
      return base::Fail(base::Errorf(
          "platform: unit {} is still loaded after {} (LoadState {}, ActiveState {})", unit,
          base::FormatDuration(grace), base::Quote(loaded ? *loaded : std::string()),
          base::Quote(active ? *active : std::string())));
    }
    if (!ctx.WaitFor(kNamePoll)) {
      return base::Fail(
          base::Wrapf(ctx.Cause().error(), "platform: waiting for unit {} to come free", unit));
    }
  }
}

base::Status stopUnit(UnitRunner& units, std::string_view unit) {
  base::Result<std::string> out = units.UnitStop(unit);
  if (!out) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("platform: stop {}: {}: {}", unit, out.error().message(), ""), {out.error()}));
  }
  return {};
}

// The kill's own outcome is not looked at; the stop that follows decides what the caller hears.
base::Status forceStopUnit(UnitRunner& units, std::string_view unit) {
  units.UnitKill(unit);
  return stopUnit(units, unit);
}

}  // namespace internal

base::Result<Guest> Launch(const base::Context& ctx, UnitRunner& units, const QEMUSpec& spec) {
  std::string unit = spec.UnitName();
  // Comes before anything is created, so a refused spec leaves no folder behind.
  if (internal::fdPassed(spec.net_mode) && spec.net_wrap_bin.empty()) {
    return base::Fail(base::Errorf(
        "platform: {} requires NetWrapBin (the fd-passing launch wrapper)", spec.net_mode));
  }
  std::vector<std::string> args = internal::launchArgs(spec);
  // The folders are checked before the wait for the name, so a shared one fails at once and not
  // after up to 90 seconds. An empty path passes.
  if (auto s = internal::secureSocketDir("QMP", spec.qmp_sock); !s) return base::Fail(s.error());
  if (auto s = internal::secureSocketDir("control socket", spec.control_sock); !s) {
    return base::Fail(s.error());
  }
  if (auto s = internal::secureSocketDir("admin port", spec.admin_port_sock); !s) {
    return base::Fail(s.error());
  }
  if (auto s = internal::waitUnitFree(ctx, units, unit, internal::kUnitFreeGrace); !s) {
    return base::Fail(s.error());
  }
  // The name is free, so no QEMU of ours holds these paths any more.
  removeStale(spec.control_sock);
  removeStale(spec.admin_port_sock);
  removeStale(spec.qmp_sock);
  // Done while the name is free, so a log is not renamed under a QEMU of this unit that is still
  // writing to it.
  internal::prepareSerialLog(spec.serial_log);
  base::Result<std::string> out = units.StartTransient(ctx, args);
  if (!out) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("platform: start guest unit: {}: {}", out.error().message(), ""),
        {out.error()}));
  }
  // Without the stop, a half-started QEMU would keep the unit's name and block the next launch.
  // The error returned is the one from the wait, with any log tail already in it.
  if (auto s = waitForSocket(ctx, units, spec, unit); !s) {
    (void)internal::forceStopUnit(units, unit);
    return base::Fail(s.error());
  }
  return Guest(spec.control_sock, spec.qmp_sock, unit, &units);
}

Guest Adopt(UnitRunner& units, const QEMUSpec& spec) {
  return Guest(spec.control_sock, spec.qmp_sock, spec.UnitName(), &units);
}

bool Running(const base::Context&, UnitRunner& units, const QEMUSpec& spec) {
  return hasProcesses(units, spec.UnitName());
}

// An unknown unit counts as removed, so calling this twice is fine. A failed query is an error,
// since it cannot tell whether the unit is gone.
base::Status RemoveUnit(UnitRunner& units, std::string_view unit) {
  base::Result<std::string> load = units.UnitShow(unit, "LoadState");
  if (!load) return base::Fail(base::Wrapf(load.error(), "platform: asking about {}", unit));
  if (*load == "not-found") return {};
  base::Result<std::string> fragment = units.UnitShow(unit, "FragmentPath");
  if (!fragment) {
    return base::Fail(base::Wrapf(fragment.error(), "platform: asking where {} lives", unit));
  }
  return internal::stopUnit(units, unit);
}

std::string LastLines(const base::Context&, const QEMUSpec& spec) {
  std::vector<std::string> parts;
  if (!spec.unit_log.empty()) {
    // A missing or unreadable file gives "" like an empty one, so its part is left out and no
    // error is raised.
    std::string tail = internal::tailFile(spec.unit_log, internal::kLastLinesN);
    if (!tail.empty()) parts.push_back("qemu: " + tail);
  }
  if (!spec.serial_log.empty()) {
    std::string tail = internal::tailFile(spec.serial_log, internal::kLastLinesN);
    if (!tail.empty()) parts.push_back("console: " + tail);
  }
  return base::Join(parts, "; ");
}

base::Status Guest::Stop() const {
  // A handle without a unit or runner has nothing to stop, which counts as success.
  if (unit_.empty() || units_ == nullptr) return {};
  return internal::forceStopUnit(*units_, unit_);
}

}  // namespace pelmor::platform
