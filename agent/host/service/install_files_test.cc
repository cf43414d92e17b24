/*
 * Tests the install's file operations on real temporary folders, with wrappers around the system's
 * file system that make chosen steps fail. failingFs breaks one step of installFile and stubbornFs
 * refuses a number of removals, while calls they do not refuse reach the real files. A fake clock
 * lets the thirty seconds of retries pass without waiting, and a scripted runner stands in for the
 * command.
 */
#include "agent/host/service/install_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/scripted_runner.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

namespace fs = std::filesystem;
using atomicfile::internal::Filesystem;
using atomicfile::internal::ForwardingFilesystem;
using atomicfile::internal::Handle;

// The steps of installFile that can be made to fail, in the order it takes them.
enum class Step { kCreate, kWrite, kSync, kClose, kRename };

// The real file system with one step of installFile failing.
class failingFs final : public ForwardingFilesystem {
 public:
  explicit failingFs(Step step)
      : ForwardingFilesystem(atomicfile::internal::systemFilesystem()), step_(step) {}

  base::Result<std::unique_ptr<Handle>> createExclusive(const std::string& path,
                                                        mode_t mode) override {
    // Refused before the real call, so no temporary file exists when installFile returns.
    if (step_ == Step::kCreate) return base::Fail(base::Error("create refused"));
    auto h = ForwardingFilesystem::createExclusive(path, mode);
    if (!h) return h;
    // The real handle is wrapped so that the later steps, which go through the handle and not the
    // file system, can fail too.
    return std::unique_ptr<Handle>(new failingHandle(std::move(*h), step_));
  }
  base::Status rename(const std::string& from, const std::string& to) override {
    if (step_ == Step::kRename) return base::Fail(base::Error("rename refused"));
    return ForwardingFilesystem::rename(from, to);
  }

 private:
  class failingHandle final : public Handle {
   public:
    failingHandle(std::unique_ptr<Handle> next, Step step) : next_(std::move(next)), step_(step) {}
    base::Status Write(std::string_view data) override {
      if (step_ == Step::kWrite) return base::Fail(base::Error("disk full"));
      return next_->Write(data);
    }
    base::Status Sync() override {
      if (step_ == Step::kSync) return base::Fail(base::Error("sync refused"));
      return next_->Sync();
    }
    // Closes the real handle even when it reports a failure, so that the file is not left open
    // when installFile removes it.
    base::Status Close() override {
      base::Status closed = next_->Close();
      if (step_ == Step::kClose) return base::Fail(base::Error("close refused"));
      return closed;
    }

   private:
    std::unique_ptr<Handle> next_;
    Step step_;
  };
  Step step_;
};

