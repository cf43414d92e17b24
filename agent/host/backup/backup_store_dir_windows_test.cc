// The repository folder on Windows, through the real file system: every name opened beneath the
// folder's handle, one at a time, a reparse point refused rather than followed.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/host/backup/backup_store_dir.h"
#include "base/process.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

namespace fs = std::filesystem;

// Takes one repository through the life of its entries. The steps build on each other: `keys`
// holds the files, `.tmp-1` becomes `final`, and `.tmp-2` stays behind for the listing and the
// removal.
TEST(WindowsRepositoryDirTest, FilesAndFoldersAreMadeReadRenamedListedAndRemoved) {
  testing::TempDir dir;
  fs::create_directories(dir.Path("repo"));
  base::Result<RepositoryDir> repo = RepositoryDir::Open(dir.Path("repo"));
  ASSERT_TRUE(repo) << repo.error().message();
  EXPECT_EQ(repo->PathOf("data/ab"), dir.Path("repo") + "\\data\\ab");

  base::Result<base::UniqueFd> made = repo->Mkdir("keys");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->valid());
  base::Result<base::UniqueFd> again = repo->Mkdir("keys");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->valid());  // there already: left alone
  EXPECT_EQ(*repo->Kind("keys"), RepositoryEntryKind::kFolder);

  base::Result<RepositoryDir::NewFile> temp = repo->Create("keys/.tmp-1");
  ASSERT_TRUE(temp) << temp.error().message();
  // The first file is still open here; the name alone is enough to refuse the second.
  base::Result<RepositoryDir::NewFile> twice = repo->Create("keys/.tmp-1");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Errno(), EEXIST);
  ASSERT_TRUE(repo->Write(*temp, "bytes"));
  // Closes the file, so the content is complete before it takes its final name.
  ASSERT_TRUE(repo->Finish(*temp));
  base::Status renamed = repo->Rename(temp->name, "keys/final");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(dir.ReadFile("repo/keys/final"), "bytes");
  EXPECT_EQ(*repo->Kind("keys/final"), RepositoryEntryKind::kFile);
  EXPECT_EQ(*repo->Kind("keys/.tmp-1"), RepositoryEntryKind::kMissing);
  // Here the folder `nothing` is already absent, so the answer comes from the walk to the parent
  // and not from the last name.
  EXPECT_EQ(*repo->Kind("nothing/here"), RepositoryEntryKind::kMissing);

  base::Result<http::FileContent> read = repo->Read("keys/final");
  ASSERT_TRUE(read) << read.error().message();

  base::Result<RepositoryDir::NewFile> other = repo->Create("keys/.tmp-2");
  ASSERT_TRUE(other);
  ASSERT_TRUE(repo->Write(*other, "more bytes"));
  ASSERT_TRUE(repo->Finish(*other));
  // Never over an existing entry.
  base::Status replaced = repo->Rename(other->name, "keys/final");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().Errno(), EEXIST);
  // The old five bytes show that the refused rename left the target untouched.
  EXPECT_EQ(dir.ReadFile("repo/keys/final"), "bytes");
  ASSERT_TRUE(repo->Mkdir("keys/sub"));

  base::Result<std::vector<RepositoryEntry>> listed = repo->List("keys");
  ASSERT_TRUE(listed) << listed.error().message();
  // `.tmp-2` is still there because its rename was refused; with `final` and `sub` that makes
  // three, sorted by name.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(listed->at(0).name, ".tmp-2");
  // The length of `more bytes`.
  EXPECT_EQ(listed->at(0).size, 10);
  EXPECT_EQ(listed->at(1).name, "final");
  EXPECT_EQ(listed->at(1).kind, RepositoryEntryKind::kFile);
  EXPECT_EQ(listed->at(1).size, 5);
  EXPECT_EQ(listed->at(2).name, "sub");
  EXPECT_EQ(listed->at(2).kind, RepositoryEntryKind::kFolder);
  // The empty path lists the repository folder itself, through a duplicate of its handle.
  base::Result<std::vector<RepositoryEntry>> top = repo->List("");
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 1u);

  EXPECT_TRUE(repo->Remove(other->name));
  EXPECT_FALSE(fs::exists(dir.Path("repo/keys/.tmp-2")));
  // The folder is empty, so it is refused for its kind and not for its content.
  base::Status folder = repo->Remove("keys/sub");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().Is(kErrNotPlainFile));
  base::Result<http::FileContent> not_file = repo->Read("keys/sub");
  ASSERT_FALSE(not_file);
  EXPECT_TRUE(not_file.error().Is(kErrNotPlainFile));
  // One call opens a subfolder with the right to write; the other relies on the rights the
  // repository's own handle was opened with.
  EXPECT_TRUE(repo->SyncDir("keys"));
  EXPECT_TRUE(repo->SyncDir(""));
  EXPECT_TRUE(repo->OwnLikeFolder(made->get(), repo->PathOf("keys")));
}

