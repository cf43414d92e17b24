/*
 * Checks how journalctl output is split and how the cursor file moves from one reading to the
 * next. A fake executor holds the files and scripts the answer to each command line, so a test can
 * follow several readings in a row through the one cursor path. The last test runs two readings on
 * separate threads to check that they share a lock.
 */
#include "agent/guestagent/readings/readings_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/guestagent/fake_executor.h"

namespace pelmor::guestagent::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// These flags are written out again here rather than taken from the code, so a change to the
// journalctl call has to be made in both places.
const std::vector<std::string> kJournal = {"journalctl", "-k",         "-p",
                                           "warning",    "--no-pager", "--show-cursor"};

std::vector<std::string> journal(std::vector<std::string> from) {
  std::vector<std::string> argv = kJournal;
  argv.insert(argv.end(), from.begin(), from.end());
  return argv;
}

TEST(SplitJournalCursorTest, LinesNoticesAndTheLastCursor) {
  // The blank line and the "-- Boot 0123 --" notice go, two messages stay, and the second cursor
  // line overwrites the first: "s=1;i=9" with its outer spaces trimmed.
  JournalLines split = splitJournalCursor(
      "Dec 26 10:00:01 guest kernel: oops one\n"
      "\n"
      "-- Boot 0123 --\n"
      "  Dec 26 10:00:02 guest kernel: two  \n"
      "-- cursor: s=1;i=2\n"
      "-- cursor:  s=1;i=9 \n");
  // The second message keeps its two spaces at either end, because lines are returned as printed.
  EXPECT_THAT(split.lines, ElementsAre("Dec 26 10:00:01 guest kernel: oops one",
                                       "  Dec 26 10:00:02 guest kernel: two  "));
  EXPECT_EQ(split.cursor, "s=1;i=9");
  JournalLines none = splitJournalCursor("-- No entries --\n-- cursor: s=1;i=3\n");
  EXPECT_THAT(none.lines, IsEmpty());
  EXPECT_EQ(none.cursor, "s=1;i=3");
  // It opens like a notice but lacks the closing " --", so it counts as a message.
  EXPECT_EQ(splitJournalCursor("-- not a notice\n").lines.size(), 1u);
}

TEST(RecentKernelErrorsTest, TheFirstReadingTakesTheLast100AndEachLaterOneWhatFollows) {
  testing::FakeExecutor fake;
  fake.runner.Expect(journal({"-n", "100"})).Output("kernel: a\n-- cursor: c1\n");
  EXPECT_THAT(recentKernelErrors(base::Context::Background(), fake), ElementsAre("kernel: a"));
  EXPECT_EQ(fake.File(kKmsgCursorPath), "c1\n");
  // Nothing new: a notice and the same cursor.
  fake.runner.Expect(journal({"--after-cursor", "c1"})).Output("-- No entries --\n-- cursor: c1\n");
  EXPECT_THAT(recentKernelErrors(base::Context::Background(), fake), IsEmpty());
  // The empty reading stored c1 again, so this one also starts after c1; only now does the file
  // move on to c2.
  fake.runner.Expect(journal({"--after-cursor", "c1"})).Output("kernel: b\n-- cursor: c2\n");
  EXPECT_THAT(recentKernelErrors(base::Context::Background(), fake), ElementsAre("kernel: b"));
  EXPECT_EQ(fake.File(kKmsgCursorPath), "c2\n");
  EXPECT_TRUE(fake.runner.Verify());
}

TEST(RecentKernelErrorsTest, ARefusedCursorIsReplacedByAFreshRead) {
  testing::FakeExecutor fake;
  fake.AddFile(kKmsgCursorPath, "s=1;i=\n");  // torn by a crash
  fake.runner.Expect(journal({"--after-cursor", "s=1;i="}))
      .Output("Failed to seek to cursor: Invalid argument\n")
      .ExitCode(1);
  fake.runner.Expect(journal({"-n", "100"})).Output("kernel: warned\n-- cursor: s=1;i=7\n");
  EXPECT_THAT(recentKernelErrors(base::Context::Background(), fake), ElementsAre("kernel: warned"));
  EXPECT_EQ(fake.File(kKmsgCursorPath), "s=1;i=7\n");
  EXPECT_TRUE(fake.runner.Verify());
}

