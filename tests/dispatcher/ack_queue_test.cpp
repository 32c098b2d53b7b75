#include "dispatcher/ack_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "support/thread_creation_failure.h"

namespace korva::dispatcher {
namespace {

TEST(AckQueueTest, PostsLaterInOrderAndFinishesEverythingBeforeGoingAway) {
  std::vector<int> posted;  // touched by the worker only, read after the queue is gone
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  {
    AckQueue acks;
    acks.run([&, opened] {
      opened.wait();
      posted.push_back(0);
    });
    // The caller goes on while the first post is held up.
    for (int i = 1; i < 50; ++i) acks.run([&, i] { posted.push_back(i); });
    gate.set_value();
  }
  ASSERT_EQ(posted.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(posted[i], i);
}

TEST(AckQueueTest, PostsInLineWhenNoThreadCanBeHad) {
  std::vector<int> posted;
  {
    testing::ThreadCreationFailure noThreads;
    AckQueue acks;
    acks.run([&] { posted.push_back(1); });
    EXPECT_EQ(posted, std::vector<int>{1});
  }
}

}  // namespace
}  // namespace korva::dispatcher
