/*
 * Tests crash-proof file replacement and folder flushing on Linux, against real files in temporary
 * folders. Order of operations and failure handling are checked through a filesystem that performs
 * the real calls, keeps a log of them and can make one of them fail; the tests hand it to the
 * internal functions and then compare the log and the folder's contents. Modes, error texts,
 * planted files and concurrent writers are checked mostly through the public functions, where only
 * the result on disk or the returned error counts. The failure settings must be in place before
 * the call under test, and one injected failure serves one call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/atomicfile/atomicfile.h"
#include "shared/atomicfile/filesystem.h"
#include "testing/file_mode.h"
#include "testing/ordinary_user.h"
#include "testing/temp_dir.h"

namespace pelmor::atomicfile {
namespace {

using pelmor::testing::ModeOf;
using pelmor::testing::ScopedUmask;

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::Not;
using ::testing::StartsWith;

// The names in a folder.
std::set<std::string> EntriesOf(const std::string& folder) {
  std::set<std::string> names;
  // The iterator leaves out only "." and "..", so a hidden temporary file left behind shows up
  // here and fails the comparison.
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Whether `path` is a temporary file of the writer's for `target`.
bool IsTemporaryOf(const std::string& path, const std::string& target) {
  // For a bare name rfind gives npos, and npos + 1 wraps to 0, so the whole target counts as the
  // name. "/d/state.json" gives the prefix "/d/.state.json.tmp-", "alerts.json" gives
  // ".alerts.json.tmp-".
  const size_t name_at = target.rfind('/') + 1;
  const std::string prefix = target.substr(0, name_at) + "." + target.substr(name_at) + ".tmp-";
  // The prefix test has to come first: substr throws when its start lies beyond the end of a
  // shorter path.
  return path.starts_with(prefix) &&
         std::regex_match(path.substr(prefix.size()), std::regex("[0-9a-f]{16}"));
}

// The real operations, recorded one line each ("openDir <path>", "sync <path>" ...), with an
// injected failure at the first call of one kind of operation on a path ending in `fail_suffix`.
class RecordingFilesystem final : public internal::ForwardingFilesystem {
 public:
  RecordingFilesystem() : ForwardingFilesystem(internal::systemFilesystem()) {}
  std::vector<std::string> calls;
  std::string fail_op;             // "write", "sync", "close", "rename", "openDir", "openFile"
  std::string fail_suffix;         // "" matches every path
  bool fail_on_temporary = false;  // match the temporary files instead of fail_suffix
  base::Error injected = base::Error::FromErrno(EIO, "injected");

  base::Result<std::unique_ptr<internal::Handle>> openDir(const std::string& path) override {
    // The real open runs while the arguments are evaluated, before Open logs it or decides on a
    // failure. An injected failure therefore replaces the result of an open that did take place.
    return Open("openDir", path, real_.openDir(path));
  }
  base::Result<std::unique_ptr<internal::Handle>> openFile(const std::string& path) override {
    return Open("openFile", path, real_.openFile(path));
  }
  base::Result<std::unique_ptr<internal::Handle>> createExclusive(const std::string& path,
                                                                  mode_t mode) override {
    // Set before the attempt, so a refused name is noted too; when a clash leads to a second try,
    // the later name replaces it.
    temporary = path;
    return Open("create", path, real_.createExclusive(path, mode));
  }
  std::string temporary;  // the last file created
  // Logged but never made to fail: fail_op has no effect on mkdirAll or remove.
  base::Status mkdirAll(const std::string& path, mode_t mode) override {
    calls.push_back("mkdirAll " + path);
    return real_.mkdirAll(path, mode);
  }
  base::Status rename(const std::string& from, const std::string& to) override {
    calls.push_back("rename " + from);
    // Unlike the steps on a handle, a failing rename is stopped before the real call. Otherwise
    // the target would already hold the new content and the test for kept old content could not
    // pass.
    if (ShouldFail("rename", from)) return base::Fail(injected);
    return real_.rename(from, to);
  }
  base::Status remove(const std::string& path) override {
    calls.push_back("remove " + path);
    return real_.remove(path);
  }

  bool ShouldFail(const std::string& op, const std::string& path) {
    // A temporary name ends in random digits, so no suffix chosen beforehand can match it; the
    // ".tmp-" inside it is looked for instead, and fail_suffix is then ignored.
    const bool match =
        fail_on_temporary ? path.find(".tmp-") != std::string::npos : path.ends_with(fail_suffix);
    if (op != fail_op || !match) return false;
    // No operation has an empty name, so clearing this switches injection off, as does the initial
    // empty value. Later calls of the same kind go through to the real system.
    fail_op.clear();  // once
    return true;
  }

 private:
  // Wraps a real handle and reports to the filesystem that made it. It keeps a plain reference to
  // that owner and must not outlive it.
  class RecordingHandle final : public internal::Handle {
   public:
    RecordingHandle(RecordingFilesystem& owner, std::string path,
                    std::unique_ptr<internal::Handle> real)
        : owner_(owner), path_(std::move(path)), real_(std::move(real)) {}
    base::Status Write(std::string_view data) override { return Step("write", real_->Write(data)); }
    base::Status Sync() override { return Step("sync", real_->Sync()); }
    // A failed close has still released the file, as on Linux.
    base::Status Close() override { return Step("close", real_->Close()); }

   private:
    // `real` is the outcome of a call already made by the time this runs. An injected failure only
    // swaps the result: a "failed" write has put its bytes in the file, and a "failed" close has
    // closed it.
    base::Status Step(const std::string& op, base::Status real) {
      owner_.calls.push_back(op + " " + path_);
      if (owner_.ShouldFail(op, path_)) return base::Fail(owner_.injected);
      return real;
    }
    RecordingFilesystem& owner_;
    std::string path_;
    std::unique_ptr<internal::Handle> real_;
  };

  base::Result<std::unique_ptr<internal::Handle>> Open(
      const std::string& op, const std::string& path,
      base::Result<std::unique_ptr<internal::Handle>> real) {
    calls.push_back(op + " " + path);
    // A genuine error passes through unchanged and does not use up the injected failure.
    if (!real) return real;
    if (ShouldFail(op, path)) return base::Fail(injected);
    return std::make_unique<RecordingHandle>(*this, path, std::move(*real));
  }

  internal::Filesystem& real_ = internal::systemFilesystem();
};

TEST(WriteTest, ReplacesTheFileAndFlushesItsFolder) {
  pelmor::testing::TempDir dir;
  std::string target = dir.Path("state.json");
  // The old content is the longer one, so writing over it in place without truncation would leave
  // a visible tail.
  dir.WriteFile("state.json", "old content, longer than the new");
  RecordingFilesystem recording;
  ASSERT_TRUE(internal::write(recording, target, "new", 0600, 0700));
  EXPECT_EQ(dir.ReadFile("state.json"), "new");
  const std::string temp = recording.temporary;
  EXPECT_TRUE(IsTemporaryOf(temp, target)) << temp;
  EXPECT_EQ(EntriesOf(dir.path()), std::set<std::string>{"state.json"});
  // The order is the guarantee: the data is flushed before the rename makes it visible, and the
  // folder is flushed after the rename so that the new name lasts. ElementsAre also rejects any
  // extra call.
  EXPECT_THAT(recording.calls,
              ElementsAre("mkdirAll " + dir.path(), "create " + temp, "write " + temp,
                          "sync " + temp, "close " + temp, "rename " + temp,
                          "openDir " + dir.path(), "sync " + dir.path(), "close " + dir.path()));
}

TEST(WriteTest, AFailedStepKeepsTheOldContentAndLeavesNoTemporaryFile) {
  for (std::string step : {"write", "sync", "close", "rename"}) {
    SCOPED_TRACE(step);
    pelmor::testing::TempDir dir;
    std::string target = dir.Path("record");
    dir.WriteFile("record", "old");
    RecordingFilesystem recording;
    recording.fail_op = step;
    // Keeps the failure on the temporary file, away from the folder, which is synced and closed as
    // well.
    recording.fail_on_temporary = true;
    base::Status status = internal::write(recording, target, "new", 0600, 0700);
    ASSERT_FALSE(status);
    // The step's own error, not wrapped.
    EXPECT_TRUE(status.error().Is(recording.injected));
    EXPECT_EQ(status.error().message(), recording.injected.message());
    EXPECT_EQ(dir.ReadFile("record"), "old");
    EXPECT_EQ(EntriesOf(dir.path()), std::set<std::string>{"record"});
    // The file is closed exactly once in every case.
    const std::string temp = recording.temporary;
    int closes = 0;
    // Each comparison adds 0 or 1. After a failed write or sync the cleanup does the closing;
    // after a failed close or rename the file is already closed and must not be closed again.
    for (const std::string& call : recording.calls) closes += call == "close " + temp;
    EXPECT_EQ(closes, 1);
    EXPECT_THAT(recording.calls, Contains("remove " + temp));
    // The folder is flushed only after a successful rename, so an abandoned write never gets that
    // far.
    EXPECT_THAT(recording.calls, Not(Contains("openDir " + dir.path())));
  }
}

TEST(WriteTest, AFailedFolderFlushAfterTheRenameKeepsTheNewContent) {
  pelmor::testing::TempDir dir;
  dir.WriteFile("record", "old");
  RecordingFilesystem recording;
  recording.fail_op = "sync";
  // The temporary file's path goes on past the folder's, so its own sync does not match; the first
  // sync to match is the folder's, after the rename.
  recording.fail_suffix = dir.path();
  base::Status status = internal::write(recording, dir.Path("record"), "new", 0600, 0700);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(recording.injected));
  // An error at this last step does not mean the old content is still there: the rename has
  // already happened and is not undone.
  EXPECT_EQ(dir.ReadFile("record"), "new");
  EXPECT_EQ(recording.calls.back(), "close " + dir.path());
}

TEST(WriteTest, WhatLiesAtTheOldFixedTemporaryNameIsNeitherFollowedNorReused) {
  pelmor::testing::TempDir dir;
  dir.WriteFile("record", "old");
  // A link planted where a fixed temporary name would be, and a stale file from a crash.
  dir.WriteFile("victim", "not to be touched");
  // Opening this name for writing would follow the link and overwrite "victim".
  fs::create_symlink(dir.Path("victim"), dir.Path("record.tmp"));
  dir.WriteFile("other.tmp", "a torn write from a crash, much longer than the new content");
  // Differs from the 0600 asked for below, so a reused stale file would also show by its mode.
  ASSERT_EQ(::chmod(dir.Path("other.tmp").c_str(), 0644), 0);
  ASSERT_TRUE(Write(dir.Path("record"), "new", 0600, 0700));
  ASSERT_TRUE(Write(dir.Path("other"), "new", 0600, 0700));
  EXPECT_EQ(dir.ReadFile("record"), "new");
  EXPECT_EQ(dir.ReadFile("victim"), "not to be touched");
  EXPECT_TRUE(fs::is_symlink(dir.Path("record.tmp")));
  EXPECT_EQ(ModeOf(dir.Path("record")), 0600u);
  EXPECT_EQ(ModeOf(dir.Path("other")), 0600u);
  EXPECT_EQ(EntriesOf(dir.path()),
            (std::set<std::string>{"other", "other.tmp", "record", "record.tmp", "victim"}));
}

TEST(WriteTest, ConcurrentWritersEachLeaveAWholeFile) {
  pelmor::testing::TempDir dir;
  const std::string target = dir.Path("shared.json");
  // Different letters and different lengths: a mixture of both writers or a file cut short equals
  // neither string.
  const std::string contents[] = {std::string(256 << 10, 'a'), std::string(64 << 10, 'b')};
  // The target must exist before the threads start, or the reader's first look could find no file.
  ASSERT_TRUE(Write(target, contents[1], 0644, 0755));
  std::atomic<int> failures = 0;
  {
    // The jthreads join when this vector goes out of scope, so the checks after the block run once
    // both writers have finished.
    std::vector<std::jthread> writers;
    for (const std::string& content : contents) {
      writers.emplace_back([&] {
        for (int i = 0; i < 50; ++i) failures += !Write(target, content, 0644, 0755);
      });
    }
    // A reader meanwhile only ever sees one writer's whole content.
    for (int i = 0; i < 200; ++i) {
      std::string seen = dir.ReadFile("shared.json");
      EXPECT_TRUE(seen == contents[0] || seen == contents[1]) << seen.size() << " bytes";
    }
  }
  EXPECT_EQ(failures, 0);
  std::string last = dir.ReadFile("shared.json");
  EXPECT_TRUE(last == contents[0] || last == contents[1]);
  EXPECT_EQ(EntriesOf(dir.path()), std::set<std::string>{"shared.json"});
}

TEST(WriteTest, BareFileNameCreatesNoFolderAndFlushesTheWorkingFolder) {
  pelmor::testing::TempDir dir;
  // A bare name is resolved against the working folder, which has to be the temporary one for
  // ReadFile to find the result.
  pelmor::testing::ScopedWorkingDir in(dir.path());
  RecordingFilesystem recording;
  ASSERT_TRUE(internal::write(recording, "alerts.json", "[]", 0644, 0755));
  EXPECT_EQ(dir.ReadFile("alerts.json"), "[]");
  const std::string temp = recording.temporary;
  EXPECT_TRUE(IsTemporaryOf(temp, "alerts.json")) << temp;
  // The folder of a bare name is ".", for which mkdirAll is skipped; the flush after the rename
  // still happens, on ".".
  EXPECT_THAT(recording.calls,
              ElementsAre("create " + temp, "write " + temp, "sync " + temp, "close " + temp,
                          "rename " + temp, "openDir .", "sync .", "close ."));
  // And through the public entry point.
  ASSERT_TRUE(Write("other", "x", 0644, 0755));
  EXPECT_EQ(dir.ReadFile("other"), "x");
}

TEST(WriteTest, CreatesMissingFoldersWithTheFolderModeWhateverTheUmask) {
  pelmor::testing::TempDir dir;
  ASSERT_EQ(::mkdir(dir.Path("existing").c_str(), 0711), 0);
  // Set after the plain mkdir above, which is subject to the umask. With 077 in force, 0755 would
  // shrink to 0700 and 0644 to 0600 if the modes were merely passed to the system.
  ScopedUmask umask(077);
  ASSERT_TRUE(Write(dir.Path("existing/a/b/shared.json"), "{}", 0644, 0755));
  EXPECT_EQ(ModeOf(dir.Path("existing")), 0711u) << "a folder that was there keeps its mode";
  EXPECT_EQ(ModeOf(dir.Path("existing/a")), 0755u);
  EXPECT_EQ(ModeOf(dir.Path("existing/a/b")), 0755u);
  EXPECT_EQ(ModeOf(dir.Path("existing/a/b/shared.json")), 0644u);
  EXPECT_EQ(dir.ReadFile("existing/a/b/shared.json"), "{}");
}

TEST(WriteTest, FileModeIsExact) {
  pelmor::testing::TempDir dir;
  // Under umask 022 only 0666 would be changed, to 0644; the other three pass through it whole.
  // From the second round on the file exists with the previous mode, so this also shows that the
  // old file's mode is not carried over.
  for (mode_t mode : {0600u, 0640u, 0644u, 0666u}) {
    ScopedUmask umask(022);
    ASSERT_TRUE(Write(dir.Path("f"), "x", mode, 0700));
    EXPECT_EQ(ModeOf(dir.Path("f")), mode);
  }
}

TEST(WriteTest, ErrorsAreTheSystemsInGoForm) {
  pelmor::testing::TempDir dir;
  // A target whose name leaves no room for the temporary file's.
  const std::string target = dir.Path(std::string(250, 't'));
  base::Status status = Write(target, "x", 0600, 0700);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(),
              StartsWith("open " + dir.Path("." + std::string(250, 't') + ".tmp-")));
  EXPECT_THAT(status.error().message(), EndsWith(": file name too long"));
  EXPECT_EQ(status.error().Errno(), ENAMETOOLONG);

  // A folder in the way of the target's folder.
  dir.WriteFile("plain", "");
  status = Write(dir.Path("plain/sub/x"), "x", 0600, 0700);
  ASSERT_FALSE(status);
  // The error names the path element that is in the way, not the whole folder that was asked for.
  EXPECT_EQ(status.error().message(), "mkdir " + dir.Path("plain") + ": not a directory");
}

TEST(WriteTest, PermissionErrorAnswersIsPermission) {
  // Root writes into any folder.
  if (::geteuid() == 0) return pelmor::testing::RerunAsOrdinaryUser();
  pelmor::testing::TempDir dir;
  // Mode 0500 allows listing and entering but not creating. The folder exists, so making folders
  // succeeds and the failure comes from creating the temporary file, whose name the message
  // carries.
  ASSERT_EQ(::mkdir(dir.Path("locked").c_str(), 0500), 0);
  base::Status status = Write(dir.Path("locked/x"), "x", 0600, 0700);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(), StartsWith("open " + dir.Path("locked/.x.tmp-")));
  EXPECT_THAT(status.error().message(), EndsWith(": permission denied"));
  EXPECT_TRUE(status.error().IsPermission());
}

TEST(SyncDirTest, MissingFolderAnswersIsNotExist) {
  pelmor::testing::TempDir dir;
  base::Status status = SyncDir(dir.Path("missing"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "open " + dir.Path("missing") + ": no such file or directory");
  EXPECT_TRUE(status.error().IsNotExist());
  EXPECT_TRUE(SyncDir(dir.path()));
}

TEST(SyncDirTest, AFailedFlushStillCloses) {
  pelmor::testing::TempDir dir;
  RecordingFilesystem recording;
  // With fail_suffix left empty any path matches, so the first sync fails.
  recording.fail_op = "sync";
  base::Status status = internal::syncDir(recording, dir.path());
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(recording.injected));
  EXPECT_THAT(recording.calls,
              ElementsAre("openDir " + dir.path(), "sync " + dir.path(), "close " + dir.path()));
}

TEST(SyncTreeTest, FlushesFoldersBeforeTheirContentsAndSkipsLinks) {
  pelmor::testing::TempDir dir;
  dir.WriteFile("root/b.txt", "b");
  dir.WriteFile("root/a/z.txt", "z");
  dir.WriteFile("root/a/inner/y.txt", "y");
  ASSERT_EQ(::mkdir(dir.Path("root/c").c_str(), 0700), 0);
  fs::create_symlink("b.txt", dir.Path("root/link-to-file"));
  fs::create_directory_symlink("a", dir.Path("root/link-to-folder"));
  fs::create_symlink("nowhere", dir.Path("root/dangling"));
  // A fifo is neither folder nor regular file, so it must be skipped by type: opening one to read
  // can block until a writer appears.
  ASSERT_EQ(::mkfifo(dir.Path("root/a/fifo").c_str(), 0600), 0);

  RecordingFilesystem recording;
  std::string root = dir.Path("root");
  ASSERT_TRUE(internal::syncTree(recording, root));
  std::vector<std::string> expected;
  // Entries are visited in byte order and depth first, so all of "a" comes before "b.txt", and
  // "inner" before "z.txt". The links and the fifo are absent; following "link-to-folder" would
  // add the contents of "a" a second time.
  for (std::string entry : {"openDir ", "openDir /a", "openDir /a/inner", "openFile /a/inner/y.txt",
                            "openFile /a/z.txt", "openFile /b.txt", "openDir /c"}) {
    size_t space = entry.find(' ');
    // The first entry ends in its space, so substr starts exactly at the end and gives "", leaving
    // the root itself; "openDir /a" gives root + "/a".
    std::string path = root + entry.substr(space + 1);
    std::string op = entry.substr(0, space);
    expected.push_back(op + " " + path);
    // Each folder is closed again before its entries are visited, so the three calls stay together
    // at any depth.
    expected.push_back("sync " + path);
    expected.push_back("close " + path);
  }
  EXPECT_THAT(recording.calls, ElementsAreArray(expected));
  EXPECT_TRUE(SyncTree(root));
}

TEST(SyncTreeTest, StopsAtTheFirstError) {
  pelmor::testing::TempDir dir;
  dir.WriteFile("root/a.txt", "a");
  dir.WriteFile("root/b.txt", "b");
  for (std::string op : {"openFile", "sync", "close"}) {
    SCOPED_TRACE(op);
    RecordingFilesystem recording;
    recording.fail_op = op;
    recording.fail_suffix = "a.txt";
    base::Status status = internal::syncTree(recording, dir.Path("root"));
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().Is(recording.injected));
    // "b.txt" sorts right after "a.txt" and would be opened next if the walk went on.
    EXPECT_THAT(recording.calls, Not(Contains("openFile " + dir.Path("root/b.txt"))));
    // Only here does the close follow the failure. A failed open leaves no handle to close, and a
    // failed close is itself the last call.
    if (op == "sync") {
      EXPECT_EQ(recording.calls.back(), "close " + dir.Path("root/a.txt"));
    }
  }
}

TEST(SyncTreeTest, MissingRootAnswersIsNotExist) {
  pelmor::testing::TempDir dir;
  base::Status status = SyncTree(dir.Path("missing"));
  ASSERT_FALSE(status);
  // The root's type is looked up before anything is opened, hence "lstat" where SyncDir reports
  // "open".
  EXPECT_EQ(status.error().message(),
            "lstat " + dir.Path("missing") + ": no such file or directory");
  EXPECT_TRUE(status.error().IsNotExist());
}

TEST(SyncTreeTest, UnreadableFolderIsAnError) {
  // Root reads any folder.
  if (::geteuid() == 0) return pelmor::testing::RerunAsOrdinaryUser();
  pelmor::testing::TempDir dir;
  dir.WriteFile("root/locked/x", "x");
  // The parent stays readable, so the walk finds "locked" and learns its type; the error comes
  // from opening it.
  ASSERT_EQ(::chmod(dir.Path("root/locked").c_str(), 0), 0);
  base::Status status = SyncTree(dir.Path("root"));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().IsPermission());
}

}  // namespace
}  // namespace pelmor::atomicfile
