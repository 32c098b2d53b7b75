/*
 * Calls the dispatcher's HTTP handlers as plain functions, with requests built in memory, and
 * checks the answers together with their effects: wakeups at the fake slot listeners, log lines,
 * the queue and the slot states. call() hands a handler the fixture's Dispatcher, so start() has
 * to come first; only the health check does without one. Work comes in through a handler or
 * straight through handleIssueComment(), and both change the same Dispatcher that the slot and
 * queue views report on. An in-memory store plays the shared storage where one dispatcher takes
 * over from another.
 */
#include "dispatcher/http_api.h"

#include <gtest/gtest.h>

#include "dispatcher_fixture.h"

namespace korva::dispatcher {
namespace {

// Handlers are passed as function pointers, so one table can pair each with a method.
// HandleHealthz takes no Dispatcher and does not fit `Handler`.
class HttpApiTest : public DispatcherTest {
 protected:
  using Handler = void (*)(Dispatcher&, const ServerRequest&, ServerResponse&);

  // Runs the handler on the test's own thread and returns the response as the handler left it. The
  // request carries only a method and a body, no path or headers.
  ServerResponse call(Handler handler, std::string method, std::string body = "") {
    ServerRequest request{.method = std::move(method), .body = std::move(body)};
    ServerResponse response;
    handler(*dispatcher, request, response);
    return response;
  }
  // Adds the newline that ends an error body, so callers pass the bare text: "unknown slot"
  // matches "unknown slot\n".
  static void expectError(const ServerResponse& response, int status, const std::string& text) {
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.body, text + "\n");
    EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.headers.get("X-Content-Type-Options"), "nosniff");
  }
};

TEST_F(HttpApiTest, HandlersRefuseOtherMethods) {
  addSlot("slot-1");
  start();
  const std::pair<Handler, const char*> cases[] = {
      {HandleWakeup, "GET"}, {HandleSlotFree, "GET"}, {HandleSlotOpenedPR, "PUT"},
      {HandleSlots, "POST"}, {HandleQueue, "DELETE"}, {HandleBroadcast, "GET"},
  };
  for (const auto& [handler, method] : cases) expectError(call(handler, method), 405, "method not allowed");
}

TEST_F(HttpApiTest, RefusesBadBodies) {
  addSlot("slot-1");
  start();
  // This body is well-formed JSON, but its issue is a string where a number is expected, and that
  // gets the same answer as a syntax error.
  expectError(call(HandleWakeup, "POST", R"({"event":"issue_comment","issue":"42"})"), 400, "invalid JSON");
  expectError(call(HandleSlotFree, "POST", "{}"), 400, "slot is required");
  // An unreadable body is answered like one without a slot, unlike in the wakeup and broadcast
  // handlers, which say "invalid JSON".
  expectError(call(HandleSlotFree, "POST", "not json"), 400, "slot is required");
  expectError(call(HandleSlotFree, "POST", R"({"slot":"slot-9"})"), 404, "unknown slot");
  // A pull request number of 0 counts as not given.
  expectError(call(HandleSlotOpenedPR, "POST", R"({"slot":"slot-1","pr":0})"), 400,
              "slot and pr are required");
  expectError(call(HandleSlotOpenedPR, "POST", R"({"pr":3})"), 400, "slot and pr are required");
  expectError(call(HandleSlotOpenedPR, "POST", R"({"slot":"slot-9","pr":3})"), 404, "unknown slot");
  // Both bodies are valid JSON but not objects, which a broadcast must be.
  expectError(call(HandleBroadcast, "POST", "null"), 400, "invalid JSON");
  expectError(call(HandleBroadcast, "POST", "[1]"), 400, "invalid JSON");
}

