// `logs -follow`: one tail task per surface, their lines written whole under one lock.
#include <fmt/format.h>

#include <mutex>

#include "agent/cli/logs.h"
#include "agent/cli/state.h"
#include "base/error.h"
#include "base/input_file.h"
#include "base/task_group.h"

namespace pelmor::cli {
namespace {

// Writes one surface's line at a time, dropping those without the filter.
class printer {
 public:
  printer(std::ostream& out, std::string_view filter) : out_(out), filter_(filter) {}
  void operator()(std::string_view name, std::string_view line) {
    if (!filter_.empty() && line.find(filter_) == std::string_view::npos) return;
    std::lock_guard lock(mu_);
    out_ << fmt::format("{:<5} | {}\n", name, line) << std::flush;
  }

 private:
  std::ostream& out_;
  const std::string filter_;
  std::mutex mu_;
};

// Hands on every complete line readable from `file` at `at` (which moves past what was read);
// an unfinished last line is held in `pending` until its line feed arrives. Returns the bytes of
// the complete lines.
size_t drain(base::InputFile& file, uint64_t& at, std::string& pending, std::string_view name,
             printer& print) {
  size_t consumed = 0;
  char buffer[65536];
  for (;;) {
    base::Result<size_t> n = file.ReadAt(buffer, sizeof buffer, at);
    if (!n || *n == 0) break;
    pending.append(buffer, *n);
    at += *n;
  }
  size_t start = 0;
  for (;;) {
    size_t newline = pending.find('\n', start);
    if (newline == std::string::npos) break;
    std::string_view line(pending.data() + start, newline - start);
    while (line.ends_with('\r')) line.remove_suffix(1);
    print(name, line);
    consumed += newline + 1 - start;
    start = newline + 1;
  }
  pending.erase(0, start);
  return consumed;
}

void tailFile(const base::Context& ctx, std::string name, const std::string& path, printer& print,
              std::ostream& err, std::mutex& err_mu, base::Duration tick) {
  base::Result<base::InputFile> opened = base::InputFile::Open(path);
  if (!opened) {
    std::lock_guard lock(err_mu);
    err << fmt::format("{} surface unavailable: {}\n", name, opened.error());
    return;
  }
  base::InputFile file = std::move(*opened);
  base::Result<base::FileStat> now = file.Stat();
  // The lines written from now on: `at` reads on, `offset` counts the complete lines.
  uint64_t at = now ? static_cast<uint64_t>(now->size) : 0;
  int64_t offset = static_cast<int64_t>(at);
  std::string pending;
  for (;;) {
    offset += static_cast<int64_t>(drain(file, at, pending, name, print));
    if (!ctx.WaitFor(tick)) return;
    base::Result<base::FileStat> st = base::Stat(path);
    if (!st || st->size >= offset) continue;
    // Truncated or replaced: read the file at the path again from its start.
    base::Result<base::InputFile> again = base::InputFile::Open(path);
    if (!again) continue;
    file = std::move(*again);
    at = 0;
    offset = 0;
    pending.clear();
  }
}

}  // namespace

int follow(const base::Context& ctx, Choice choice, std::string_view filter,
           const std::string& console_flag, std::ostream& out, std::ostream& err,
           base::Duration tick) {
  auto [follow_ctx, cancel] = base::WithCancel(ctx);
  printer print(out, filter);
  std::mutex err_mu;
  std::vector<std::pair<std::string, std::string>> tails;
  if (choice != Choice::kGuest) {
    tails.emplace_back("host", logFile("pelmor-agent.log"));
    tails.emplace_back("qemu", logFile("pelmor-guest.log"));
  }
  if (choice != Choice::kHost) {
    if (base::Result<std::string> path = consolePath(console_flag)) {
      tails.emplace_back("guest", *path);
    } else {
      err << fmt::format("guest surface unavailable: {}\n", path.error());
    }
  }
  if (tails.empty()) return 1;
  {
    base::TaskGroup tasks;
    for (const auto& [name, path] : tails) {
      tasks.Go([&, name, path] { tailFile(follow_ctx, name, path, print, err, err_mu, tick); });
    }
    tasks.Wait();
  }
  cancel();
  return 0;
}

}  // namespace pelmor::cli
