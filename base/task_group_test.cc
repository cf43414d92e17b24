#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace pelmor::base {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, WaitJoinsTasksStillRunning) {
  std::atomic<int> finished = 0;
  TaskGroup group;
  for (int i = 0; i < 8; ++i) {
    group.Go([&] {
      std::this_thread::sleep_for(50ms);
      ++finished;
    });
  }
  group.Wait();
  EXPECT_EQ(finished, 8);
  // The group stays usable after a wait.
  group.Go([&] { ++finished; });
  group.Wait();
  EXPECT_EQ(finished, 9);
}

TEST(TaskGroupTest, DestructorWaits) {
  std::atomic<int> finished = 0;
  {
    TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      group.Go([&] {
        std::this_thread::sleep_for(50ms);
        ++finished;
      });
    }
  }
  EXPECT_EQ(finished, 4);
}

TEST(TaskGroupTest, WaitCoversTasksStartedByTasks) {
  std::atomic<int> finished = 0;
  TaskGroup group;
  // A tree 4 wide and 3 deep: 1 + 4 + 16 + 64 tasks, each child started from inside its parent
  // after a pause, so that most start while Wait is already waiting.
  std::function<void(int)> spawn = [&](int depth) {
    std::this_thread::sleep_for(5ms);
    if (depth < 3) {
      for (int i = 0; i < 4; ++i) group.Go([&, depth] { spawn(depth + 1); });
    }
    ++finished;
  };
  group.Go([&] { spawn(0); });
  group.Wait();
  EXPECT_EQ(finished, 85);
}

TEST(TaskGroupTest, GoFromManyThreads) {
  std::atomic<int> finished = 0;
  TaskGroup group;
  {
    std::vector<std::jthread> starters;
    for (int t = 0; t < 8; ++t) {
      starters.emplace_back([&] {
        for (int i = 0; i < 100; ++i) group.Go([&] { ++finished; });
      });
    }
  }
  group.Wait();
  EXPECT_EQ(finished, 800);
}

TEST(TaskGroupTest, StopTokenEndsLoopingTasks) {
  std::atomic<int> stopped = 0;
  auto loop = [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    ++stopped;
  };
  {
    TaskGroup group;
    group.Go(loop);
    group.Go(loop);
    group.RequestStop();
    group.Wait();
    EXPECT_EQ(stopped, 2);
    // A task started after the request sees it at once.
    group.Go(loop);
    group.Wait();
    EXPECT_EQ(stopped, 3);
  }
  {
    TaskGroup group;
    group.Go(loop);
  }  // the destructor stops the loop rather than waiting for ever
  EXPECT_EQ(stopped, 4);
}

}  // namespace
}  // namespace pelmor::base
