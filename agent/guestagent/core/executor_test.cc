#include "agent/guestagent/core/executor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/unique_fd.h"
#include "testing/file_mode.h"
#include "testing/temp_dir.h"

namespace pelmor::guestagent {
namespace {

using testing::ModeOf;
using testing::ScopedUmask;

std::string ReadAll(int fd) {
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(out.size()))) > 0) {
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

TEST(OsExecutorReplaceFile, ASecretIsNarrowFromItsCreationAndReplacesTheOldFileWhole) {
  testing::TempDir dir;
  const std::string key = dir.Path("tls/key.pem");
  OsExecutor executor;
  // The first key: folders made, the file its owner's alone whatever the umask.
  {
    ScopedUmask umask(0);
    ASSERT_TRUE(executor.ReplaceFile(key, "FIRST", 0600));
  }
  EXPECT_EQ(dir.ReadFile("tls/key.pem"), "FIRST");
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(ModeOf(dir.Path("tls")), 0755u);

  // A reader of the old key, and an old key left wider than it should be.
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  base::UniqueFd reader(::open(key.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  ASSERT_TRUE(executor.ReplaceFile(key, "SECOND", 0600));
  EXPECT_EQ(dir.ReadFile("tls/key.pem"), "SECOND");
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(ReadAll(reader.get()), "FIRST") << "the open file never receives the new key";
  // Nothing is left beside it.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path("tls"))) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// The node-storage file, the topology and the resource file are read by other processes while
// they are rewritten: every read sees one whole version.
TEST(OsExecutorReplaceFile, AReaderLoopingOverTheFileNeverSeesAPartOfIt) {
  testing::TempDir dir;
  const std::string path = dir.Path("node-storage.json");
  const std::string lone(64 * 1024, 'a');
  const std::string flock(96 * 1024, 'f');
  OsExecutor executor;
  ASSERT_TRUE(executor.ReplaceFile(path, lone, 0644));
  std::atomic<bool> done = false;
  std::atomic<int> reads = 0, torn = 0;
  std::thread reader([&] {
    while (!done) {
      base::Result<std::string> text = executor.ReadFile(path);
      if (!text || (*text != lone && *text != flock)) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(executor.ReplaceFile(path, i % 2 ? lone : flock, 0644));
  }
  // Let the reader overlap the writes at least a few times before stopping it.
  while (reads < 50) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_EQ(ModeOf(path), 0644u);
}

TEST(OsExecutorReplaceFile, ALinkAtThePathIsReplacedNotFollowed) {
  testing::TempDir dir;
  dir.WriteFile("elsewhere", "not to be touched");
  std::filesystem::create_symlink(dir.Path("elsewhere"), dir.Path("key.pem"));
  OsExecutor executor;
  ASSERT_TRUE(executor.ReplaceFile(dir.Path("key.pem"), "KEY", 0640));
  EXPECT_FALSE(std::filesystem::is_symlink(dir.Path("key.pem")));
  EXPECT_EQ(dir.ReadFile("key.pem"), "KEY");
  EXPECT_EQ(ModeOf(dir.Path("key.pem")), 0640u);
  EXPECT_EQ(dir.ReadFile("elsewhere"), "not to be touched");
}

TEST(OsExecutorReplaceFile, ErrorsAreTheSystems) {
  testing::TempDir dir;
  dir.WriteFile("plain", "");
  OsExecutor executor;
  base::Status status = executor.ReplaceFile(dir.Path("plain/key.pem"), "KEY", 0600);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "mkdir " + dir.Path("plain") + ": not a directory");
}

}  // namespace
}  // namespace pelmor::guestagent