TEST(WindowsRepositoryDirTest, NamesThatLeaveTheFolderOrNameAStreamAreRefused) {
  testing::TempDir dir;
  dir.WriteFile("repo/config", "c");
  dir.WriteFile("outside/file", "secret");
  base::Result<RepositoryDir> repo = RepositoryDir::Open(dir.Path("repo"));
  ASSERT_TRUE(repo);
  // Apart from the empty path, each of these breaks the rule on names in its own way: a `..` part,
  // a colon, a backslash, an empty part, an absolute path. No `data` folder exists, so
  // kErrNotPlainFile for `data//config` shows that names are checked before anything is looked up.
  for (const std::string& rel :
       std::vector<std::string>{"../outside/file", "config/../config", "config:stream",
                                "data\\..\\config", "", "data//config", dir.Path("outside/file")}) {
    SCOPED_TRACE(rel);
    base::Result<http::FileContent> read = repo->Read(rel);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(kErrNotPlainFile)) << read.error().message();
  }
  // Creating goes through the same check, so no stream is added to the existing `config`.
  base::Result<RepositoryDir::NewFile> made = repo->Create("config:hidden");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().Is(kErrNotPlainFile));
  // Both names are plain, so this fails only when `config` is opened as a folder. The test does
  // not say which error that gives.
  base::Result<http::FileContent> under_file = repo->Read("config/more");
  EXPECT_FALSE(under_file);
}

// A junction, which an ordinary user may make: the store opens it as itself and refuses it.
TEST(WindowsOnlyRepositoryDirTest, AJunctionIsNeverFollowed) {
  testing::TempDir dir;
  dir.WriteFile("repo/data/object", "bytes");
  dir.WriteFile("outside/file", "secret");
  // mklink is built into cmd.exe, hence the shell. /J makes a junction, and the link's name comes
  // before its target.
  base::RunResult made =
      base::Run(base::Context::Background(),
                {"cmd.exe", "/c", "mklink", "/J", dir.Path("repo\\linked"), dir.Path("outside")});
  ASSERT_TRUE(made.ok()) << made.output;
  base::Result<RepositoryDir> repo = RepositoryDir::Open(dir.Path("repo"));
  ASSERT_TRUE(repo);
  // The junction is met in the middle of the path, on the walk to the parent.
  base::Result<http::FileContent> read = repo->Read("linked/file");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(kErrNotPlainFile)) << read.error().message();
  // Here it is the last name: Kind reports an error, not kMissing or kFolder.
  base::Result<RepositoryEntryKind> kind = repo->Kind("linked");
  ASSERT_FALSE(kind);
  EXPECT_TRUE(kind.error().Is(kErrNotPlainFile));
  EXPECT_FALSE(repo->Create("linked/new"));
  // The refusal alone would not prove that nothing was made on the other side.
  EXPECT_FALSE(fs::exists(dir.Path("outside/new")));
  base::Result<std::vector<RepositoryEntry>> listed = repo->List("");
  ASSERT_TRUE(listed);
  // The listing succeeds and simply leaves `linked` out.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).name, "data");
}

}  // namespace
}  // namespace pelmor::host
