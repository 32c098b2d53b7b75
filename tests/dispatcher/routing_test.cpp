/*
 * Drives a dispatcher against fake slots and a fake Forgejo server to check how commands are
 * parsed, routed, queued, drained, stopped and acknowledged. A comment goes first to the slot busy
 * on its issue, then to the idle slot that opened the pull request, then to a free slot that
 * passes its health check, and last to a queue of 20. Tests on the fixture add slots and set their
 * config before start(), then read the effects from recorded requests, slot states, the queue, the
 * state file and the log. Recorded requests pile up over a test, so indexes and counts cover
 * everything since its start.
 */
#include "dispatcher/routing.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "base/fs.h"
#include "dispatcher/state_file.h"
#include "dispatcher_fixture.h"
#include "support/wait.h"

namespace korva::dispatcher {
namespace {

using testing::waitUntil;

// The command word matches in any case and needs no boundary after it, so "/claudette fix" yields
// the intent "tte fix". The intent is the first line with text after the word, trimmed; later
// lines are dropped. Stop and cancel count only when they are the whole intent: "stop now" is
// ordinary work, and a real stop leaves the intent empty.
TEST(ParseClaudeCommand, ReadsTheFirstLineAfterTheCommandWord) {
  struct Case {
    const char* comment;
    ClaudeCommand want;
  };
  const Case cases[] = {
      {"please /claude fix it\nmore text", {.intent = "fix it", .found = true}},
      {"/CLAUDE   \n\n  add tests  \nignored", {.intent = "add tests", .found = true}},
      {"/claudette fix", {.intent = "tte fix", .found = true}},
      {"/claude", {.intent = "", .found = true}},
      {"/claude StOp", {.stop = true, .found = true}},
      {"/claude cancel\n", {.stop = true, .found = true}},
      {"/claude stop now", {.intent = "stop now", .found = true}},
      {"no command here", {}},
  };
  for (const auto& c : cases) {
    ClaudeCommand got = parseClaudeCommand(c.comment);
    // The input is printed with a failure because all cases share these three checks.
    EXPECT_EQ(got.intent, c.want.intent) << c.comment;
    EXPECT_EQ(got.stop, c.want.stop) << c.comment;
    EXPECT_EQ(got.found, c.want.found) << c.comment;
  }
}

// Issue 7 takes slot-1 first, so issue 42 has to land on slot-2, the one slot with a token of its
// own. That makes the choice of token visible in both the wakeup and the acknowledgement.
TEST_F(DispatcherTest, FreeSlotTakesWorkAndIsAcknowledgedAsTheSlot) {
  addSlot("slot-1");
  addSlot("slot-2");
  config("slot-2").Token = "slot-2-token";
  start("default");
  dispatcher->setEventToken("event-token");
  dispatcher->handleIssueComment(comment(7, "/claude first"));
  ASSERT_EQ(state("slot-1").AssignedIssue, 7);

  dispatcher->handleIssueComment(comment(42, "/claude fix it"));
  ASSERT_EQ(wakeups("slot-2").size(), 1u);
  // Comparing the whole text fixes the set of fields and their alphabetical order, and shows that
  // the event token set above is not in the payload.
  EXPECT_EQ(wakeups("slot-2")[0].body,
            R"({"dispatcher_url":"http://10.0.0.9:18081","event":"dispatch","forgejo_token":"slot-2-token",)"
            R"("intent":"fix it","issue":42,"repo":"opsowner/korva","slot_name":"slot-2","title":"Issue 42",)"
            R"("user":"alice"})");
  EXPECT_EQ(wakeups("slot-2")[0].headers.get("Content-Type"), "application/json");
  slotState slot = state("slot-2");
  EXPECT_EQ(slot.Status, "busy");
  EXPECT_EQ(slot.AssignedIssue, 42);
  EXPECT_EQ(slot.AssignedRepo, kRepo);
  // Both times are compared as text, so the local offset has to agree as well as the instant.
  EXPECT_EQ(formatRFC3339Nano(slot.AssignedAt), formatRFC3339Nano(inLocal(clock.now())));
  EXPECT_TRUE(logged("dispatcher: assigned issue=42 repo=opsowner/korva to slot=slot-2"));

  auto posted = comments();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1].path, "/api/v1/repos/opsowner/korva/issues/42/comments");
  // The acknowledgement is posted with the slot's own token. The one for issue 7, at index 0, came
  // through slot-1, which has no token here, and so carries the dispatcher's.
  EXPECT_EQ(posted[1].authorization, "token slot-2-token");
  EXPECT_EQ(posted[1].body, "Picked up by **slot-2** — I'll get started on: fix it");
  EXPECT_EQ(posted[0].authorization, "token dispatcher-token");

