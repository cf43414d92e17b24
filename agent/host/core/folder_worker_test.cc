#include "agent/host/core/folder_worker.h"

#include <gtest/gtest.h>

#include <future>

namespace pelmor::host {
namespace {

TEST(FolderWorker, AnswersWorkThatEndsAndGivesUpOnWorkThatHangs) {
  folderWorker w;
  EXPECT_EQ(w.run<int>(base::Context::Background(), [](const base::Context&) { return 7; }), 7);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto [budget, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  EXPECT_FALSE(w.run<int>(budget, [released](const base::Context&) {
                  released.wait();  // a stat on a folder that stopped answering
                  return 1;
                }).has_value());
  cancel();
  // While the stuck work has not come back, nothing is piled on top of it.
  EXPECT_FALSE(
      w.run<int>(base::Context::Background(), [](const base::Context&) { return 2; }).has_value());
  release.set_value();
}

}  // namespace
}  // namespace pelmor::host
