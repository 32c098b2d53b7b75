// A queued element that was out for delivery to a slot when the dispatcher died goes to that slot alone.
#include "dispatcher/drain_targets.h"

#include "dispatcher_fixture.h"

namespace korva::dispatcher {
namespace {

// Restarted with slot-b busy on issue 3 and issue 7 queued, recorded as out for delivery to slot-b.
class PinnedDrainTest : public DispatcherTest {
 protected:
  void SetUp() override {
    addSlot("slot-a");
    addSlot("slot-b");
    testing::writeFile(
        stateFile,
        R"({"slots":{"slot-b":{"status":"busy","assigned_issue":3,"assigned_repo":"opsowner/korva",)"
        R"("assigned_at":"2026-01-02T03:04:05Z"}},"queue":[{"evt":{"event":"issue_comment",)"
        R"("repo":"opsowner/korva","issue":7,"delivery":"d-7"},"intent":"seven"}]})",
        0600);
    testing::writeFile(drainTargetsPath(stateFile),
                       R"([{"slot":"slot-b","repo":"opsowner/korva","issue":7}])", 0600);
    start(stateFile);
    dispatcher->load();
  }

  const std::string stateFile = stateDir.file("state.json");
};

TEST_F(PinnedDrainTest, WaitsForItsSlotAndNeverGoesToAnother) {
  EXPECT_TRUE(
      logged("dispatcher: load: queued issue=7 repo=opsowner/korva was out for delivery to slot slot-b"));
  dispatcher->tryDrainQueue();
  EXPECT_TRUE(wakeups("slot-a").empty());
  EXPECT_EQ(dispatcher->queueSnapshot().size(), 1u);

  ASSERT_EQ(dispatcher->markSlotFree("slot-b"), Dispatcher::FreeOutcome::freed);
  dispatcher->tryDrainQueue();
  auto toB = wakeups("slot-b");
  ASSERT_EQ(toB.size(), 1u);
  EXPECT_EQ(json::parse(toB[0].body)->at("delivery"), "d-7");
  EXPECT_EQ(state("slot-b").AssignedIssue, 7);
  EXPECT_TRUE(dispatcher->queueSnapshot().empty());
  EXPECT_TRUE(wakeups("slot-a").empty());
  // Settled and saved: the record no longer holds it.
  EXPECT_EQ(testing::readFile(drainTargetsPath(stateFile)), "[]");
}

TEST_F(PinnedDrainTest, NewRequestsForTheIssueJoinItAndAStopReachesItsSlot) {
  ASSERT_TRUE(dispatcher->handleIssueComment(comment(7, "/claude newer")));
  EXPECT_TRUE(wakeups("slot-a").empty()) << "issue 7 went to a second slot";
  auto queue = dispatcher->queueSnapshot();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].Intent, "newer");

  ASSERT_TRUE(dispatcher->handleIssueComment(comment(7, "/claude stop")));
  auto toB = wakeups("slot-b");
  ASSERT_EQ(toB.size(), 1u);
  EXPECT_EQ(toB[0].body, R"({"event":"stop","issue":7,"repo":"opsowner/korva"})");
  EXPECT_TRUE(dispatcher->queueSnapshot().empty());
}

}  // namespace
}  // namespace korva::dispatcher