  // The assignment must be on disk by the time the handler returns, since a restart reads it from
  // there.
  auto file = fs::readFile(stateDir.file("state.json"));
  ASSERT_TRUE(file.has_value());
  EXPECT_NE(file->find(R"("assigned_issue": 42)"), std::string::npos) << *file;
}

// Slot-2 stays free throughout, so a follow-up that went looking for a free slot instead of the
// one already on issue 42 would show up there.
TEST_F(DispatcherTest, FollowUpGoesToTheBusySlotWithoutIdentityCheck) {
  addSlot("slot-1");
  addSlot("slot-2");
  start();
  dispatcher->handleIssueComment(comment(42, "/claude fix it"));
  const std::string assignedAt = formatRFC3339Nano(state("slot-1").AssignedAt);
  // Without this step a rewritten AssignedAt could equal the old one, and the check that a
  // follow-up leaves it alone would prove nothing.
  clock.advance(std::chrono::minutes(5));
  // The first assignment made a health check of its own, so the follow-up is measured against this
  // count and not against zero.
  const size_t checks = healthChecks("slot-1").size();

  dispatcher->handleIssueComment(comment(42, "/claude add tests"));
  ASSERT_EQ(wakeups("slot-1").size(), 2u);
  EXPECT_EQ(healthChecks("slot-1").size(), checks);
  EXPECT_EQ(formatRFC3339Nano(state("slot-1").AssignedAt), assignedAt);
  EXPECT_TRUE(wakeups("slot-2").empty());
  EXPECT_EQ(comments().back().body, "**slot-1** received your follow-up: add tests");
  EXPECT_TRUE(
      logged("dispatcher: routed follow-up for issue=42 repo=opsowner/korva to existing slot=slot-1"));
}

// The slot already has the work when the acknowledgement is posted, so an error from Forgejo must
// not undo the assignment. The error body is trimmed before it is logged: " boom\n" becomes
// "boom".
TEST_F(DispatcherTest, FailedAcknowledgementIsOnlyLogged) {
  addSlot("slot-1");
  start();
  forgejo.setHandler([](const ServerRequest&, ServerResponse& response) {
    response.status = 500;
    response.body = " boom\n";
  });
  dispatcher->handleIssueComment(comment(42, "/claude go"));
  EXPECT_EQ(state("slot-1").AssignedIssue, 42);
  EXPECT_TRUE(logged("dispatcher: post ack comment failed: Forgejo returned HTTP 500: boom"));
}

// The repository name becomes part of the comment URL, as in
// /api/v1/repos/opsowner/korva/issues/42/comments, so a name of another shape is rejected before a
// request is made. Only the acknowledgement fails: the slot still takes the work, and the stop is
// still handled.
TEST_F(DispatcherTest, RepositoryThatIsNotOwnerSlashNameNeverReachesForgejo) {
  addSlot("slot-1");
  config("slot-1").Token = "slot-1-token";
  start();
  wakeupEvent hostile = comment(42, "/claude go");
  hostile.Repo = "../../admin/users?x=";
  dispatcher->handleIssueComment(hostile);
  EXPECT_EQ(state("slot-1").AssignedIssue, 42);
  hostile.Comment = "/claude stop";
  dispatcher->handleIssueComment(hostile);
  // This covers every request to Forgejo, not just posted comments.
  EXPECT_TRUE(forgejo.requests().empty());
  EXPECT_TRUE(logged(
      R"(dispatcher: post ack comment failed: invalid repo "../../admin/users?x=": expected owner/name)"));
  EXPECT_TRUE(logged(
      R"(dispatcher: post stop-ack comment failed: invalid repo "../../admin/users?x=": expected owner/name)"));
}

// Spaces after the command trim to an empty intent. The command still counts as found, so the slot
// is woken and gets a fixed text in place of an empty string.
TEST_F(DispatcherTest, EmptyIntentGetsThePlaceholder) {
  addSlot("slot-1");
  start();
  dispatcher->handleIssueComment(comment(3, "/claude   "));
  auto message = json::parse(wakeups("slot-1").at(0).body);
  EXPECT_EQ(message->at("intent"), "(no specific instructions)");
}

