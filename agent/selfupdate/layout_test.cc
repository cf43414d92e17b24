// The layout's cases that make no directory link, which run on both systems.
#include "agent/selfupdate/layout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "shared/atomicfile/atomicfile.h"
#include "testing/selfupdate/fake_task_scheduler.h"
#include "testing/selfupdate/layout_fixture.h"

namespace pelmor::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::LayoutTest;
using testing::read;
using testing::write;

// Takes each run folder message through its writer and reader, and writes some files by hand to
// show what the readers make of blank or odd text.
TEST_F(LayoutTest, RunFolderMessages) {
  // Empty text, a slash and the four kinds of white space are each refused on their own.
  for (std::string bad : {"", "a b", "a/b", "a\tb", "a\nb", "a\rb"}) {
    base::Status s = layout_.WriteTarget(bad);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("selfupdate: bad update target \""));
  }
  // The refused targets must not have left a file behind.
  EXPECT_FALSE(fs::exists(layout_.TargetPath()));
  ASSERT_TRUE(layout_.WriteTarget("stable"));
  EXPECT_EQ(read(layout_.TargetPath()), "stable\n");

  EXPECT_FALSE(layout_.TakeFailure());
  ASSERT_TRUE(layout_.WriteFailure("v2", "it did not\nstart at all"));
  EXPECT_EQ(read(layout_.FailurePath()), "v2 it did not start at all\n");
  auto failure = layout_.TakeFailure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->first, "v2");
  EXPECT_EQ(failure->second, "it did not start at all");
  EXPECT_FALSE(fs::exists(layout_.FailurePath()));
  // A blank message yields no failure but is still removed, so it is not met again.
  write(layout_.FailurePath(), "  \n");
  EXPECT_FALSE(layout_.TakeFailure());
  EXPECT_FALSE(fs::exists(layout_.FailurePath()));

  write(layout_.ResultPath(), "ok\n");
  ASSERT_TRUE(layout_.ReadResult());
  EXPECT_TRUE(layout_.ReadResult()->ok);
  EXPECT_EQ(layout_.ReadResult()->line, "");
  // The outer spaces are trimmed before the split; otherwise the leading one would make the first
  // word empty and the verdict unreadable.
  write(layout_.ResultPath(), " failed install: no \n");
  EXPECT_FALSE(layout_.ReadResult()->ok);
  EXPECT_EQ(layout_.ReadResult()->line, "install: no");
  write(layout_.ResultPath(), "okay fine");
  EXPECT_FALSE(layout_.ReadResult());

  EXPECT_EQ(layout_.StartedRelease(), "");
  ASSERT_TRUE(layout_.WriteStarted("v2"));
  EXPECT_EQ(read(layout_.StartedPath()), "v2\n");
  EXPECT_EQ(layout_.StartedRelease(), "v2");
  layout_.ClearStarted();
  EXPECT_EQ(layout_.StartedRelease(), "");
}

// Goes through Trigger's outcomes in order: no launcher, started without waiting, success,
// failure, no verdict in time, and a start that fails. The steps share one layout and one fake
// scheduler, so files and settings carry over from one to the next.
TEST_F(LayoutTest, TriggerFollowsTheTaskToItsVerdict) {
  pelmor::testing::FakeTaskScheduler tasks;
  auto [m0, e0] = layout_.Trigger(base::Context::Background(), tasks, "", "stable", false);
  ASSERT_FALSE(e0);
  EXPECT_EQ(m0, "this machine has no update launcher (stat " + layout_.LauncherPath() +
                    ": no such file or directory); reinstall pelmor to keep updating");
  // The launcher is checked first, so the scheduler was never asked.
  EXPECT_TRUE(tasks.Runs().empty());
  write(layout_.LauncherPath(), "#!/bin/sh\n");

  auto [m1, e1] = layout_.Trigger(base::Context::Background(), tasks, "", "stable", false);
  ASSERT_TRUE(e1);
  EXPECT_EQ(m1, "update run started (" +
                    (fs::path(dir_.path()) / "log" / "pelmor-update.log").string() + ")");
  EXPECT_EQ(tasks.Runs(), std::vector<std::string>{"pelmor-update"});

  // An old verdict is not this run's: the wait goes on until the new one.
  write(layout_.ResultPath(), "ok old");
  // Dated an hour back, the verdict is well before the bound Trigger sets, one second ahead of its
  // start.
  fs::last_write_time(layout_.ResultPath(),
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  layout_.SetTriggerTimings(
      {.poll = std::chrono::milliseconds(5), .limit = std::chrono::seconds(5)});
  std::thread writer;
  // The writer waits 50 ms against a poll of 5 ms, so Trigger looks at the old verdict several
  // times before the new one replaces it.
  tasks.on_run = [&] {
    writer = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // As the launcher leaves it: whole, by an atomic replace.
      ASSERT_TRUE(
          atomicfile::Write(layout_.ResultPath(), "ok updated to v2 (agent)\n", 0644, 0755));
    });
  };
  auto [m2, e2] = layout_.Trigger(base::Context::Background(), tasks, "upd", "v2", true);
  // Joined before the assertion, because a failing ASSERT returns at once and destroying a thread
  // that is still joinable ends the whole process.
  writer.join();
  ASSERT_TRUE(e2) << e2.error().message();
  EXPECT_EQ(m2, "updated to v2 (agent)");
  EXPECT_EQ(read(layout_.TargetPath()), "v2\n");

  // This verdict is written while the task is being started, so it is there at the first look and
  // no pause is needed.
  tasks.on_run = [&] { write(layout_.ResultPath(), "failed install: nope"); };
  auto [m3, e3] = layout_.Trigger(base::Context::Background(), tasks, "", "v2", true);
  ASSERT_FALSE(e3);
  EXPECT_EQ(m3, "install: nope");
  EXPECT_EQ(e3.error().message(), "install: nope");

  // With no result file and no writer, the wait can only end at the limit, which is shortened to
  // 30 ms.
  fs::remove(layout_.ResultPath());
  tasks.on_run = nullptr;
  layout_.SetTriggerTimings(
      {.poll = std::chrono::milliseconds(5), .limit = std::chrono::milliseconds(30)});
  auto [m4, e4] = layout_.Trigger(base::Context::Background(), tasks, "", "v2", true);
  ASSERT_FALSE(e4);
  EXPECT_EQ(m4, "the pelmor-update task left no verdict within 30ms");

  tasks.status = base::Fail(base::Error("exit status 1"));
  // The output is trimmed before it goes into the brackets after the cause. As the call does not
  // wait, the text is looked for in the status and not in the message.
  tasks.output = " no such task \n";
  auto [m5, e5] = layout_.Trigger(base::Context::Background(), tasks, "", "v2", false);
  ASSERT_FALSE(e5);
  EXPECT_EQ(e5.error().message(), "start pelmor-update: exit status 1 (no such task)");
}

}  // namespace
}  // namespace pelmor::selfupdate
