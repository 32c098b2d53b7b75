/*
 * Checks the queue of work that waits for a slot. Elements are told apart by repository and issue:
 * a repeat changes the intent in place, and the limit of 20 applies to new elements only. The head
 * can be taken out and put back with the time it joined.
 */
#include "dispatcher/work_queue.h"

#include <gtest/gtest.h>

namespace korva::dispatcher {
namespace {

wakeupEvent issue(std::int64_t number, std::string repo = "o/r") {
  return wakeupEvent{.Event = "issue_comment", .Repo = std::move(repo), .Issue = number};
}

TEST(WorkQueue, AcceptsTwentyThenRefusesNewIssuesButStillUpdates) {
  WorkQueue queue;
  for (int i = 1; i <= 20; ++i) EXPECT_EQ(queue.enqueueOrUpdate(issue(i), "w"), WorkQueue::Outcome::queued);
  EXPECT_EQ(queue.enqueueOrUpdate(issue(21), "w"), WorkQueue::Outcome::full);
  EXPECT_EQ(queue.enqueueOrUpdate(issue(5), "new"), WorkQueue::Outcome::updated);
  auto elements = queue.snapshot();
  ASSERT_EQ(elements.size(), 20u);
  // Issue 5 joined fifth, so it is still at index 4 after the update.
  EXPECT_EQ(elements[4].Intent, "new");
}

TEST(WorkQueue, SameIssueOfAnotherRepositoryIsAnotherElement) {
  WorkQueue queue;
  queue.enqueueOrUpdate(issue(1, "a/b"), "x");
  EXPECT_EQ(queue.enqueueOrUpdate(issue(1, "c/d"), "y"), WorkQueue::Outcome::queued);
  EXPECT_EQ(queue.size(), 2u);
}

TEST(WorkQueue, HeadComesOutFirstAndGoesBackInFrontWithTheTimeItJoined) {
  const WorkQueue::TimePoint joined{std::chrono::seconds(10)};
  const WorkQueue::TimePoint later = joined + std::chrono::seconds(5);
  WorkQueue queue;
  queue.enqueueOrUpdate(issue(1), "a", joined);
  queue.enqueueOrUpdate(issue(2), "b", later);
  // The time has to be read before takeHead, as headSince then speaks of the next element.
  const WorkQueue::TimePoint since = queue.headSince();
  queuedWork head = queue.takeHead();
  EXPECT_EQ(head.Intent, "a");
  // Issue 3 joins while the head is out. Putting issue 1 back must still give the order 1, 2, 3.
  queue.enqueueOrUpdate(issue(3), "c", later);
  queue.putBackAtHead(head, since);
  // A new intent for a queued issue keeps its place and its time: the wait is the request's.
  EXPECT_EQ(queue.enqueueOrUpdate(issue(1), "a2", later), WorkQueue::Outcome::updated);
  EXPECT_EQ(queue.headSince(), joined);
  auto elements = queue.snapshot();
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(elements[0].Intent, "a2");
  EXPECT_EQ(elements[2].Intent, "c");
}

}  // namespace
}  // namespace korva::dispatcher