TEST_F(DispatcherTest, QueueWhenBusyUpdateInPlaceAndRefuseWhenFull) {
  addSlot("slot-1");
  start("default");
  // Occupies the only slot, so each later issue has to wait.
  dispatcher->handleIssueComment(comment(1, "/claude busy"));

  dispatcher->handleIssueComment(comment(42, "/claude first try"));
  EXPECT_EQ(comments().back().body,
            "All slots are currently busy — your request has been queued and will be picked up when one "
            "becomes available.");
  EXPECT_EQ(comments().back().authorization, "token dispatcher-token");
  EXPECT_TRUE(logged("dispatcher: queued issue=42 repo=opsowner/korva (queue len=1)"));

  // Issues 100 to 118 are 19 requests; with issue 42 they fill the queue to its limit of 20.
  for (int issue = 100; issue < 119; ++issue) dispatcher->handleIssueComment(comment(issue, "/claude more"));
  ASSERT_EQ(dispatcher->queueSnapshot().size(), 20u);

  // An update does not lengthen the queue, so it is accepted even when the queue is full. The
  // request keeps its place at the front and only its intent changes.
  dispatcher->handleIssueComment(comment(42, "/claude second try"));
  auto queue = dispatcher->queueSnapshot();
  ASSERT_EQ(queue.size(), 20u);
  EXPECT_EQ(queue[0].Evt.Issue, 42);
  EXPECT_EQ(queue[0].Intent, "second try");
  EXPECT_EQ(comments().back().body, "Your request is already queued — updated the intent to: second try");
  // A restart delivers what was asked last.
  auto saved = decodeState(*fs::readFile(stateDir.file("state.json")));
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->queue.size(), 20u);
  EXPECT_EQ(saved->queue[0].Intent, "second try");

  // Issue 500 is not waiting yet and would be the 21st element, so it is refused and the queue
  // stays as it was.
  dispatcher->handleIssueComment(comment(500, "/claude too many"));
  EXPECT_EQ(dispatcher->queueSnapshot().size(), 20u);
  EXPECT_EQ(comments().back().body, "The request queue is full (20 items). Please retry later.");
  EXPECT_TRUE(logged("dispatcher: queue full (20 items), rejected issue=500 repo=opsowner/korva"));
}

// The second argument is the name the slot reports in its health answer. Slot-1 reports another
// slot's name and slot-2 does not answer, so both are passed over. Slot-3 reports an empty name,
// which is accepted: only a different name counts as a mismatch.
TEST_F(DispatcherTest, SkipsSlotsThatFailTheIdentityCheck) {
  addSlot("slot-1", "slot-9");
  addDownSlot("slot-2");
  addSlot("slot-3", "");
  start();
  dispatcher->handleIssueComment(comment(42, "/claude go"));
  EXPECT_TRUE(wakeups("slot-1").empty());
  EXPECT_EQ(wakeups("slot-3").size(), 1u);
  EXPECT_TRUE(logged(
      R"(dispatcher: slot slot-1 identity check failed: identity mismatch: expected "slot-1", got "slot-9")"));
  EXPECT_TRUE(logged("dispatcher: slot slot-2 identity check failed: healthz unreachable: "));
  EXPECT_EQ(state("slot-3").Status, "busy");
}

TEST_F(DispatcherTest, OversizedSlotAnswersAreRefusedNotRead) {
  // One byte over the limit of 65536. Slot-1 sends it as its health answer and slot-2 as its
  // wakeup answer, so the limit is tested on both calls. Status 200 does not help: slot-2 is
  // treated as unreachable and the work moves on to slot-3.
  const std::string huge(kSlotAnswerLimit + 1, ' ');
  addSlot("slot-1").on("GET", "/healthz", testing::FakeResponse{.status = 200, .body = huge});
  addSlot("slot-2").on("POST", "/wakeup", testing::FakeResponse{.status = 200, .body = huge});
  addSlot("slot-3");
  start();
  dispatcher->handleIssueComment(comment(42, "/claude go"));
  EXPECT_TRUE(logged("dispatcher: slot slot-1 identity check failed: healthz unreachable: Get \"" +
                     slotServers["slot-1"]->url() + "/healthz\": answer larger than 65536 bytes"));
  EXPECT_TRUE(logged("dispatcher: slot slot-2 unreachable: Post \"" + slotServers["slot-2"]->url() +
                     "/wakeup\": answer larger than 65536 bytes"));
  EXPECT_EQ(state("slot-3").AssignedIssue, 42);
}

// Slot-1 passes the health check and fails only at delivery. It must end up free, or it would stay
// blocked by work it refused, and the same comment must go on to slot-2.
TEST_F(DispatcherTest, SlotRefusingDeliveryIsSkipped) {
  addSlot("slot-1").on("POST", "/wakeup", testing::FakeResponse{.status = 503, .body = " overloaded\n"});
  addSlot("slot-2");
  start();
  dispatcher->handleIssueComment(comment(42, "/claude go"));
  EXPECT_TRUE(logged("dispatcher: slot slot-1 unreachable: slot returned HTTP 503: overloaded"));
  EXPECT_EQ(state("slot-1").Status, "free");
  EXPECT_EQ(state("slot-2").AssignedIssue, 42);
}

