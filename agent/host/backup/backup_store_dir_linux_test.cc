// The store's folder on Linux: openat2 and the name-by-name walk, links and modes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/host/backup/backup_store_dir.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

namespace fs = std::filesystem;

// Both ways of opening beneath the folder: the kernel's, and the walk the store falls back on
// where the kernel lacks it.
TEST(RepositoryDirOpen, NoLinkIsFollowedEitherWay) {
  // Lays out one real file, a folder outside the repository, and three links: a folder link and a
  // file link that lead out, and a folder link that stays within.
  testing::TempDir dir;
  dir.WriteFile("repo/data/ab/object", "bytes");
  dir.WriteFile("outside/file", "secret");
  fs::create_symlink(dir.Path("outside"), dir.Path("repo/linked"));
  fs::create_symlink(dir.Path("outside/file"), dir.Path("repo/data/ab/link"));
  fs::create_symlink("ab", dir.Path("repo/data/near"));  // even one that stays inside
  int repo = ::open(dir.Path("repo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(repo, 0);
  struct Case {
    std::string rel;
    int flags;
    // The errno value expected with a result of -1.
    int error;  // 0 when it opens
  };
  // The ELOOP rows pass through or end at a link. The EINVAL rows are refused for how the path is
  // written, even where it would come back to an existing object, as `data/../data/ab/object`
  // does.
  const Case cases[] = {
      {"data/ab/object", O_RDONLY, 0},
      {"data/ab", O_RDONLY | O_DIRECTORY, 0},
      {"linked/file", O_RDONLY, ELOOP},
      {"linked", O_RDONLY | O_DIRECTORY, ELOOP},
      {"data/ab/link", O_RDONLY, ELOOP},
      {"data/near/object", O_RDONLY, ELOOP},
      {"data/ab/missing", O_RDONLY, ENOENT},
      {"data/ab/object/more", O_RDONLY, ENOTDIR},
      {"../outside/file", O_RDONLY, EINVAL},
      {"data/../data/ab/object", O_RDONLY, EINVAL},
      {dir.Path("outside/file"), O_RDONLY, EINVAL},
      {"data//ab/object", O_RDONLY, EINVAL},
      {"", O_RDONLY, EINVAL},
  };
  // Both functions take the same arguments, so one table holds them to the same answers.
  for (auto open : {internal::openBeneath, internal::openBeneathByName}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.rel);
      // Cleared so that an errno left by an earlier case cannot pass for this one's.
      errno = 0;
      int fd = open(repo, c.rel, c.flags, 0);
      if (c.error == 0) {
        EXPECT_GE(fd, 0) << strerror(errno);
      } else {
        EXPECT_EQ(fd, -1);
        // A link on the way reads as ELOOP or, for a folder asked for, ENOTDIR.
        if (c.error == ELOOP) {
          EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << strerror(errno);
        } else {
          EXPECT_EQ(errno, c.error) << strerror(errno);
        }
      }
      // Also closes a descriptor that a failing case handed out against expectation.
      if (fd >= 0) ::close(fd);
    }
    // Creating through a link makes nothing outside.
    EXPECT_EQ(open(repo, "linked/new", O_WRONLY | O_CREAT | O_EXCL, 0600), -1);
    // The -1 alone would not show this: a file could be made before the call fails.
    EXPECT_FALSE(fs::exists(dir.Path("outside/new")));
  }
  ::close(repo);
}

TEST(RepositoryDirOpen, MadeFoldersAndFilesTakeTheirModesExactly) {
  testing::TempDir dir;
  fs::create_directories(dir.Path("repo"));
  base::Result<RepositoryDir> repo = RepositoryDir::Open(dir.Path("repo"));
  ASSERT_TRUE(repo) << repo.error().message();
  // 0077 ^ 0777 is 0700, a mask that strips the owner's own bits: a bare mkdir with mode 0700
  // would leave 0. The mask belongs to the whole process, so it is put back before any assertion
  // can leave the test.
  mode_t before = ::umask(0077 ^ 0777);
  base::Result<base::UniqueFd> made = repo->Mkdir("keys");
  ::umask(before);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->valid());
  struct stat info {};
  ASSERT_EQ(::stat(dir.Path("repo/keys").c_str(), &info), 0);
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  base::Result<base::UniqueFd> again = repo->Mkdir("keys");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->valid());  // there already: left alone

  base::Result<RepositoryDir::NewFile> temp = repo->Create("keys/.tmp-1");
  ASSERT_TRUE(temp) << temp.error().message();
  ASSERT_EQ(::stat(dir.Path("repo/keys/.tmp-1").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  base::Result<RepositoryDir::NewFile> twice = repo->Create("keys/.tmp-1");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Errno(), EEXIST);
  // The bytes are written and finished under the temporary name, so `keys/final` appears only with
  // its content in place.
  ASSERT_TRUE(repo->Write(*temp, "bytes"));
  ASSERT_TRUE(repo->Finish(*temp));
  ASSERT_TRUE(repo->Rename(temp->name, "keys/final"));
  EXPECT_EQ(dir.ReadFile("repo/keys/final"), "bytes");
  base::Result<RepositoryDir::NewFile> other = repo->Create("keys/.tmp-2");
  ASSERT_TRUE(other);
  // Never over an existing entry.
  base::Status replaced = repo->Rename(other->name, "keys/final");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().Errno(), EEXIST);
  // `other` was never finished; removal goes by name and does not need that.
  EXPECT_TRUE(repo->Remove(other->name));
  base::Result<std::vector<RepositoryEntry>> listed = repo->List("keys");
  ASSERT_TRUE(listed);
  // One entry is left: `.tmp-1` became `final`, and `.tmp-2` was removed.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).name, "final");
  EXPECT_EQ(listed->at(0).kind, RepositoryEntryKind::kFile);
}

}  // namespace
}  // namespace pelmor::host
