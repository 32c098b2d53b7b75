// The queue drain while its delivery is under way: the issue it hands out counts as taken, the slot it
// reserved is offered to nobody else, and the element stays in the state file until it was delivered.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "dispatcher/state_file.h"
#include "dispatcher_fixture.h"
#include "support/wait.h"

namespace korva::dispatcher {
namespace {

using testing::waitUntil;

// How long a test gives routing to do what it must not do before the drain is released.
constexpr std::chrono::milliseconds kMisrouteWindow{300};

class DrainTest : public DispatcherTest {
 protected:
  ~DrainTest() override {
    openGate();
    if (drain.joinable()) drain.join();
    if (routing.joinable()) routing.join();
  }

  // A slot whose /healthz waits while the gate is closed and then answers `healthStatus` (200 from then
  // on when `healthyAfterOneAnswer`).
  void addGatedSlot(const std::string& name) {
    auto& server = slotServers[name];
    server = std::make_unique<testing::FakeHttpServer>();
    server->on("POST", "/wakeup", testing::FakeResponse{.status = 200});
    server->setHandler([this, name](const ServerRequest&, ServerResponse& response) {
      std::unique_lock lock(gateMu);
      gateChanged.wait(lock, [&] { return gateIsOpen; });
      response.status = healthStatus;
      if (healthyAfterOneAnswer) healthStatus = 200;
      if (response.status == 200) response.body = R"({"slot":")" + name + R"(","status":"ok"})";
    });
    configs.push_back(SlotConfig{.Name = name, .URL = server->url()});
  }
  void openGate() {
    std::lock_guard lock(gateMu);
    gateIsOpen = true;
    gateChanged.notify_all();
  }

  // slot-a busy on 7, slot-b busy on 8 and issue 42 queued; then slot-a is freed and a drain starts
  // delivering 42 to it, held at slot-a's identity check, which will answer `status`.
  // slot-a is bound to `room` for Matrix messages when one is given.
  void drainIssue42IntoSlotA(int status, const std::string& room = "") {
    addGatedSlot("slot-a");
    configs.back().MatrixRoomID = room;
    addSlot("slot-b");
    start("default");
    dispatcher->setRoomBoundMatrix(!room.empty());
    dispatcher->handleIssueComment(comment(7, "/claude seven"));
    dispatcher->handleIssueComment(comment(8, "/claude eight"));
    dispatcher->handleIssueComment(comment(42, "/claude original"));
    ASSERT_EQ(dispatcher->queueSnapshot().size(), 1u);
    {
      std::lock_guard lock(gateMu);
      gateIsOpen = false;
      healthStatus = status;
    }
    ASSERT_EQ(dispatcher->markSlotFree("slot-a"), Dispatcher::FreeOutcome::freed);
    const size_t checks = healthChecks("slot-a").size();
    drain = std::thread([this] { dispatcher->tryDrainQueue(); });
    ASSERT_TRUE(waitUntil([&] { return healthChecks("slot-a").size() == checks + 1; }));
  }

  // Runs the call on its own thread; true when it ended within the window (it did not wait for the
  // drain). The thread is joined by finish().
  bool endsWithoutTheDrain(std::function<void()> call) {
    done = false;
    routing = std::thread([this, call = std::move(call)] {
      call();
      done = true;
    });
    return waitUntil([&] { return done.load(); }, kMisrouteWindow);
  }
  void finish() {
    openGate();
    drain.join();
    routing.join();
  }

  std::mutex gateMu;
  std::condition_variable gateChanged;
  bool gateIsOpen = true;  // guarded by gateMu
  int healthStatus = 200;  // guarded by gateMu
  bool healthyAfterOneAnswer = false;  // guarded by gateMu
  std::thread drain;
  std::thread routing;
  std::atomic<bool> done{false};
};

TEST_F(DrainTest, CommentOnTheIssueBeingDrainedFollowsItToItsSlot) {
  drainIssue42IntoSlotA(200);
  ASSERT_EQ(dispatcher->markSlotFree("slot-b"), Dispatcher::FreeOutcome::freed);
  const size_t slotBWakeups = wakeups("slot-b").size();
  EXPECT_FALSE(endsWithoutTheDrain([this] { dispatcher->handleIssueComment(comment(42, "/claude more")); }));
  finish();

  EXPECT_EQ(wakeups("slot-b").size(), slotBWakeups) << "issue 42 went to a second slot";
  EXPECT_EQ(state("slot-b").Status, "free");
  auto toA = wakeups("slot-a");
  ASSERT_EQ(toA.size(), 3u);
  EXPECT_EQ(json::parse(toA[1].body)->at("intent"), "original");
  EXPECT_EQ(json::parse(toA[2].body)->at("intent"), "more");
  EXPECT_EQ(state("slot-a").AssignedIssue, 42);
  EXPECT_TRUE(
      logged("dispatcher: routed follow-up for issue=42 repo=opsowner/korva to existing slot=slot-a"));
  EXPECT_TRUE(dispatcher->queueSnapshot().empty());
}

TEST_F(DrainTest, StopDuringTheDrainStopsTheSlotItWentTo) {
  drainIssue42IntoSlotA(200);
  EXPECT_FALSE(endsWithoutTheDrain([this] { dispatcher->handleIssueComment(comment(42, "/claude stop")); }));
  finish();

  auto toA = wakeups("slot-a");
  ASSERT_EQ(toA.size(), 3u);
  EXPECT_EQ(json::parse(toA[2].body)->at("event"), "stop");
  EXPECT_EQ(state("slot-a").Status, "free");
  EXPECT_FALSE(logged("dispatcher: no busy slot found for stop"));
  EXPECT_TRUE(logged("dispatcher: slot slot-a marked free after stop"));
  EXPECT_EQ(comments().back().body, "Stopping work on this issue.");
}

TEST_F(DrainTest, FailedDrainLeavesOneElementCarryingTheNewerIntent) {
  drainIssue42IntoSlotA(500);
  EXPECT_FALSE(endsWithoutTheDrain([this] { dispatcher->handleIssueComment(comment(42, "/claude newer")); }));
  finish();

  auto queue = dispatcher->queueSnapshot();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].Evt.Issue, 42);
  EXPECT_EQ(queue[0].Intent, "newer");
  EXPECT_EQ(comments().back().body, "Your request is already queued — updated the intent to: newer");
}

