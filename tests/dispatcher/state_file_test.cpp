/*
 * Checks how the dispatcher's state survives a restart. The plain tests fix the JSON that
 * encodeState writes and what decodeState takes back or refuses. The fixture tests drive a
 * dispatcher through save and load: a new one on the same file must call load before it shows the
 * old slots and queue. Problems with the file are looked for in the log, and the dispatcher keeps
 * working after them.
 */
#include "dispatcher/state_file.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "dispatcher_fixture.h"
#include "support/directory_sync_failure.h"

namespace korva::dispatcher {
namespace {

TEST(StateFile, FreshStateHasZeroTimesAndNullQueue) {
  dispatcherState state;
  state.slots["slot-1"] = persistedSlot{.Status = "free"};
  // slot-0 is added last but written first, as slots come out in name order. A zero issue or pull
  // request number is left out, while a zero time is still written and an empty queue becomes
  // null.
  state.slots["slot-0"] = persistedSlot{.Status = "free", .OpenedPR = 7};
  EXPECT_EQ(encodeState(state),
            "{\n"
            "  \"slots\": {\n"
            "    \"slot-0\": {\n"
            "      \"status\": \"free\",\n"
            "      \"assigned_at\": \"0001-01-01T00:00:00Z\",\n"
            "      \"opened_pr\": 7\n"
            "    },\n"
            "    \"slot-1\": {\n"
            "      \"status\": \"free\",\n"
            "      \"assigned_at\": \"0001-01-01T00:00:00Z\"\n"
            "    }\n"
            "  },\n"
            "  \"queue\": null\n"
            "}");
}

TEST(StateFile, RoundTrips) {
  // The fraction and the +02:00 offset must both survive. Comparing the formatted text catches a
  // change to UTC, which a comparison of instants could miss.
  auto at = parseRFC3339("2026-12-15T03:04:05.25+02:00");
  ASSERT_TRUE(at.has_value());
  dispatcherState state;
  state.slots["slot-1"] =
      persistedSlot{.Status = "busy", .AssignedIssue = 42, .AssignedRepo = "o/r", .AssignedAt = *at};
  state.queue = {{.Evt = {.Event = "issue_comment", .Repo = "o/r", .Issue = 3}, .Intent = "x"}};
  const std::string bytes = encodeState(state);
  EXPECT_NE(bytes.find(R"("assigned_at": "2026-12-15T03:04:05.25+02:00")"), std::string::npos) << bytes;
  auto read = decodeState(bytes);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->slots.at("slot-1").AssignedIssue, 42);
  EXPECT_EQ(formatRFC3339Nano(read->slots.at("slot-1").AssignedAt), "2026-12-15T03:04:05.25+02:00");
  EXPECT_EQ(read->queue, state.queue);
}

TEST(StateFile, RejectsWhatIsNotAStateFile) {
  // In turn: cut-off JSON, a string where a number belongs, a time that does not parse, and an
  // object where the queue's array belongs.
  for (const char* bytes : {"{", R"({"slots":{"s":{"assigned_issue":"1"}}})",
                            R"({"slots":{"s":{"assigned_at":"yesterday"}}})", R"({"queue":{}})"})
    EXPECT_FALSE(decodeState(bytes).has_value()) << bytes;
}

TEST_F(DispatcherTest, RestartRestoresBusySlotsWhoseListenerAnswers) {
  addSlot("slot-1");
  auto& slot2 = addSlot("slot-2");
  start("default");
  // Issue 41 goes to slot-1 and 42 to slot-2, which the checks after the restart rely on.
  dispatcher->handleIssueComment(comment(41, "/claude a"));
  dispatcher->handleIssueComment(comment(42, "/claude b"));
  ASSERT_TRUE(dispatcher->recordOpenedPR("slot-2", 180));
  dispatcher->save();
  const std::string assignedAt = formatRFC3339Nano(state("slot-1").AssignedAt);
  // The first dispatcher is gone from here on, so what the second one knows of the assignments
  // comes from the file.
  dispatcher.reset();

  // Only slot-2's listener fails its health check, so only that slot is freed. The hour on the
  // clock shows that slot-1's assigned time is read from the file and not set anew at load.
  slot2.on("GET", "/healthz", testing::FakeResponse{.status = 404});
  clock.advance(std::chrono::hours(1));
  start("default");
  dispatcher->load();
  EXPECT_EQ(state("slot-1").Status, "busy");
  EXPECT_EQ(state("slot-1").AssignedIssue, 41);
  EXPECT_EQ(formatRFC3339Nano(state("slot-1").AssignedAt), assignedAt);
  EXPECT_EQ(state("slot-2").Status, "free");
  EXPECT_EQ(state("slot-2").AssignedIssue, 0);
  // Freeing the slot clears its issue but keeps the pull request it opened.
  EXPECT_EQ(state("slot-2").OpenedPR, 180);
  EXPECT_TRUE(logged("dispatcher: load: restored slot slot-1 busy (issue=41 repo=opsowner/korva)"));
  EXPECT_TRUE(
      logged("dispatcher: load: slot slot-2 was busy (issue=42) but healthz failed (healthz returned 404) — "
             "marking free"));
}

TEST_F(DispatcherTest, LoadDropsUnknownSlotsAndRestoresTheWholeQueue) {
  addSlot("slot-1");
  std::string file = R"({"slots":{"gone":{"status":"busy"},"slot-1":{"status":"busy","assigned_issue":1,)"
                     R"("assigned_repo":"opsowner/korva","assigned_at":"2026-12-15T01:00:00Z"}},"queue":[)";
  // 25 items, issues 100 to 124, are more than the 20 that the queue takes from new requests.
  // Doubled braces are fmt's escape for a literal brace.
  for (int i = 0; i < 25; ++i) {
    if (i) file += ",";
    file += fmt::format(R"({{"evt":{{"event":"issue_comment","repo":"o/r","issue":{}}},"intent":"w"}})", 100 + i);
  }
  file += "]}";
  testing::writeFile(stateDir.file("state.json"), file);
  start("default");
  dispatcher->load();
  EXPECT_TRUE(logged(R"(dispatcher: load: ignoring state for unknown slot "gone")"));
  EXPECT_TRUE(logged("dispatcher: load: restored 25 queued items"));
  EXPECT_EQ(dispatcher->queueSnapshot().size(), 25u);

  // Load keeps all 25 items, but the limit still holds for newcomers: issue 7 is not in the queue
  // yet, so it is refused with a reply and the length stays 25.
  dispatcher->handleIssueComment(comment(7, "/claude new work"));
  EXPECT_EQ(dispatcher->queueSnapshot().size(), 25u);
  EXPECT_EQ(comments().back().body, "The request queue is full (20 items). Please retry later.");

  // The next save drops the unknown slot from the file for good.
  dispatcher->save();
  auto saved = fs::readFile(stateDir.file("state.json"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->find("gone"), std::string::npos);
}

TEST_F(DispatcherTest, UnreadableStateFileIsLoggedAndIgnored) {
  addSlot("slot-1");
  testing::writeFile(stateDir.file("state.json"), "{not json");
  start("default");
  dispatcher->load();
  EXPECT_TRUE(logged("dispatcher: load: unmarshal failed: "));
  EXPECT_EQ(state("slot-1").Status, "free");
}

TEST_F(DispatcherTest, SaveNamesTheStepThatFailed) {
  addSlot("slot-1");
  start("default");
  {
    // The failure object lives only in this block, so the later save on the other path does not
    // meet it.
    testing::DirectorySyncFailure failing;
    dispatcher->save();
  }
  EXPECT_TRUE(logged("dispatcher: save: sync failed: replacing " + stateDir.file("state.json") + ": sync " +
                     stateDir.path() + ": "));
  // The directory is synced after the new file is in place, so the file can be read although the
  // save reported a failure.
  EXPECT_TRUE(fs::readFile(stateDir.file("state.json")).has_value());

  // A directory where the file should be: the rename fails and the old state stays.
  dispatcher.reset();
  // The inner directory makes the target a non-empty directory, which a file cannot be renamed
  // over.
  ASSERT_TRUE(fs::mkdirAll(stateDir.file("taken/inside"), 0700));
  start(stateDir.file("taken"));
  dispatcher->save();
  EXPECT_TRUE(logged("dispatcher: save: rename failed: replacing " + stateDir.file("taken") + ": rename "));
  EXPECT_FALSE(logged("write failed"));
}

TEST_F(DispatcherTest, EmptyStateFilePathNeverTouchesDisk) {
  addSlot("slot-1");
  start("");
  dispatcher->load();
  // Gives save an assignment that it would write if a path were set.
  dispatcher->handleIssueComment(comment(7, "/claude go"));
  dispatcher->save();
  EXPECT_FALSE(logged("dispatcher: save:"));
  EXPECT_FALSE(logged("dispatcher: load:"));
}

TEST_F(DispatcherTest, FreeKeepsOpenedPullRequestAndClearsTheTime) {
  addSlot("slot-1");
  start("default");
  dispatcher->handleIssueComment(comment(7, "/claude go"));
  ASSERT_TRUE(dispatcher->recordOpenedPR("slot-1", 180));
  ASSERT_EQ(dispatcher->markSlotFree("slot-1"), Dispatcher::FreeOutcome::freed);
  // An unknown name has an outcome of its own, so callers can tell it from a slot that was freed.
  EXPECT_EQ(dispatcher->markSlotFree("slot-9"), Dispatcher::FreeOutcome::unknownSlot);
  dispatcher->save();
  auto saved = decodeState(fs::readFile(stateDir.file("state.json")).value());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->slots.at("slot-1").Status, "free");
  EXPECT_TRUE(saved->slots.at("slot-1").AssignedAt.isZero());
  EXPECT_EQ(saved->slots.at("slot-1").OpenedPR, 180);
}

}  // namespace
}  // namespace korva::dispatcher