TEST_F(DispatcherTest, PullRequestOwnerIsPreferredAndForgetsThePullRequest) {
  addSlot("slot-1");
  addSlot("slot-2");
  start();
  // Slot-1 is free as well and takes the first issue in other tests, so landing on slot-2 shows
  // that the record of the opened pull request decided.
  ASSERT_TRUE(dispatcher->recordOpenedPR("slot-2", 180));
  dispatcher->handleIssueComment(comment(180, "/claude address review"));
  EXPECT_TRUE(wakeups("slot-1").empty());
  EXPECT_EQ(state("slot-2").AssignedIssue, 180);
  // Taking the work clears the record; from here on the assigned issue itself ties comments on 180
  // to slot-2.
  EXPECT_EQ(state("slot-2").OpenedPR, 0);
  EXPECT_EQ(comments().back().body, "Picked up by **slot-2** — I'll get started on: address review");
  EXPECT_TRUE(
      logged("dispatcher: routed PR follow-up for issue=180 repo=opsowner/korva to PR-owner slot=slot-2"));

  // An owner busy on other work keeps it: a comment on its pull request goes to a free slot.
  ASSERT_TRUE(dispatcher->recordOpenedPR("slot-2", 190));
  dispatcher->handleIssueComment(comment(190, "/claude rebase"));
  EXPECT_EQ(state("slot-2").AssignedIssue, 180);
  EXPECT_EQ(state("slot-1").AssignedIssue, 190);
  EXPECT_EQ(comments().back().body, "Picked up by **slot-1** — I'll get started on: rebase");
}

// Slot-2 owns the pull request but reports a wrong name, so it fails its check each time it is
// asked.
TEST_F(DispatcherTest, FailingPullRequestOwnerFallsThroughToFreeSlotsThenQueue) {
  addSlot("slot-1");
  addSlot("slot-2", "someone-else");
  start();
  ASSERT_TRUE(dispatcher->recordOpenedPR("slot-2", 180));
  dispatcher->handleIssueComment(comment(180, "/claude address review"));
  EXPECT_TRUE(logged("dispatcher: PR-owner slot slot-2 identity check failed: identity mismatch"));
  EXPECT_EQ(state("slot-1").AssignedIssue, 180);
  // The owner took no work, so its record stays.
  EXPECT_EQ(state("slot-2").OpenedPR, 180);
  EXPECT_EQ(healthChecks("slot-2").size(), 1u);  // not tried a second time

  // Slot-1 is now busy with 180 and slot-2 still fails its check, so 181 finds no slot and is
  // queued.
  ASSERT_TRUE(dispatcher->recordOpenedPR("slot-2", 181));
  dispatcher->handleIssueComment(comment(181, "/claude again"));
  EXPECT_EQ(dispatcher->queueSnapshot().size(), 1u);
  // The first 26 characters are enough to tell the queued notice from the other acknowledgements.
  EXPECT_EQ(comments().back().body.substr(0, 26), "All slots are currently bu");
}

// Slot-1 still holds issue 42 after the failed delivery. Handing the follow-up to the free slot-2
// would put two slots on one issue, so it waits in the queue instead.
TEST_F(DispatcherTest, UnreachableStickySlotQueuesTheFollowUp) {
  auto& slot1 = addSlot("slot-1");
  addSlot("slot-2");
  start();
  dispatcher->handleIssueComment(comment(42, "/claude go"));
  slot1.on("POST", "/wakeup", testing::FakeResponse{.status = 500});
  dispatcher->handleIssueComment(comment(42, "/claude more"));
  EXPECT_TRUE(
      logged("dispatcher: sticky slot slot-1 unreachable, falling back to queue: slot returned HTTP 500: "));
  EXPECT_TRUE(wakeups("slot-2").empty());
  EXPECT_EQ(dispatcher->queueSnapshot().size(), 1u);
  EXPECT_EQ(state("slot-1").AssignedIssue, 42);

  // Once the slot answers again, the drain hands the request to it as a follow-up, never to a second slot.
  slot1.on("POST", "/wakeup", testing::FakeResponse{.status = 200});
  dispatcher->tryDrainQueue();
  EXPECT_TRUE(wakeups("slot-2").empty());
  EXPECT_EQ(state("slot-2").Status, "free");
  // Three requests reached slot-1: the first assignment, the follow-up it answered with 500, and
  // the delivery from the queue at index 2.
  ASSERT_EQ(wakeups("slot-1").size(), 3u);
  EXPECT_EQ(json::parse(wakeups("slot-1")[2].body)->at("intent"), "more");
  EXPECT_EQ(comments().back().body, "**slot-1** received your follow-up: more");
  EXPECT_TRUE(dispatcher->queueSnapshot().empty());
}

