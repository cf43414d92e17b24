/*
 * Reads kernel warnings with journalctl, starting after a cursor kept in a file, and separates the
 * messages from the lines journalctl adds itself. recentKernelErrors holds one lock from loading
 * the cursor to storing the next one, because the file links each reading to the one before it.
 */
#include "agent/guestagent/readings/readings_journal.h"

#include <mutex>

#include "base/strings.h"

namespace pelmor::guestagent::internal {

namespace {

constexpr std::string_view kCursorMark = "-- cursor:";

// One mutex for the whole process, made on first use. It does not hold back another process that
// uses the same cursor file.
std::mutex& readingsMutex() {
  static std::mutex mutex;
  return mutex;
}

base::RunResult readKernelJournal(const base::Context& ctx, Executor& executor,
                                  const std::vector<std::string>& from) {
  std::vector<std::string> args = {"-k", "-p", "warning", "--no-pager", "--show-cursor"};
  args.insert(args.end(), from.begin(), from.end());
  return executor.Run(ctx, "journalctl", args);
}

}  // namespace

JournalLines splitJournalCursor(std::string_view output) {
  JournalLines split;
  for (const std::string& line : base::Split(output, "\n")) {
    std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty()) continue;
    if (trimmed.starts_with(kCursorMark)) {
      split.cursor = std::string(base::TrimSpace(trimmed.substr(kCursorMark.size())));
      continue;
    }
    if (trimmed.starts_with("-- ") && trimmed.ends_with(" --")) continue;
    // The untrimmed line is kept; trimming only serves to tell its kind.
    split.lines.push_back(line);
  }
  return split;
}

std::vector<std::string> recentKernelErrors(const base::Context& ctx, Executor& executor) {
  static const std::vector<std::string> kLast100 = {"-n", "100"};
  std::lock_guard lock(readingsMutex());
  std::string stored;
  if (auto text = executor.ReadFile(kKmsgCursorPath)) stored = base::TrimSpace(*text);
  base::RunResult read = stored.empty()
                             ? readKernelJournal(ctx, executor, kLast100)
                             : readKernelJournal(ctx, executor, {"--after-cursor", stored});
  const bool live = ctx.Err().has_value();
  if (!read.ok() && !stored.empty() && live) read = readKernelJournal(ctx, executor, kLast100);
  if (!read.ok()) return {};
  JournalLines split = splitJournalCursor(read.output);
  // With no cursor in the output the old file stays as it was. A failed write is ignored too: the
  // lines still go out, and the next reading starts from the older cursor and reports them again.
  if (!split.cursor.empty()) {
    // Whole or not at all: a cursor cut short by a crash would refuse every later read.
    (void)executor.ReplaceFile(kKmsgCursorPath, split.cursor + "\n", 0644);
  }
  return std::move(split.lines);
}

}  // namespace pelmor::guestagent::internal