TEST_F(HttpApiTest, WakeupRoutesByEventTypeAndAlwaysAnswersEmpty) {
  addSlot("slot-1");
  start();
  auto response =
      call(HandleWakeup, "POST", R"({"event":"action_run","repo":"o/r","branch":"main","status":"failure"})");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_TRUE(logged("dispatcher: action_run event repo=o/r branch=main status=failure (no action)"));
  // A stop is asked for by a comment such as "/claude stop"; as an event type of its own it does
  // nothing.
  call(HandleWakeup, "POST", R"({"event":"stop"})");
  EXPECT_TRUE(logged(R"(dispatcher: ignoring event type "stop")"));
  EXPECT_TRUE(wakeups("slot-1").empty());

  // The unknown field "x" does not make the event fail. The slot has its wakeup by the time the
  // handler returns, so the count needs no waiting.
  call(
      HandleWakeup, "POST",
      R"({"event":"issue_comment","repo":"opsowner/korva","issue":5,"user":"a","comment":"/claude go","x":1})");
  EXPECT_EQ(wakeups("slot-1").size(), 1u);
  call(HandleWakeup, "POST",
       R"({"event":"matrix_message","user":"@b:x","comment":" !claude hi ","matrix_room_id":"!r"})");
  // The comment is trimmed for the intent, but its "!claude" prefix stays.
  EXPECT_TRUE(logged(R"(dispatcher: matrix_message room=!r user=@b:x intent="!claude hi")"));
}

TEST_F(HttpApiTest, SlotsAndQueueViews) {
  // Added in reverse, yet slot-1 is listed first and gets issue 42 first: the order of
  // configuration decides neither.
  addSlot("slot-2");
  addSlot("slot-1");
  // The exact comparison of the slots view below fails if this token ever appears in it.
  config("slot-1").Token = "secret";
  config("slot-1").MatrixRoomID = "!r:x";
  start();
  auto queue = call(HandleQueue, "GET");
  EXPECT_EQ(queue.body, "[]\n");
  EXPECT_EQ(queue.headers.get("Content-Type"), "application/json");

  // Text after the JSON object is tolerated: the request still succeeds and records the pull
  // request.
  EXPECT_EQ(call(HandleSlotOpenedPR, "POST", R"({"slot":"slot-1","pr":180} trailing)").status, 200);
  EXPECT_TRUE(logged("dispatcher: slot slot-1 recorded opened PR #180"));
  dispatcher->handleIssueComment(comment(42, "/claude go"));
  EXPECT_EQ(call(HandleSlotFree, "POST", R"({"slot":"slot-1"})").status, 200);
  EXPECT_TRUE(logged("dispatcher: slot slot-1 marked free"));
  dispatcher->handleIssueComment(comment(43, "/claude go"));  // slot-1 (now free)
  dispatcher->handleIssueComment(comment(44, "/claude go"));  // slot-2
  // Both slots are busy by now, with 43 and 44, so this one is queued. Its angle brackets show how
  // the queue view escapes text.
  dispatcher->handleIssueComment(comment(45, "/claude <wait>"));

  auto slots = call(HandleSlots, "GET");
  const std::string at = formatRFC3339Nano(inLocal(clock.now()));
  // `opened_pr` is still 180 although slot-1 was freed and given issue 43 since: it outlives the
  // work. For slot-2, which has none, the field is left out, while an empty room is written as "".
  EXPECT_EQ(
      slots.body,
      R"({"queue_length":1,"slots":{"slot-1":{"Config":{"Name":"slot-1","URL":")" + config("slot-1").URL +
          R"(","MatrixRoomID":"!r:x"},"status":"busy","assigned_issue":43,"assigned_repo":"opsowner/korva",)"
          R"("assigned_at":")" +
          at + R"(","opened_pr":180},"slot-2":{"Config":{"Name":"slot-2","URL":")" + config("slot-2").URL +
          R"(","MatrixRoomID":""},"status":"busy","assigned_issue":44,)"
          R"("assigned_repo":"opsowner/korva","assigned_at":")" +
          at + R"("}}})" + "\n");
  EXPECT_EQ(call(HandleQueue, "GET").body,
            R"([{"evt":{"event":"issue_comment","repo":"opsowner/korva","issue":45,"title":"Issue 45",)"
            R"("user":"alice","comment":"/claude \u003cwait\u003e"},"intent":"\u003cwait\u003e"}])"
            "\n");
}