TEST_F(DispatcherTest, RoutingOrStoppingAnIssueWithdrawsItsQueuedRequest) {
  auto& slot1 = addSlot("slot-1");
  start("default");
  // The slot is free but fails its health check, so both requests are queued without it becoming
  // busy.
  slot1.on("GET", "/healthz", testing::FakeResponse{.status = 500});
  dispatcher->handleIssueComment(comment(5, "/claude first try"));
  dispatcher->handleIssueComment(comment(6, "/claude other"));
  ASSERT_EQ(dispatcher->queueSnapshot().size(), 2u);

  // The slot recovers and the next comment on issue 5 goes straight to it: the older request must not be
  // handed to a second slot later.
  slot1.on("GET", "/healthz", testing::FakeResponse{.status = 200});
  dispatcher->handleIssueComment(comment(5, "/claude second try"));
  EXPECT_EQ(state("slot-1").AssignedIssue, 5);
  auto queue = dispatcher->queueSnapshot();
  ASSERT_EQ(queue.size(), 1u);
  // Only the request for the routed issue is withdrawn; the one for issue 6 keeps waiting.
  EXPECT_EQ(queue[0].Evt.Issue, 6);

  // A stop withdraws the queued request, also from the state file.
  dispatcher->handleIssueComment(comment(6, "/claude stop"));
  EXPECT_EQ(comments().back().body, "Stopping work on this issue.");
  EXPECT_TRUE(dispatcher->queueSnapshot().empty());
  // The file is read back because a queue emptied only in memory would bring the stopped request
  // back after a restart.
  auto saved = decodeState(*fs::readFile(stateDir.file("state.json")));
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->queue.empty());
}

// A stop reaches the slot holding the issue and frees it. The commenter gets the same answer
// whether or not a slot was found; only the log tells the two cases apart.
TEST_F(DispatcherTest, StopCommandStopsTheBusySlotAndAlwaysAcknowledges) {
  addSlot("slot-1");
  start("default");
  dispatcher->handleIssueComment(comment(42, "/claude go"));
  const std::string assignedAt = formatRFC3339Nano(state("slot-1").AssignedAt);
  dispatcher->handleIssueComment(comment(42, "/claude Cancel"));
  ASSERT_EQ(wakeups("slot-1").size(), 2u);
  // A stop carries just the event, issue and repository, with no token and no intent.
  EXPECT_EQ(wakeups("slot-1")[1].body, R"({"event":"stop","issue":42,"repo":"opsowner/korva"})");
  slotState slot = state("slot-1");
  EXPECT_EQ(slot.Status, "free");
  EXPECT_EQ(slot.AssignedIssue, 0);
  // Freeing the slot resets its status and issue but keeps the time of the last assignment.
  EXPECT_EQ(formatRFC3339Nano(slot.AssignedAt), assignedAt);
  EXPECT_EQ(comments().back().body, "Stopping work on this issue.");
  EXPECT_TRUE(logged("dispatcher: slot slot-1 marked free after stop"));

  // No slot holds issue 43, so nothing is sent to slot-1, yet the stop is acknowledged on issue
  // 43.
  dispatcher->handleIssueComment(comment(43, "/claude stop"));
  EXPECT_EQ(comments().back().body, "Stopping work on this issue.");
  EXPECT_EQ(comments().back().path, "/api/v1/repos/opsowner/korva/issues/43/comments");
  EXPECT_TRUE(logged("dispatcher: no busy slot found for stop: repo=opsowner/korva issue=43"));
}

// The bot is recognised by its exact user name, case included: "Forgejo-Actions" at the end is
// served like a person.
TEST_F(DispatcherTest, IgnoresBotsAndCommentsWithoutTheCommand) {
  addSlot("slot-1");
  start();
  dispatcher->handleIssueComment(comment(42, "/claude go", "forgejo-actions"));
  EXPECT_TRUE(logged(R"(dispatcher: ignoring issue_comment from bot user "forgejo-actions")"));
  dispatcher->handleIssueComment(comment(42, "just chatting"));
  EXPECT_TRUE(wakeups("slot-1").empty());
  EXPECT_TRUE(comments().empty());
  // The one line is about the bot; a comment without the command is dropped without a log entry.
  EXPECT_EQ(logs().size(), 1u);

  dispatcher->handleIssueComment(comment(42, "/claude go", "Forgejo-Actions"));
  EXPECT_EQ(wakeups("slot-1").size(), 1u);
}

