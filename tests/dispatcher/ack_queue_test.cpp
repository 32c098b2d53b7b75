#include "dispatcher/ack_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "support/thread_creation_failure.h"
#include "support/wait.h"

namespace korva::dispatcher {
namespace {

TEST(AckQueueTest, PostsLaterInOrderAndFinishesEverythingBeforeGoingAway) {
  std::vector<int> posted;  // touched by the worker only, read after the queue is gone
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  {
    AckQueue acks;
    acks.run([&, opened](std::stop_token) {
      opened.wait();
      posted.push_back(0);
    });
    // The caller goes on while the first post is held up.
    for (int i = 1; i < 50; ++i) acks.run([&, i](std::stop_token) { posted.push_back(i); });
    gate.set_value();
  }
  ASSERT_EQ(posted.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(posted[i], i);
}

TEST(AckQueueTest, PostsInTheOrderOfThePlacesTakenWhateverOrderTheyAreFilledIn) {
  std::vector<int> posted;
  {
    AckQueue acks;
    AckQueue::Ticket first = acks.reserve();
    AckQueue::Ticket unused = acks.reserve();
    AckQueue::Ticket third = acks.reserve();
    third.post([&](std::stop_token) { posted.push_back(3); });
    { AckQueue::Ticket given = std::move(unused); }  // given up: nothing waits for it
    first.post([&](std::stop_token) { posted.push_back(1); });
  }
  EXPECT_EQ(posted, (std::vector<int>{1, 3}));
}

TEST(AckQueueTest, BacklogAndTheFlushAtShutdownAreBounded) {
  using namespace std::chrono_literals;
  std::atomic<bool> hanging = false;
  std::atomic<int> posted = 0;
  const auto started = std::chrono::steady_clock::now();
  {
    AckQueue acks(/*backlogLimit=*/3, /*flushLimit=*/200ms);
    // A Forgejo that does not answer: the post ends when it is told to (or after 10 seconds).
    acks.run([&](std::stop_token stop) {
      hanging = true;
      for (int i = 0; i < 1000 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
    });
    ASSERT_TRUE(testing::waitUntil([&] { return hanging.load(); }));
    std::vector<bool> accepted;
    for (int i = 0; i < 5; ++i) accepted.push_back(acks.run([&](std::stop_token) { ++posted; }));
    EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false, false}));
    EXPECT_EQ(acks.dropped(), 2u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(posted, 0);
}

TEST(AckQueueTest, PostsInLineWhenNoThreadCanBeHad) {
  std::vector<int> posted;
  {
    testing::ThreadCreationFailure noThreads;
    AckQueue acks;
    acks.run([&](std::stop_token) { posted.push_back(1); });
    EXPECT_EQ(posted, std::vector<int>{1});
  }
}

}  // namespace
}  // namespace korva::dispatcher
