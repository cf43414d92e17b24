// The wedge fixture's FIFO on Linux (wedge_windows_test.cc holds the named pipe's cases).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "agent/host/wedge.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

TEST(WedgeForTest, BlocksUntilTheFifoGetsAReader) {
  testing::TempDir dir;
  Config cfg;
  cfg.wedge_fifo = dir.Path("wedge");
  ASSERT_EQ(::mkfifo(cfg.wedge_fifo.c_str(), 0600), 0);
  testing::LogCapture log;
  auto wedged = std::async(std::launch::async, [&] { wedgeForTest(cfg, log.log()); });
  // The open of the read end returns only once the wedge holds the write end: it was waiting.
  int fd = ::open(cfg.wedge_fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  wedged.get();
  ::close(fd);
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"wedge fixture: " + cfg.wedge_fifo +
                                     " got a reader; the observe loop is moving again"});
}

TEST(WedgeForTest, UnsetOrMissingDoesNothing) {
  testing::TempDir dir;
  testing::LogCapture log;
  wedgeForTest(Config{}, log.log());
  Config cfg;
  cfg.wedge_fifo = dir.Path("absent");
  wedgeForTest(cfg, log.log());
  struct stat st;
  EXPECT_NE(::stat(cfg.wedge_fifo.c_str(), &st), 0);  // never created
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace pelmor::host