TEST_F(DispatcherTest, ClosedPullRequestFreesItsSlotAndDrainsTheQueue) {
  addSlot("slot-1");
  start();
  dispatcher->handleIssueComment(comment(180, "/claude go"));
  dispatcher->handleIssueComment(comment(181, "/claude queued"));
  // Two comments exist by now, the pick-up of 180 and the queued notice for 181. Closing the pull
  // request may add just one more, the pick-up of 181.
  const size_t commentCount = comments().size();
  dispatcher->handlePullRequestClosed(
      wakeupEvent{.Event = "pull_request_closed", .Repo = kRepo, .Issue = 180, .Status = "merged"});
  EXPECT_TRUE(logged("dispatcher: PR#180 merged in repo=opsowner/korva — stopping any assigned slot"));
  // Queued work may be delivered after the handler has returned, so the test polls. The order
  // matters: the slot is told to stop 180 before it receives 181.
  ASSERT_TRUE(waitUntil([&] { return wakeups("slot-1").size() == 3; }));
  EXPECT_EQ(json::parse(wakeups("slot-1")[1].body)->at("event"), "stop");
  EXPECT_EQ(json::parse(wakeups("slot-1")[2].body)->at("intent"), "queued");
  ASSERT_TRUE(waitUntil([&] { return comments().size() == commentCount + 1; }));
  EXPECT_EQ(comments().back().body, "Picked up by **slot-1** — I'll get started on: queued");
  EXPECT_EQ(state("slot-1").AssignedIssue, 181);
  EXPECT_TRUE(dispatcher->queueSnapshot().empty());
}

// The Matrix message is queued ahead of issue 2, so it is the element the drain takes, fails to
// deliver and has to restore.
TEST_F(DispatcherTest, DrainPutsTheElementBackWhenTheSlotFailsAndDeliversMatrixWorkSilently) {
  auto& slot1 = addSlot("slot-1");
  start();
  dispatcher->handleIssueComment(comment(1, "/claude busy"));
  dispatcher->handleMatrixMessage(wakeupEvent{.Event = "matrix_message",
                                              .User = "@bob:x",
                                              .Comment = "from matrix",
                                              .MatrixRoomID = "!r:x",
                                              .MatrixSource = true});
  dispatcher->handleIssueComment(comment(2, "/claude second"));
  ASSERT_EQ(dispatcher->queueSnapshot().size(), 2u);
  const size_t commentCount = comments().size();

  slot1.on("GET", "/healthz", testing::FakeResponse{.status = 500});
  ASSERT_EQ(dispatcher->markSlotFree("slot-1"), Dispatcher::FreeOutcome::freed);
  dispatcher->tryDrainQueue();
  EXPECT_TRUE(logged("dispatcher: queue drain: slot slot-1 identity check failed: healthz returned 500"));
  auto queue = dispatcher->queueSnapshot();
  ASSERT_EQ(queue.size(), 2u);
  // The element returns to the front; put back at the end, it would lose its turn to issue 2.
  EXPECT_EQ(queue[0].Intent, "from matrix");

  slot1.on("GET", "/healthz", testing::FakeResponse{.status = 200});
  dispatcher->tryDrainQueue();
  EXPECT_EQ(dispatcher->queueSnapshot().size(), 1u);
  EXPECT_EQ(state("slot-1").Status, "busy");
  // Matrix work has issue 0, the same value as a free slot, so only the status tells that the slot
  // is taken. With no issue to comment on, no acknowledgement is posted either.
  EXPECT_EQ(state("slot-1").AssignedIssue, 0);
  EXPECT_EQ(comments().size(), commentCount);
  EXPECT_TRUE(logged("dispatcher: queue drain: assigned issue=0 repo= to slot=slot-1"));
}

TEST_F(DispatcherTest, DrainGoesOnWhileFreeSlotsAndQueuedWorkRemain) {
  for (const char* name : {"slot-1", "slot-2", "slot-3"}) addSlot(name);
  start();
  // Issues 1 to 3 take the three slots and 4 to 6 wait, which leaves as much queued work as there
  // are slots to free.
  for (int issue = 1; issue <= 6; ++issue) dispatcher->handleIssueComment(comment(issue, "/claude go"));
  ASSERT_EQ(dispatcher->queueSnapshot().size(), 3u);
  for (const char* name : {"slot-1", "slot-2", "slot-3"})
    ASSERT_EQ(dispatcher->markSlotFree(name), Dispatcher::FreeOutcome::freed);
  // One call has to lead to all three deliveries. Stopping after the first would leave two
  // requests waiting beside two idle slots.
  dispatcher->tryDrainQueue();
  EXPECT_TRUE(waitUntil([&] {
    auto slots = dispatcher->slotsSnapshot();
    return dispatcher->queueSnapshot().empty() &&
           std::all_of(slots.begin(), slots.end(),
                       [](const auto& slot) { return slot.second.Status == "busy"; });
  })) << "queued work waits while slots are idle";
}

