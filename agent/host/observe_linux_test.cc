// The observe loop's Linux case: the wedge fixture's FIFO holds a tick until it is read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "agent/host/observe_test_fixture.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using namespace observe_test;

TEST_F(ObserveTest, TheWedgeFixtureHoldsTheTickUntilItsFifoIsRead) {
  testing::TempDir dir;
  cfg_.wedge_fifo = dir.Path("wedge");
  ASSERT_EQ(::mkfifo(cfg_.wedge_fifo.c_str(), 0600), 0);
  Start();
  int fd = ::open(cfg_.wedge_fifo.c_str(), O_RDONLY | O_CLOEXEC);  // once the tick holds it
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(lines_.WaitTicks(1));
  ::close(fd);
  auto all = lines_.All();
  auto wedge = std::find(
      all.begin(), all.end(),
      "wedge fixture: " + cfg_.wedge_fifo + " got a reader; the observe loop is moving again");
  ASSERT_NE(wedge, all.end());
  EXPECT_LT(wedge - all.begin(), std::find_if(all.begin(), all.end(), [](const std::string& l) {
                                   return l.starts_with("status ");
                                 }) - all.begin());
  Stop();  // the clock stays, so no second tick waits on the FIFO
}

}  // namespace
}  // namespace pelmor::host
