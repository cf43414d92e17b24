// The alert store on a full disk, as the file-size limit makes one.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/host/alerts/alert_store_test_fixture.h"
#include "testing/file_size_limit.h"

namespace pelmor::host {
namespace {

TEST_F(AlertStoreTest, AFailedWriteKeepsTheRecordForTheNextOne) {
  Notify(Event("first"));
  // A full disk: the next, longer record does not fit.
  const size_t size = std::filesystem::file_size(path_);
  ASSERT_TRUE(pelmor::testing::UnderFileSizeLimit(size, [&]() -> base::Status {
    Notify(Event("second"));
    return {};
  }));
  EXPECT_EQ(ReadAlerts(path_)->size(), 1u);
  bool logged = false;
  for (const auto& l : log_.Lines()) logged |= l.rfind("alerts: could not write " + path_, 0) == 0;
  EXPECT_TRUE(logged);
  EXPECT_EQ(push_.got.size(), 2u);  // pushed all the same
  Notify(Event("third"));
  EXPECT_EQ(ReadAlerts(path_)->size(), 3u);
  // A fresh store after a "crash" reads the last whole file.
  AlertStore after(path_, nullptr, log_.log(), clock_);
  EXPECT_EQ(after.snapshot().first.size(), 3u);
}

}  // namespace
}  // namespace pelmor::host