TEST_F(DispatcherTest, FailedDrainIsTriedAgainWhileTheSlotIsFree) {
  auto& slot1 = addSlot("slot-1");
  start();
  dispatcher->handleIssueComment(comment(1, "/claude busy"));
  dispatcher->handleIssueComment(comment(2, "/claude queued"));
  slot1.on("GET", "/healthz", testing::FakeResponse{.status = 500});
  ASSERT_EQ(dispatcher->markSlotFree("slot-1"), Dispatcher::FreeOutcome::freed);
  // This attempt fails on the health check and leaves issue 2 queued. The slot recovers only
  // afterwards, so the later assignment must come from a retry the dispatcher makes by itself.
  dispatcher->tryDrainQueue();
  ASSERT_EQ(dispatcher->queueSnapshot().size(), 1u);
  slot1.on("GET", "/healthz", testing::FakeResponse{.status = 200});
  // No other trigger: no free, no stop, no restart.
  EXPECT_TRUE(waitUntil([&] { return state("slot-1").AssignedIssue == 2; }));
  EXPECT_TRUE(dispatcher->queueSnapshot().empty());
}

// Commenters rely on the last acknowledgement to know which intent will be delivered. If posts
// could overtake one another, an issue might end with the text of an intent already replaced.
TEST_F(DispatcherTest, AcknowledgementsFollowTheOrderOfTheDecisions) {
  addSlot("slot-1");
  start("default");
  dispatcher->postAcksAfterAnswer();
  dispatcher->handleIssueComment(comment(1, "/claude busy"));
  // Three comments on each of 19 issues at once, all queued: one "queued" and two "updated" decisions each.
  constexpr int kRounds = 3;
  // Issues 2 to 20 are 19 requests, which fit the queue of 20, so none is refused however the
  // threads interleave.
  constexpr int kLastIssue = 20;
  std::vector<std::thread> posters;
  for (int round = 0; round < kRounds; ++round)
    posters.emplace_back([&, round] {
      for (int issue = 2; issue <= kLastIssue; ++issue)
        dispatcher->handleIssueComment(comment(issue, fmt::format("/claude round {}", round)));
    });
  for (auto& poster : posters) poster.join();
  // One pick-up for issue 1 plus 3 comments on each of 19 issues makes 58. Joining the threads is
  // not enough, as comments may still be on their way.
  ASSERT_TRUE(waitUntil([&] { return comments().size() == 1 + kRounds * (kLastIssue - 1); }));

  std::map<std::int64_t, std::vector<std::string>> byIssue;
  for (const auto& posted : comments()) {
    // Cuts the issue number out of the path: in ".../issues/42/comments", end is at the slash
    // before "comments" and begin just after the slash before 42. The search starts at end - 1 so
    // that it does not find the slash at end again.
    const auto end = posted.path.rfind("/comments");
    const auto begin = posted.path.rfind('/', end - 1) + 1;
    byIssue[std::stoll(posted.path.substr(begin, end - begin))].push_back(posted.body);
  }
  for (const queuedWork& work : dispatcher->queueSnapshot()) {
    // Which round came last depends on the threads, so the expected text is taken from the intent
    // left in the queue. The size is asserted first because front() and back() need a vector that
    // is not empty.
    const auto& bodies = byIssue[work.Evt.Issue];
    ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kRounds)) << "issue " << work.Evt.Issue;
    EXPECT_EQ(bodies.front().substr(0, 26), "All slots are currently bu") << "issue " << work.Evt.Issue;
    EXPECT_EQ(bodies.back(), "Your request is already queued — updated the intent to: " + work.Intent)
        << "issue " << work.Evt.Issue;
  }
}

