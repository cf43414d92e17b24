/*
 * Runs `follow` on a background task over real log files and watches the text it prints. `Follow`
 * starts the task and `Sync` proves that a given file is being tailed; a test appends the lines it
 * checks only after that, because the follower begins at the file's end and would skip earlier
 * ones. The context, the watched buffer and the exit code are shared with the task, so `code_` is
 * read only after cancelling and waiting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <streambuf>

#include "agent/cli/cli_test_fixture.h"
#include "agent/cli/logs.h"
#include "agent/host/service/capped_log.h"
#include "base/output_file.h"
#include "base/task_group.h"
#include "testing/watched_buf.h"

namespace pelmor::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

void Append(const std::string& path, std::string_view bytes) {
  base::Result<base::OutputFile> file =
      base::OutputFile::Open(path, {.mode = base::OutputFile::Mode::kAppend});
  ASSERT_TRUE(file.has_value()) << file.error().message();
  const base::Status wrote = file->Write(bytes);
  ASSERT_TRUE(wrote.has_value()) << wrote.error().message();
}

class LogFollowTest : public CliTest {
 protected:
  // These lines exist before any follower starts, so one showing up in the output means old text
  // was printed.
  LogFollowTest() {
    dir_.WriteFile("log/pelmor-agent.log", "old host line\n");
    dir_.WriteFile("log/pelmor-guest.log", "old qemu line\n");
    dir_.WriteFile("log/guest-console.log", "old console line\n");
  }
  // Cancelling comes first, because `follow` runs until its context ends and the wait would
  // otherwise hang. Both must happen before the members the task uses are destroyed.
  ~LogFollowTest() override {
    cancel_();
    tasks_.Wait();
  }

  void Follow(Choice choice, std::string filter = "") {
    // The choice and filter are captured by copy, as the task outlives this call.
    tasks_.Go([this, choice, filter] { code_ = follow(ctx_, choice, filter, "", out_, err_); });
  }
  // Writes a marker to `path` until the follower shows it: then it follows that file.
  void Sync(const std::string& path, const std::string& label) {
    // Each try writes a new marker, because one written before the follower opened the file is
    // never shown. Twenty tries of 700 ms give it about 14 seconds. The label must be padded to
    // five characters, as the printer pads it.
    for (int i = 0; i < 20; ++i) {
      const std::string marker = "sync " + std::to_string(i);
      Append(path, marker + "\n");
      if (buf_.WaitFor(label + " | " + marker + "\n", 700ms)) return;
    }
    FAIL() << "the follower never showed " << path;
  }
  std::string Log(const char* name) const { return logFile(name); }

  // `ctx_` and `cancel_` are copied from `pair_`, and `out_` writes into `buf_`, so the order of
  // these members matters.
  std::pair<base::Context, base::CancelFunc> pair_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = pair_.first;
  base::CancelFunc cancel_ = pair_.second;
  testing::WatchedBuf buf_;
  std::ostream out_{&buf_};
  std::ostringstream err_;
  int code_ = -1;
  base::TaskGroup tasks_;
};

TEST_F(LogFollowTest, NewLinesOfEverySurfaceWithinASecondAndNothingOld) {
  Follow(Choice::kBoth);
  Sync(Log("pelmor-agent.log"), "host ");
  Sync(Log("pelmor-guest.log"), "qemu ");
  Sync(Log("guest-console.log"), "guest");
  const auto start = std::chrono::steady_clock::now();
  // The carriage return must be gone from the printed line, not only the line feed.
  Append(Log("pelmor-agent.log"), "fresh host\r\n");
  EXPECT_TRUE(buf_.WaitFor("host  | fresh host\n", 1000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  EXPECT_THAT(buf_.Text(), Not(HasSubstr("old")));
  cancel_();
  tasks_.Wait();
  EXPECT_EQ(code_, 0);
}

TEST_F(LogFollowTest, ALineWithoutItsLineFeedIsHeldBack) {
  Follow(Choice::kHost);
  Sync(Log("pelmor-guest.log"), "qemu ");
  Append(Log("pelmor-guest.log"), "par");
  Sync(Log("pelmor-agent.log"), "host ");  // at least one tick of the qemu tail has passed
  Sync(Log("pelmor-agent.log"), "host ");
  EXPECT_THAT(buf_.Text(), Not(HasSubstr("| par")));
  // The held "par" and this "tial" must come out as one line.
  Append(Log("pelmor-guest.log"), "tial\n");
  EXPECT_TRUE(buf_.WaitFor("qemu  | partial\n", 1500ms));
}

TEST_F(LogFollowTest, ACappedLogIsFollowedAcrossItsRotations) {
  // Each line below is 30 bytes with its line feed, so six make 180 and cross the 100-byte cap at
  // least once.
  base::Result<std::unique_ptr<host::cappedLog>> log =
      host::openCappedLog(Log("pelmor-agent.log"), 100);
  ASSERT_TRUE(log);
  Follow(Choice::kHost);
  Sync(Log("pelmor-agent.log"), "host ");
  for (int i = 0; i < 6; ++i) {
    const std::string line = "rotating line number " + std::to_string(i) + " of six";
    ASSERT_TRUE((*log)->Write(line + "\n"));
    // Waiting for each line before writing the next lets the follower read it before a rotation
    // moves it away.
    EXPECT_TRUE(buf_.WaitFor("host  | " + line + "\n", 1500ms)) << line;
  }
  EXPECT_TRUE(std::filesystem::exists(Log("pelmor-agent.log") + ".1"));  // it did rotate
}

TEST_F(LogFollowTest, ATruncatedFileIsReadAgainFromItsStart) {
  Follow(Choice::kGuest);
  Sync(Log("guest-console.log"), "guest");
  std::filesystem::resize_file(Log("guest-console.log"), 0);
  // The new file holds 6 bytes, fewer than the 24 or more already followed (17 old and at least 7
  // of a marker). That smaller size is how the tail notices the truncation.
  Append(Log("guest-console.log"), "after\n");
  EXPECT_TRUE(buf_.WaitFor("guest | after\n", 1500ms));
}

TEST_F(LogFollowTest, TheFilterDropsOtherLines) {
  Follow(Choice::kGuest, "keep");
  Append(Log("guest-console.log"), "");
  // `Sync` would not work here, since the filter drops its markers. The pair is appended until
  // "keep" shows; the "drop" line precedes it in the file, so it would have been printed first.
  for (int i = 0; i < 20 && !buf_.WaitFor("keep", 0ms); ++i) {
    Append(Log("guest-console.log"), "drop this\nkeep this\n");
    buf_.WaitFor("keep", 700ms);
  }
  EXPECT_THAT(buf_.Text(), HasSubstr("guest | keep this\n"));
  EXPECT_THAT(buf_.Text(), Not(HasSubstr("drop")));
}

TEST_F(LogFollowTest, NoSurfaceToFollowIsOne) {
  // An empty GUEST_SERIAL leaves the guest choice with no file, so `follow` returns 1 at once
  // instead of waiting.
  dir_.WriteFile("config.env", "GUEST_SERIAL=\n");
  std::ostringstream out, err;
  EXPECT_EQ(follow(ctx_, Choice::kGuest, "", "", out, err), 1);
  EXPECT_THAT(err.str(), ::testing::StartsWith("guest surface unavailable: this machine does not "
                                               "capture the guest console"));
  // A missing file is its own surface's complaint; the others go on.
  std::filesystem::remove(Log("pelmor-guest.log"));
  // The timeout ends the follow by itself, so it can run on the test's own thread. The result is 0
  // although the qemu file is missing, since there were surfaces to try.
  auto [ctx, cancel] = base::WithTimeout(ctx_, 100ms);
  EXPECT_EQ(follow(ctx, Choice::kHost, "", "", out, err), 0);
  EXPECT_THAT(err.str(), HasSubstr("qemu surface unavailable: open " + Log("pelmor-guest.log") +
                                   ": no such file or directory\n"));
}

}  // namespace
}  // namespace pelmor::cli
