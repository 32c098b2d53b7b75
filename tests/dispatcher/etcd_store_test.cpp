// The dispatcher's state in a real etcd: writes fenced by the leader key, and a slot's work stored before
// the slot is sent it. Skipped where etcd is not installed.
#include "dispatcher/etcd_store.h"

#include <gtest/gtest.h>

#include "dispatcher_fixture.h"
#include "support/etcd_cluster.h"

namespace korva::dispatcher {
namespace {

constexpr const char* kPrefix = "/korva/test/";

class EtcdStoreTest : public DispatcherTest {
 protected:
  void SetUp() override {
    if (!testing::EtcdCluster::installed())
      GTEST_SKIP() << testing::EtcdCluster::kProgram << " is not installed";
    etcd = std::make_unique<testing::EtcdCluster>(1);
    client = std::make_unique<EtcdClient>(env, std::vector<std::string>{etcd->endpoint(0)});
  }
  // Another dispatcher takes the leader key (the one before lost it): its fence revision.
  std::int64_t takeLeaderKey(const std::string& who) {
    EXPECT_TRUE(client->txn({}, {EtcdOp::deletePrefix(leaderKey(kPrefix))}));
    auto result = client->txn({EtcdCompare{.key = leaderKey(kPrefix), .createRevision = 0}},
                              {EtcdOp::put(leaderKey(kPrefix), who)});
    EXPECT_TRUE(result && result->succeeded);
    return result ? result->revision : 0;
  }
  static dispatcherState queued(std::int64_t issue) {
    return {.queue = {queuedWork{.Evt = comment(issue, "/claude go"), .Intent = "go"}}};
  }

  std::unique_ptr<testing::EtcdCluster> etcd;
  std::unique_ptr<EtcdClient> client;
};

TEST_F(EtcdStoreTest, WritesOnlyWhileItHoldsTheLeaderKey) {
  EtcdStore former(*client, kPrefix, takeLeaderKey("former"));
  ASSERT_TRUE(former.save(queued(1)));
  auto ledger = former.openDeliveries();
  ASSERT_TRUE(ledger);
  ASSERT_TRUE((*ledger)->record("delivery-1"));

  EtcdStore current(*client, kPrefix, takeLeaderKey("current"));
  for (const Status& refused : {former.save(queued(2)), (*ledger)->record("delivery-2")}) {
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<StateUnavailable>()) << refused.error().message();
  }
  auto stored = current.load();
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ((*stored)->queue.size(), 1u);
  EXPECT_EQ((*stored)->queue[0].Evt.Issue, 1);
  auto known = current.openDeliveries();
  ASSERT_TRUE(known);
  EXPECT_TRUE((*known)->seen("delivery-1"));
  EXPECT_FALSE((*known)->seen("delivery-2"));
  ASSERT_TRUE(current.save(queued(3)));
}

// A dispatcher that dies after a slot got its work must leave that work stored as the slot's, or the one
// taking over would give the issue to a second slot: whatever route the work takes, the slot finds
// itself busy with it in etcd by the time it is sent it.
TEST_F(EtcdStoreTest, ASlotsWorkIsStoredBeforeTheSlotIsSentIt) {
  enum class Route { freeSlot, queueDrain, prOwner };
  for (Route route : {Route::freeSlot, Route::queueDrain, Route::prOwner}) {
    std::mutex mu;
    std::string seenBySlot;  // guarded by mu
    testing::FakeHttpServer slot;
    slot.setHandler([&](const ServerRequest& request, ServerResponse& response) {
      response.status = 200;
      if (request.path == "/healthz") {
        response.body = R"({"slot":"slot-1","status":"ok"})";
        return;
      }
      auto stored = EtcdStore::read(*client, kPrefix);
      std::lock_guard lock(mu);
      if (stored && *stored) seenBySlot = (*stored)->slots["slot-1"].Status;
    });
    configs = {SlotConfig{.Name = "slot-1", .URL = slot.url()}};
    const std::int64_t fence = takeLeaderKey("test");
    if (route == Route::queueDrain) {
      ASSERT_TRUE(EtcdStore(*client, kPrefix, fence).save(queued(7)));
    }
    if (route == Route::prOwner) {
      dispatcherState state;
      state.slots["slot-1"] = persistedSlot{.Status = "free", .OpenedPR = 7};
      ASSERT_TRUE(EtcdStore(*client, kPrefix, fence).save(state));
    }
    start(std::make_unique<EtcdStore>(*client, kPrefix, fence));
    ASSERT_TRUE(dispatcher->load());
    if (route == Route::queueDrain)
      dispatcher->tryDrainQueue();
    else
      ASSERT_TRUE(dispatcher->dispatchIssue("go", comment(7, "/claude go")));
    std::lock_guard lock(mu);
    EXPECT_EQ(seenBySlot, "busy") << static_cast<int>(route);
    EXPECT_EQ(state("slot-1").AssignedIssue, 7);
    dispatcher.reset();
  }
}

// A slot stored ahead with work that it then refuses must be stored free again, or the dispatcher taking
// over would wait on it for work it never got.
TEST_F(EtcdStoreTest, ASlotThatRefusesItsWorkIsStoredFreeAgain) {
  for (bool fromQueue : {false, true}) {
    testing::FakeHttpServer slot;
    slot.on("GET", "/healthz", testing::jsonResponse(200, R"({"slot":"slot-1","status":"ok"})"));
    slot.on("POST", "/wakeup", testing::FakeResponse{.status = 500});
    configs = {SlotConfig{.Name = "slot-1", .URL = slot.url()}};
    const std::int64_t fence = takeLeaderKey("test");
    ASSERT_TRUE(EtcdStore(*client, kPrefix, fence).save(fromQueue ? queued(7) : dispatcherState{}));
    start(std::make_unique<EtcdStore>(*client, kPrefix, fence));
    ASSERT_TRUE(dispatcher->load());
    if (fromQueue)
      dispatcher->tryDrainQueue();
    else
      ASSERT_TRUE(dispatcher->dispatchIssue("go", comment(7, "/claude go")));
    auto stored = EtcdStore::read(*client, kPrefix);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->slots["slot-1"].Status, "free") << fromQueue;
    ASSERT_EQ((*stored)->queue.size(), 1u) << fromQueue;
    EXPECT_EQ((*stored)->queue[0].Evt.Issue, 7);
    dispatcher.reset();
  }
}

}  // namespace
}  // namespace korva::dispatcher