// Matrix uses "!claude" as its command word, matched in any case and with surrounding spaces
// trimmed. A message without it leaves no trace, not even in the log.
TEST_F(DispatcherTest, MatrixCallbackParsesTheCommand) {
  addSlot("slot-1");
  start();
  dispatcher->onMatrixMessage("!r:x", "@bob:x", "hello");
  EXPECT_TRUE(logs().empty());
  dispatcher->onMatrixMessage("!r:x", "@bob:x", "  !Claude summarise the logs ");
  auto message = json::parse(wakeups("slot-1").at(0).body);
  EXPECT_EQ(json::encode(*message),
            R"({"dispatcher_url":"http://10.0.0.9:18081","event":"dispatch","intent":"summarise the logs",)"
            R"("issue":0,"matrix_room_id":"!r:x","matrix_source":true,"repo":"","slot_name":"slot-1",)"
            R"("title":"Matrix message from @bob:x","user":"@bob:x"})");
  EXPECT_TRUE(logged(R"(dispatcher: matrix_message room=!r:x user=@bob:x intent="summarise the logs")"));
  EXPECT_TRUE(comments().empty());

  dispatcher->onMatrixMessage("!other:x", "@carol:x", "!claude");
  ASSERT_EQ(wakeups("slot-1").size(), 2u);  // the busy Matrix slot takes any room's message
  EXPECT_EQ(json::parse(wakeups("slot-1")[1].body)->at("intent"), "(no specific instructions)");
  // Only the first dispatch checked the slot's health; the follow-up to the busy slot went
  // without.
  EXPECT_EQ(healthChecks("slot-1").size(), 1u);
}

// Matrix messages all have issue 0 and an empty repository, so in the queue they count as the same
// request. The second replaces the first even though it comes from another room, and the room is
// replaced along with the intent.
TEST_F(DispatcherTest, AnyModeQueuesAllMatrixWorkAsOneElement) {
  addSlot("slot-1");
  start();
  dispatcher->handleIssueComment(comment(1, "/claude busy"));
  dispatcher->onMatrixMessage("!a:x", "@bob:x", "!claude one");
  dispatcher->onMatrixMessage("!b:x", "@bob:x", "!claude two");
  auto queue = dispatcher->queueSnapshot();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].Intent, "two");
  EXPECT_EQ(queue[0].Evt.MatrixRoomID, "!b:x");
  // The one comment is the pick-up of issue 1; queueing Matrix work posts nothing to Forgejo.
  EXPECT_EQ(comments().size(), 1u);
}

TEST_F(DispatcherTest, BoundModeDeliversOnlyToTheRoomsSlot) {
  addSlot("slot-1");
  addSlot("slot-2");
  config("slot-2").MatrixRoomID = "!R:x";
  botToken = "bot-token";
  start();
  dispatcher->setEventToken("event-token");
  dispatcher->setRoomBoundMatrix(true);

  // Both slots are free, yet the message is dropped: with room-bound routing a room without a slot
  // gets neither a free slot nor a place in the queue.
  dispatcher->onMatrixMessage("!unbound:x", "@bob:x", "!claude hi");
  EXPECT_TRUE(
      logged("dispatcher: matrix_message room=!unbound:x bound to no slot — dropped (room-bound routing)"));
  EXPECT_TRUE(wakeups("slot-1").empty());
  EXPECT_TRUE(wakeups("slot-2").empty());

  dispatcher->onMatrixMessage("!R:x", "@bob:x", "!claude do it");
  ASSERT_EQ(wakeups("slot-2").size(), 1u);
  auto message = json::parse(wakeups("slot-2")[0].body);
  EXPECT_EQ(message->at("matrix_room_id"), "!R:x");
  EXPECT_EQ(message->at("matrix_source"), true);
  EXPECT_EQ(message->at("matrix_bot_token"), "bot-token");
  EXPECT_EQ(message->at("issue"), 0);
  EXPECT_EQ(message->at("repo"), "");
  EXPECT_EQ(state("slot-2").Status, "busy");
  EXPECT_TRUE(logged("dispatcher: matrix dispatch room=!R:x assigned to slot=slot-2"));

  // Slot-2 is freed and then given issue 10, so the next message from its room meets a slot busy
  // with unrelated work.
  ASSERT_EQ(dispatcher->markSlotFree("slot-2"), Dispatcher::FreeOutcome::freed);
  dispatcher->handleIssueComment(comment(9, "/claude a"));   // slot-1
  dispatcher->handleIssueComment(comment(10, "/claude b"));  // slot-2
  ASSERT_EQ(state("slot-2").AssignedIssue, 10);
  const size_t checks = healthChecks("slot-2").size();
  // The room's slot gets the message even while busy with issue 10. It counts as a follow-up: no
  // health check, no queueing, and the assignment stays with issue 10.
  dispatcher->onMatrixMessage("!R:x", "@bob:x", "!claude status?");
  // The three are the first Matrix message, issue 10 and this follow-up.
  ASSERT_EQ(wakeups("slot-2").size(), 3u);
  EXPECT_EQ(healthChecks("slot-2").size(), checks);
  EXPECT_EQ(state("slot-2").AssignedIssue, 10);
  EXPECT_TRUE(logged("dispatcher: delivered matrix follow-up room=!R:x to busy slot=slot-2"));
  EXPECT_TRUE(dispatcher->queueSnapshot().empty());
}

}  // namespace
}  // namespace korva::dispatcher