TEST_F(DrainTest, ElementOutForDeliveryIsKeptInTheStateFileAndSurvivesARestart) {
  drainIssue42IntoSlotA(500);
  // Any save while the element is out for delivery, here the report of an opened pull request.
  ASSERT_TRUE(dispatcher->recordOpenedPR("slot-b", 180));
  dispatcher->save();
  auto during = decodeState(*fs::readFile(stateDir.file("state.json")));
  ASSERT_TRUE(during.has_value());
  ASSERT_EQ(during->queue.size(), 1u);
  EXPECT_EQ(during->queue[0].Evt.Issue, 42);
  openGate();
  drain.join();
  ASSERT_EQ(dispatcher->queueSnapshot().size(), 1u);

  dispatcher.reset();
  start("default");
  dispatcher->load();
  auto restored = dispatcher->queueSnapshot();
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].Evt.Issue, 42);
  EXPECT_EQ(restored[0].Intent, "original");
}

TEST_F(DrainTest, FreeArrivingWhileTheDrainDeliversIsAppliedOnceItSettles) {
  drainIssue42IntoSlotA(200);
  // The agent got issue 42 and finished it before the drain recorded the assignment. A report naming other
  // work (issue 7, which the slot finished before) changes nothing; one naming 42 is kept.
  EXPECT_EQ(dispatcher->markSlotFree("slot-a", Dispatcher::finishedWork{kRepo, 7}),
            Dispatcher::FreeOutcome::otherWork);
  EXPECT_EQ(dispatcher->markSlotFree("slot-a", Dispatcher::finishedWork{kRepo, 42}),
            Dispatcher::FreeOutcome::afterDrain);
  openGate();
  drain.join();

  auto toA = wakeups("slot-a");
  ASSERT_EQ(toA.size(), 2u);
  EXPECT_EQ(json::parse(toA[1].body)->at("intent"), "original");
  EXPECT_EQ(state("slot-a").Status, "free") << "the slot stays busy on work its agent reported done";
  EXPECT_TRUE(dispatcher->queueSnapshot().empty());
  EXPECT_EQ(comments().back().body, "Picked up by **slot-a** — I'll get started on: original");
  // New work goes to the idle slot instead of queueing behind it.
  dispatcher->handleIssueComment(comment(43, "/claude next"));
  EXPECT_EQ(state("slot-a").AssignedIssue, 43);
}

TEST_F(DrainTest, RoomMessageForTheSlotBeingDrainedToWaitsForTheDrainsOutcome) {
  {
    std::lock_guard lock(gateMu);
    healthyAfterOneAnswer = true;
  }
  drainIssue42IntoSlotA(500, "!room:x");
  const wakeupEvent message{.Event = "matrix_message",
                            .User = "@bob:x",
                            .Comment = "from matrix",
                            .MatrixRoomID = "!room:x",
                            .MatrixSource = true};
  EXPECT_FALSE(endsWithoutTheDrain([&] { dispatcher->handleMatrixMessage(message); }));
  finish();

  // The drain failed: the message is new work for the free slot, recorded as its assignment.
  auto toA = wakeups("slot-a");
  ASSERT_EQ(toA.size(), 2u);
  EXPECT_EQ(json::parse(toA[1].body)->at("intent"), "from matrix");
  EXPECT_EQ(state("slot-a").Status, "busy");
  EXPECT_EQ(state("slot-a").AssignedIssue, 0);
  EXPECT_TRUE(logged("dispatcher: matrix dispatch room=!room:x assigned to slot=slot-a"));
  EXPECT_EQ(dispatcher->queueSnapshot().size(), 1u);
}

TEST_F(DrainTest, StoppingCutsOffSlotCallsAndRoutingStillWaitingGivesUp) {
  addGatedSlot("slot-a");
  start();
  {
    std::lock_guard lock(gateMu);
    gateIsOpen = false;
  }
  std::atomic<int> gaveUp = 0;
  std::atomic<int> ended = 0;
  const auto route = [&](int issue) {
    return std::thread([&, issue] {
      if (!dispatcher->handleIssueComment(comment(issue, "/claude go"))) ++gaveUp;
      ++ended;
    });
  };
  std::thread first = route(1);
  ASSERT_TRUE(waitUntil([&] { return healthChecks("slot-a").size() == 1; }));
  std::thread second = route(2);  // waits for the first, which holds the routing lock
  std::thread third = route(3);
  const auto stopped = std::chrono::steady_clock::now();
  dispatcher->stop();
  // The identity check in progress is abandoned (its 5-second limit is not waited for), and routing still
  // waiting decides nothing.
  EXPECT_TRUE(waitUntil([&] { return ended == 3; }, std::chrono::seconds(4)));
  const auto took = std::chrono::steady_clock::now() - stopped;
  first.join();
  second.join();
  third.join();
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_EQ(gaveUp, 3);
  EXPECT_TRUE(dispatcher->queueSnapshot().empty());
  EXPECT_EQ(state("slot-a").Status, "free");
  EXPECT_TRUE(comments().empty());
}

}  // namespace
}  // namespace korva::dispatcher
