#include "dispatcher/background_tasks.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/thread_creation_failure.h"
#include "support/wait.h"

namespace korva::dispatcher {
namespace {

TEST(BackgroundTasks, ATaskWithoutAThreadIsRefusedAndHoldsNoWaiter) {
  BackgroundTasks tasks;
  std::atomic<int> ran = 0;
  {
    testing::ThreadCreationFailure noThreads;
    EXPECT_FALSE(tasks.start([&] { ++ran; }));
  }
  tasks.waitAll();  // would wait forever for the task that never started
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(tasks.start([&] { ++ran; }));
  tasks.waitAll();
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace korva::dispatcher