TEST_F(HttpApiTest, SlotsViewFollowsEveryChange) {
  addSlot("slot-1");
  start();
  const std::string freeView = call(HandleSlots, "GET").body;
  // The comma in the pattern ends the number, so a length such as 10 could not pass for 1 in the
  // later check.
  EXPECT_NE(freeView.find(R"("queue_length":0,)"), std::string::npos) << freeView;
  EXPECT_NE(freeView.find(R"("status":"free")"), std::string::npos) << freeView;
  // With no change in between, a second request must give the same bytes; after each change below,
  // the very next view must show it.
  EXPECT_EQ(call(HandleSlots, "GET").body, freeView);

  dispatcher->handleIssueComment(comment(42, "/claude go"));
  const std::string busyView = call(HandleSlots, "GET").body;
  EXPECT_NE(busyView.find(R"("status":"busy","assigned_issue":42,)"), std::string::npos) << busyView;

  // The only slot is busy with 42, so 43 goes to the queue and the length becomes 1.
  dispatcher->handleIssueComment(comment(43, "/claude go"));
  EXPECT_NE(call(HandleSlots, "GET").body.find(R"("queue_length":1,)"), std::string::npos);
  EXPECT_EQ(call(HandleSlotOpenedPR, "POST", R"({"slot":"slot-1","pr":7})").status, 200);
  EXPECT_NE(call(HandleSlots, "GET").body.find(R"("opened_pr":7)"), std::string::npos);
}

TEST_F(HttpApiTest, BroadcastCountsDeliveries) {
  addSlot("slot-1");
  addDownSlot("slot-2");
  start();
  auto response = call(HandleBroadcast, "POST", R"({"message":"hello"})");
  // A slot that cannot be reached is counted as failed, but does not turn the answer into an error
  // or keep the message from slot-1.
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{\"failed\":1,\"sent\":1}\n");
  EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
  ASSERT_EQ(wakeups("slot-1").size(), 1u);
  EXPECT_EQ(wakeups("slot-1")[0].body, R"({"event":"broadcast","message":"hello"})");
  EXPECT_TRUE(logged("dispatcher: broadcast to slot slot-2 failed: "));
  EXPECT_TRUE(logged("dispatcher: broadcast sent=1 failed=1"));
}

TEST_F(HttpApiTest, FreeNamingOtherWorkIsIgnored) {
  addSlot("slot-1");
  start();
  dispatcher->handleIssueComment(comment(42, "/claude go"));
  // A late report from work the slot no longer has (say, done after a stop gave it issue 42).
  for (const char* other : {R"({"slot":"slot-1","issue":7,"repo":"opsowner/korva"})",
                            R"({"slot":"slot-1","issue":42,"repo":"other/repo"})"}) {
    // Issue and repo must both match the slot's work: the second report has the right issue, 42,
    // but another repo. The answer is 200 even so, and only the slot's state tells that nothing
    // was freed.
    EXPECT_EQ(call(HandleSlotFree, "POST", other).status, 200) << other;
    EXPECT_EQ(state("slot-1").AssignedIssue, 42) << other;
  }
  EXPECT_TRUE(
      logged("dispatcher: slot slot-1 reported done with issue=7 repo=opsowner/korva, which it is not "
             "working on — ignored"));
  EXPECT_EQ(call(HandleSlotFree, "POST", R"({"slot":"slot-1","issue":42,"repo":"opsowner/korva"})").status,
            200);
  EXPECT_EQ(state("slot-1").Status, "free");
}