// Runs installFile once for each step with that step failing, and expects the step's error, the
// old program untouched and no temporary file left over.
TEST(InstallFile, AFailureAtEachStepLeavesTheDestinationWhole) {
  struct Case {
    Step step;
    std::string error;
  } cases[] = {
      {Step::kCreate, "create refused"}, {Step::kWrite, "copy SRC: disk full"},
      {Step::kSync, "sync refused"},     {Step::kClose, "close refused"},
      {Step::kRename, "rename refused"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    dir.WriteFile("new", "the new program");
    dir.WriteFile("installed", "the old program");
    // A leftover of an earlier attempt is replaced, never reused.
    dir.WriteFile(std::string("installed") + kInstallTemp, "leftover");
    failingFs fs(c.step);
    base::Status s = internal::installFile(fs, dir.Path("new"), dir.Path("installed"), 0755);
    ASSERT_FALSE(s) << static_cast<int>(c.step);
    std::string want = c.error;
    // SRC stands for the source path, which is known only once the temporary folder exists. Only
    // the write error names it, because installFile wraps that one with "copy" and passes the
    // others on unchanged.
    if (auto at = want.find("SRC"); at != std::string::npos) want.replace(at, 3, dir.Path("new"));
    EXPECT_EQ(s.error().message(), want);
    EXPECT_EQ(dir.ReadFile("installed"), "the old program");
    // Here fs:: still means the namespace although a variable fs is in scope, since a name before
    // :: is looked up without regard to variables.
    EXPECT_FALSE(fs::exists(dir.Path(std::string("installed") + kInstallTemp)))
        << static_cast<int>(c.step);
  }
}

// A tree whose removal fails the first `failures` times.
class stubbornFs final : public ForwardingFilesystem {
 public:
  // A negative count makes the removal fail every time.
  explicit stubbornFs(int failures)
      : ForwardingFilesystem(atomicfile::internal::systemFilesystem()), failures_(failures) {}
  base::Status removeAll(const std::string& path) override {
    ++attempts;
    // With a count of 3, attempts 1 to 3 fail and the 4th removes the tree.
    if (failures_ < 0 || attempts <= failures_) {
      return base::Fail(base::Errorf("unlinkat {}: device or resource busy", path));
    }
    return ForwardingFilesystem::removeAll(path);
  }
  int attempts = 0;

 private:
  int failures_;
};

TEST(RemoveRetried, RetriesEveryHalfSecondAndLogsOnce) {
  testing::TempDir dir;
  dir.WriteFile("tree/a/b", "x");
  testing::FakeClock clock;
  testing::LogCapture log;
  stubbornFs fs(3);
  ASSERT_TRUE(internal::removeRetried(fs, dir.Path("tree"), log.log(), clock));
  EXPECT_FALSE(fs::exists(dir.Path("tree")));
  EXPECT_EQ(fs.attempts, 4);
  // Three pauses lie between the four attempts; there is none before the first or after the one
  // that succeeds.
  EXPECT_EQ(clock.Sleeps(), std::vector<base::Duration>(3, kRemoveRetry));
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"unlinkat " + dir.Path("tree") +
                                     ": device or resource busy; retrying for up to 30s"});
}

TEST(RemoveRetried, GivesUpAfterThirtySecondsWithTheLastError) {
  testing::TempDir dir;
  testing::FakeClock clock;
  testing::LogCapture log;
  stubbornFs fs(-1);
  base::Status s = internal::removeRetried(fs, dir.Path("tree"), log.log(), clock);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unlinkat " + dir.Path("tree") + ": device or resource busy");
  // One attempt at the start, then one after each half second: 30 s / 500 ms = 60 more. The last
  // pause starts at 29.5 s, and at 30 s the bound is no longer open.
  EXPECT_EQ(fs.attempts, 61);
  // The retries add no lines of their own.
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(RemoveRetried, RemovesALinkInsideWithoutFollowingIt) {
  testing::TempDir dir;
  dir.WriteFile("outside/canary", "kept");
  dir.WriteFile("tree/file", "x");
  fs::create_directory_symlink(dir.Path("outside"), dir.Path("tree/link"));
  testing::LogCapture log;
  // Goes through freshDir and the real file system, so the tree must be emptied and made again
  // while the folder behind the link keeps its file.
  ASSERT_TRUE(freshDir(dir.Path("tree"), log.log()));
  EXPECT_TRUE(fs::is_empty(dir.Path("tree")));
  EXPECT_EQ(dir.ReadFile("outside/canary"), "kept");
}

TEST(Relink, ReplacesTheLinkWithTheBareTarget) {
  testing::TempDir dir;
  // The first call finds no link to remove, which must not count as an error; the second replaces
  // the one just made.
  ASSERT_TRUE(relink("qemu-v1", dir.Path("qemu")));
  ASSERT_TRUE(relink("qemu-v2", dir.Path("qemu")));
  // Reads the link's own text, so it does not matter that nothing named qemu-v2 exists.
  EXPECT_EQ(fs::read_symlink(dir.Path("qemu")), "qemu-v2");
}

TEST(RunCommand, AFailureCarriesTheCommandAndItsOutput) {
  testing::ScriptedRunner runner;
  runner.Expect({"tar", "-xf", "a.tar", "-C", "q"}).Output("tar: a.tar: Cannot open\n").ExitCode(2);
  base::Status s =
      runCommand(base::Context::Background(), runner, {"tar", "-xf", "a.tar", "-C", "q"});
  ASSERT_FALSE(s);
  // The output's trailing newline is trimmed from the message.
  EXPECT_EQ(s.error().message(), "tar -xf a.tar -C q: exit status 2: tar: a.tar: Cannot open");
}

}  // namespace
}  // namespace pelmor::host