TEST(RecentKernelErrorsTest, AJournalThatCannotBeReadLeavesTheCursorAlone) {
  testing::FakeExecutor fake;
  fake.runner.Expect(journal({"-n", "100"})).ExitCode(1);
  EXPECT_THAT(recentKernelErrors(base::Context::Background(), fake), IsEmpty());
  // A failed read returns before the cursor is written, so no file appears.
  EXPECT_EQ(fake.File(kKmsgCursorPath), std::nullopt);

  // A blank cursor file counts as none; both reads failing keep the stored text.
  fake.AddFile(kKmsgCursorPath, "c1\n");
  fake.runner.Expect(journal({"--after-cursor", "c1"})).ExitCode(1);
  fake.runner.Expect(journal({"-n", "100"})).ExitCode(1);
  EXPECT_THAT(recentKernelErrors(base::Context::Background(), fake), IsEmpty());
  EXPECT_EQ(fake.File(kKmsgCursorPath), "c1\n");
  // A file of white space trims to nothing, so the read takes the last 100 lines as if no cursor
  // were stored.
  fake.AddFile(kKmsgCursorPath, " \n");
  fake.runner.Expect(journal({"-n", "100"})).Output("kernel: x\n");  // no cursor came back
  EXPECT_THAT(recentKernelErrors(base::Context::Background(), fake), ElementsAre("kernel: x"));
  // Since the output named no cursor, nothing is written and the file keeps its blank text.
  EXPECT_EQ(fake.File(kKmsgCursorPath), " \n");
  EXPECT_TRUE(fake.runner.Verify());
}

// The result of the cursor write is not checked, so the line that was read still reaches the
// caller.
TEST(RecentKernelErrorsTest, AnUnwritableCursorStillReportsTheLines) {
  testing::FakeExecutor fake;
  fake.FailWrite(kKmsgCursorPath, base::Error("read-only file system"));
  fake.runner.Expect(journal({"-n", "100"})).Output("kernel: a\n-- cursor: c1\n");
  EXPECT_THAT(recentKernelErrors(base::Context::Background(), fake), ElementsAre("kernel: a"));
}

TEST(RecentKernelErrorsTest, TwoReadingsAtOnceReportALineOnce) {
  testing::FakeExecutor fake;
  std::mutex mutex;
  std::condition_variable changed;
  int in_journal = 0;
  // The wait gives up the test's own mutex, so a second reply could enter and raise the count to
  // 2. While the readings take turns, the first reply sits out its 300 ms and the second does the
  // same after it.
  fake.runner.ExpectPrefix({"journalctl"}).Times(0).Reply([&](const testing::RecordedCall& call) {
    // Stay in the journal until a second reading joins, or a while: readings that share the
    // cursor never meet here, so the wait runs out.
    std::unique_lock lock(mutex);
    ++in_journal;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return in_journal > 1; });
    --in_journal;
    base::RunResult result;
    // The last argument tells the reads apart: "100" when no cursor was stored, otherwise the
    // cursor itself. The line is therefore handed out only to a reading that found no cursor file.
    result.output = call.argv.back() == "100" ? "kernel: once\n-- cursor: c1\n"
                                              : "-- No entries --\n-- cursor: c1\n";
    return result;
  });
  std::vector<std::string> first, second;
  {
    // The inner block ends by joining both threads, so the two vectors are complete before their
    // sizes are read.
    std::jthread a([&] { first = recentKernelErrors(base::Context::Background(), fake); });
    std::jthread b([&] { second = recentKernelErrors(base::Context::Background(), fake); });
  }
  // Either thread may go first, so only the sum is fixed. If both loaded the cursor before one of
  // them stored it, both would ask for the last 100 lines and the sum would be 2.
  EXPECT_EQ(first.size() + second.size(), 1u);
}

}  // namespace
}  // namespace pelmor::guestagent::internal