// What etcd holds for several dispatchers, in memory: another dispatcher may take over from it.
class SharedStore : public StateStore {
 public:
  explicit SharedStore(dispatcherState state) : saved(std::move(state)) {}
  // Always holds a state, so load() never reports an empty store, even when the state itself has
  // no slots or queue.
  Result<std::optional<dispatcherState>> load() override { return std::optional(saved); }
  // Replaces the whole state, so `saved` is whatever the dispatcher stored last.
  Status save(const dispatcherState& state) override {
    saved = state;
    return {};
  }
  Result<std::unique_ptr<DeliveryLedger>> openDeliveries() override {
    // Each ledger starts out new, with nothing taken from `saved`, so a successor does not learn
    // from it which events came before.
    return std::make_unique<DeliveryLedger>();
  }
  bool shared() const override { return true; }
  dispatcherState saved;
};

// The dispatcher that gave slot-b issue 94 died before it recorded the event's delivery id. Its successor
// sees the slot finish, then the event again from its sender (never told it was taken): the finished work
// goes to no slot a second time.
TEST_F(HttpApiTest, AnEventWhoseWorkFinishedAfterATakeoverIsNotGivenOutAgain) {
  // slot-a is free throughout, so issue 94 would have somewhere to go if the repeated event were
  // taken for new work.
  addSlot("slot-a");
  addSlot("slot-b");
  dispatcherState before;
  before.slots["slot-b"] = persistedSlot{.Status = std::string(kStatusBusy),
                                         .AssignedIssue = 94,
                                         .AssignedRepo = kRepo,
                                         .AssignedDelivery = "d-94"};
  auto owned = std::make_unique<SharedStore>(before);
  // Taken before ownership moves to the dispatcher, and good for as long as that dispatcher lives.
  SharedStore& store = *owned;
  start(std::move(owned));
  // Brings in slot-b's stored work along with its delivery id, d-94, the one trace of the event
  // that the successor has.
  ASSERT_TRUE(dispatcher->load());
  EXPECT_EQ(call(HandleSlotFree, "POST", R"({"slot":"slot-b","repo":"opsowner/korva","issue":94})").status,
            200);
  // The delivery id follows from the issue: event(94) carries d-94, the id stored with slot-b's
  // work, while event(95) carries one not seen before.
  const auto event = [](int issue) {
    return fmt::format(R"({{"event":"issue_comment","repo":"opsowner/korva","issue":{0},"user":"alice",)"
                       R"("comment":"/claude work","delivery":"d-{0}"}})",
                       issue);
  };
  // The repeat is answered 200 like an event that was taken, so its sender need not send it again.
  EXPECT_EQ(call(HandleWakeup, "POST", event(94)).status, 200);
  EXPECT_TRUE(wakeups("slot-a").empty());
  EXPECT_TRUE(wakeups("slot-b").empty());
  // New work is stored with the event that gave it, for whichever dispatcher acts next.
  EXPECT_EQ(call(HandleWakeup, "POST", event(95)).status, 200);
  EXPECT_EQ(wakeups("slot-a").size(), 1u);
  EXPECT_EQ(store.saved.slots["slot-a"].AssignedDelivery, "d-95");
}

TEST_F(HttpApiTest, StoppingDispatcherAnswersEventsAndBroadcasts503) {
  addSlot("slot-1");
  start();
  dispatcher->stop();
  // Refused with an error rather than an empty 200, so the sender can tell that the event was not
  // taken. It reaches neither a slot nor the queue.
  expectError(
      call(
          HandleWakeup, "POST",
          R"({"event":"issue_comment","repo":"opsowner/korva","issue":5,"user":"a","comment":"/claude go"})"),
      503, "dispatcher is shutting down");
  expectError(call(HandleBroadcast, "POST", R"({"message":"hello"})"), 503, "dispatcher is shutting down");
  EXPECT_TRUE(wakeups("slot-1").empty());
  EXPECT_TRUE(dispatcher->queueSnapshot().empty());
}

// Needs no start(), and unlike the other handlers this one does not check the method.
TEST_F(HttpApiTest, HealthzAnswersAnyMethod) {
  for (const char* method : {"GET", "POST", "DELETE"}) {
    ServerResponse response;
    HandleHealthz(ServerRequest{.method = method}, response);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "");
  }
}

}  // namespace
}  // namespace korva::dispatcher
