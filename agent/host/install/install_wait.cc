/*
 * Notes the log's size, then at each poll reads again all that lies past that mark. The text is
 * searched first for a refusal, which fails the wait, and then for a healthy line, after which the
 * agent's program is run for the link. Running out of time is still a success.
 */
#include "agent/host/install/install_wait.h"

#include <ostream>
#include <regex>

#include "base/input_file.h"
#include "base/strings.h"

namespace pelmor::host {
namespace {

constexpr char kAnotherLink[] =
    "Open Pelmor, on the Pelmor icon in the taskbar -- or pelmor open, in a terminal";

}  // namespace

int64_t agentLogMark(const std::string& path) {
  base::Result<base::FileStat> st = base::Stat(path);
  return st ? st->size : 0;
}

std::string agentLogSince(const std::string& path, int64_t mark) {
  base::Result<base::InputFile> file = base::InputFile::Open(path);
  // An unreadable log counts as having gained nothing, so the caller simply polls again.
  if (!file) return "";
  uint64_t at = 0;
  // With a mark of 100, a log of 250 bytes is read from byte 100, and one of 40 bytes from 0.
  if (base::Result<base::FileStat> st = file->Stat(); st && st->size >= mark) {
    at = static_cast<uint64_t>(mark);
  }
  std::string text;
  char buffer[65536];
  while (true) {
    base::Result<size_t> n = file->ReadAt(buffer, sizeof buffer, at);
    if (!n) return "";
    if (*n == 0) return text;
    text.append(buffer, *n);
    at += *n;
  }
}

std::optional<std::string> refusedLine(std::string_view text) {
  constexpr std::string_view kRefused = "network: refused: ";
  for (std::string_view line : base::Split(text, "\n")) {
    if (size_t at = line.find(kRefused); at != std::string_view::npos) {
      return std::string(base::TrimSpace(line.substr(at + kRefused.size())));
    }
  }
  return std::nullopt;
}

base::Status InstallWait(const base::Context& ctx, InstallWaitDeps& d, const base::Logf& say) {
  const int64_t mark = agentLogMark(d.agent_log);
  say("installed. pelmor is starting (up to 3 minutes)...");
  // In this regex "." doesn't match a newline, so both words must stand on one line, primary
  // first.
  static const std::regex kHealthy("primary=true.*healthy=true");
  const base::SteadyTime deadline = d.clock.SteadyNow() + kInstallWaitBound;
  std::string report;
  while (d.clock.SteadyNow() < deadline) {
    if (!d.clock.Sleep(ctx, kInstallWaitPoll)) return base::Fail(ctx.Err().error());
    const std::string text = agentLogSince(d.agent_log, mark);
    // Checked before health, so a refusal wins when the text holds both.
    if (std::optional<std::string> refused = refusedLine(text)) {
      return base::Fail(
          base::Errorf("pelmor is installed but cannot serve your home: {}", *refused));
    }
    if (!std::regex_search(text, kHealthy)) continue;
    base::RunOptions separate;
    separate.output = base::OutputMode::kSeparate;
    base::RunResult opened = d.runner.Run(ctx, {d.agent_program, "open"}, separate);
    // A failed or empty `open` isn't an error: the healthy line is normally still past the mark,
    // so the next poll tries again until the deadline.
    if (opened.ok() && !opened.output.empty()) {
      report = std::move(opened.output);
      break;
    }
  }
  if (report.empty()) {
    say("pelmor is still starting. once it answers, get a one-time link to the Pelmor dashboard "
        "with: {}",
        kAnotherLink);
    return {};
  }
  say("your Pelmor dashboard is ready:");
  say("");
  while (report.ends_with('\n') || report.ends_with('\r')) report.pop_back();
  d.out << report << "\n";
  say("another link, any time: {}", kAnotherLink);
  return {};
}

}  // namespace pelmor::host
