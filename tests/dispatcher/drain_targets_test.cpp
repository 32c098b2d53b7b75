// A queued element that was out for delivery to a slot when the dispatcher died goes to that slot first
// (it may be there already), but never makes anything wait: the pin lapses once tried, or once its slot
// takes other work, and other work takes a pinned slot only when no other slot is free.
#include "dispatcher/drain_targets.h"

#include "dispatcher_fixture.h"
#include "support/wait.h"

namespace korva::dispatcher {
namespace {

class PinnedDrainTest : public DispatcherTest {
 protected:
  // Restarts with issue 7 (and 8 after it, unless `alone`) queued, 7 recorded as out for delivery to
  // `pinnedSlot`, and `busySlot` (if any) busy on issue 3.
  void restart(const std::string& pinnedSlot, const std::string& busySlot = "", bool alone = false) {
    const std::string busy =
        busySlot.empty() ? ""
                         : R"(")" + busySlot +
                               R"(":{"status":"busy","assigned_issue":3,"assigned_repo":"opsowner/korva",)"
                               R"("assigned_at":"2026-01-02T03:04:05Z"})";
    testing::writeFile(
        stateFile,
        R"({"slots":{)" + busy + R"(},"queue":[)" + queued(7) + (alone ? "" : "," + queued(8)) + "]}", 0600);
    testing::writeFile(drainTargetsPath(stateFile),
                       R"([{"slot":")" + pinnedSlot + R"(","repo":"opsowner/korva","issue":7}])", 0600);
    start(stateFile);
    dispatcher->load();
  }
  static std::string queued(int issue) {
    return fmt::format(
        R"({{"evt":{{"event":"issue_comment","repo":"opsowner/korva","issue":{0},"delivery":"d-{0}"}},)"
        R"("intent":"work {0}"}})",
        issue);
  }
  // The issues (and delivery ids) the slot was handed, in order.
  std::vector<std::string> handed(const std::string& slot) {
    std::vector<std::string> out;
    for (const auto& request : wakeups(slot)) {
      auto message = json::parse(request.body);
      out.push_back(fmt::format("{}/{}", message->value("issue", 0), message->value("delivery", "")));
    }
    return out;
  }

  const std::string stateFile = stateDir.file("state.json");
};

// slot-a comes first among free slots: without the record, 7 would go there.
TEST_F(PinnedDrainTest, GoesToItsSlotFirstAndOtherWorkToTheOthers) {
  addSlot("slot-a");
  addSlot("slot-b");
  restart("slot-b");
  EXPECT_TRUE(
      logged("dispatcher: load: queued issue=7 repo=opsowner/korva was out for delivery to slot slot-b — "
             "tried there first"));
  dispatcher->tryDrainQueue();
  // The second element may go on a drain task of its own.
  ASSERT_TRUE(testing::waitUntil([&] { return state("slot-a").AssignedIssue == 8; }));
  EXPECT_EQ(handed("slot-b"), std::vector<std::string>{"7/d-7"});
  EXPECT_EQ(handed("slot-a"), std::vector<std::string>{"8/d-8"});
  EXPECT_EQ(state("slot-b").AssignedIssue, 7);
  // Settled and saved: the record no longer holds either.
  EXPECT_TRUE(testing::waitUntil([&] { return testing::readFile(drainTargetsPath(stateFile)) == "[]"; }));
}

// While 7 is queued and pinned to slot-a, new work goes to slot-b; a new request for 7 goes to slot-a.
TEST_F(PinnedDrainTest, NewWorkLeavesThePinnedSlotAndNewRequestsForTheIssueGoThere) {
  addSlot("slot-a");
  addSlot("slot-b");
  addSlot("slot-c");
  restart("slot-a");
  ASSERT_TRUE(dispatcher->handleIssueComment(comment(9, "/claude nine")));
  ASSERT_TRUE(dispatcher->handleIssueComment(comment(7, "/claude newer")));
  EXPECT_EQ(handed("slot-b"), std::vector<std::string>{"9/"});
  EXPECT_EQ(handed("slot-a"), std::vector<std::string>{"7/"});
  EXPECT_EQ(dispatcher->queueSnapshot().size(), 1u) << "7's queued request was not withdrawn";
}

// A pin never holds the queue: its slot busy with other work, or not answering, the element goes on.
TEST_F(PinnedDrainTest, LapsesWhenItsSlotHasOtherWorkOrDoesNotAnswer) {
  struct Case {
    std::string name;
    bool slotBDown;
    std::string busySlot;
  };
  for (const Case& c : {Case{"busy", false, "slot-b"}, Case{"down", true, ""}}) {
    SCOPED_TRACE(c.name);
    configs.clear();
    slotServers.clear();
    addSlot("slot-a");
    if (c.slotBDown)
      addDownSlot("slot-b");
    else
      addSlot("slot-b");
    restart("slot-b", c.busySlot, /*alone=*/true);
    dispatcher->tryDrainQueue();
    dispatcher->tryDrainQueue();  // after a failed delivery, as the retry would
    EXPECT_EQ(handed("slot-a"), std::vector<std::string>{"7/d-7"});
    EXPECT_TRUE(dispatcher->queueSnapshot().empty());
  }
}

TEST_F(PinnedDrainTest, AStopReachesThePinnedSlot) {
  addSlot("slot-a");
  addSlot("slot-b");
  restart("slot-b");
  ASSERT_TRUE(dispatcher->handleIssueComment(comment(7, "/claude stop")));
  auto toB = wakeups("slot-b");
  ASSERT_EQ(toB.size(), 1u);
  EXPECT_EQ(toB[0].body, R"({"event":"stop","issue":7,"repo":"opsowner/korva"})");
  EXPECT_EQ(dispatcher->queueSnapshot().size(), 1u);
}

}  // namespace
}  // namespace korva::dispatcher
