/*
 * Fixes the JSON that events, queued work and slot notices are exchanged in, down to key order,
 * escaping and omitted fields. Records are encoded and compared with literal text, and decoded
 * from text that is complete, partial, null or of the wrong type. Dispatch messages are checked by
 * combining an event with a target slot, and broadcasts by rewriting a body supplied as text.
 * Since the comparisons are byte for byte, a reordered key or a changed default shows up as a
 * failure.
 */
#include "core/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korva {
namespace {

// The fields hold values other than their defaults, so one lost in a round trip breaks the
// equality. The title and comment carry characters that JSON output may escape.
wakeupEvent fullEvent() {
  return wakeupEvent{.Event = "matrix_message",
                     .Repo = "opsowner/korva",
                     .Issue = 42,
                     .Title = "Fix <b> & co",
                     .User = "@alice:korva.internal",
                     .Comment = "line1\nline2 \u2028 é",
                     .Branch = "main",
                     .Status = "success",
                     .MatrixRoomID = "!room:korva.internal",
                     .MatrixSource = true};
}

TEST(WakeupEvent, WritesFieldsInOrder) {
  EXPECT_EQ(
      json::encode(toJson(fullEvent())),
      R"({"event":"matrix_message","repo":"opsowner/korva","issue":42,"title":"Fix \u003cb\u003e \u0026 co",)"
      R"("user":"@alice:korva.internal","comment":"line1\nline2 \u2028 é","branch":"main",)"
      R"("status":"success","matrix_room_id":"!room:korva.internal","matrix_source":true})");
}

TEST(WakeupEvent, LeavesOutEmptyFieldsButNeverEventOrRepo) {
  EXPECT_EQ(json::encode(toJson(wakeupEvent{.Event = "issue_comment", .Repo = "o/r"})),
            R"({"event":"issue_comment","repo":"o/r"})");
  // An empty repo is still written, whereas an issue of 0 or a false flag vanishes.
  EXPECT_EQ(json::encode(toJson(wakeupEvent{.Event = "matrix_message"})),
            R"({"event":"matrix_message","repo":""})");
}

TEST(WakeupEvent, RoundTrips) {
  wakeupEvent read;
  ASSERT_TRUE(json::decode(json::encode(toJson(fullEvent())), read).has_value());
  EXPECT_EQ(read, fullEvent());
}

TEST(WakeupEvent, ReadsKeysInAnyCaseAndIgnoresUnknownOnes) {
  wakeupEvent event;
  auto status = json::decode(
      R"({"EVENT":"action_run","Repo":"o/r","issue":7,"run_url":"https://ci/1","workflow":"ci.yml",)"
      R"("Matrix_Source":false,"extra":{"nested":[1,2]}})",
      event);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  // Nothing of run_url, workflow or the nested object may disturb the known fields, and an
  // explicit false equals the default.
  EXPECT_EQ(event, (wakeupEvent{.Event = "action_run", .Repo = "o/r", .Issue = 7}));
}

TEST(WakeupEvent, NullReadsAsEmptyRecord) {
  wakeupEvent event;
  ASSERT_TRUE(json::decode("null", event).has_value());
  EXPECT_EQ(event, wakeupEvent{});
  // Null is accepted for single fields too, and leaves them at their defaults.
  ASSERT_TRUE(json::decode(R"({"event":null,"issue":null})", event).has_value());
  EXPECT_EQ(event, wakeupEvent{});
}

TEST(WakeupEvent, WrongTypeMakesItUnreadable) {
  // Nothing is converted: "42" is not taken as a number, 42.5 is not cut to 42, and "true" is not
  // a flag. The last two bodies are a bare string and an object that is never closed.
  for (const char* body :
       {R"({"event":"issue_comment","issue":"42"})", R"({"issue":42.5})", R"({"matrix_source":"true"})",
        R"({"repo":["o/r"]})", R"("issue_comment")", R"({"event":"issue_comment")"}) {
    wakeupEvent event;
    EXPECT_FALSE(json::decode(body, event).has_value()) << body;
  }
}

TEST(QueuedWork, WritesEventThenIntentAndRoundTrips) {
  queuedWork work{.Evt = wakeupEvent{.Event = "issue_comment", .Repo = "o/r", .Issue = 3, .User = "bob"},
                  .Intent = "fix it"};
  const std::string bytes = json::encode(toJson(work));
  EXPECT_EQ(bytes,
            R"({"evt":{"event":"issue_comment","repo":"o/r","issue":3,"user":"bob"},"intent":"fix it"})");
  queuedWork read;
  ASSERT_TRUE(json::decode(bytes, read).has_value());
  EXPECT_EQ(read, work);

  // The intent is written even when empty, as are the event's own two required keys.
  EXPECT_EQ(json::encode(toJson(queuedWork{})), R"({"evt":{"event":"","repo":""},"intent":""})");
}

TEST(QueuedWork, ListRoundTripsIndented) {
  std::vector<queuedWork> queue = {
      {.Evt = {.Event = "issue_comment", .Repo = "o/r", .Issue = 1}, .Intent = "a"},
      {.Evt = {.Event = "matrix_message", .MatrixSource = true}, .Intent = "b"}};
  // The second argument is the indent width. Unlike encodeLine, this adds no newline after the
  // closing bracket.
  const std::string bytes = json::encode(json::toValue(queue), 2);
  EXPECT_EQ(bytes,
            "[\n"
            "  {\n"
            "    \"evt\": {\n"
            "      \"event\": \"issue_comment\",\n"
            "      \"repo\": \"o/r\",\n"
            "      \"issue\": 1\n"
            "    },\n"
            "    \"intent\": \"a\"\n"
            "  },\n"
            "  {\n"
            "    \"evt\": {\n"
            "      \"event\": \"matrix_message\",\n"
            "      \"repo\": \"\",\n"
            "      \"matrix_source\": true\n"
            "    },\n"
            "    \"intent\": \"b\"\n"
            "  }\n"
            "]");
  std::vector<queuedWork> read;
  ASSERT_TRUE(json::decode(bytes, read).has_value());
  EXPECT_EQ(read, queue);
}

TEST(QueuedWork, WrongTypeInsideTheEventIsAnError) {
  queuedWork work;
  auto status = json::decode(R"({"evt":{"issue":"1"},"intent":"x"})", work);
  ASSERT_FALSE(status.has_value());
  // The message gives the dotted path from the outer record, so a bad value deep in a queue entry
  // can be found.
  EXPECT_EQ(status.error().message(),
            R"(json: cannot unmarshal string into field "evt.issue" of type int64)");
}

TEST(DispatchMessage, ForgejoWorkToPlainSlot) {
  wakeupEvent event{.Event = "issue_comment",
                    .Repo = "o/r",
                    .Issue = 42,
                    .Title = "T",
                    .User = "bob",
                    .Comment = "/claude fix <it>"};
  DispatchTarget target{.slotName = "slot-2", .dispatcherURL = "http://10.0.0.5:18081"};
  // Keys are in ascending order here, not in the event's field order. "dispatch" replaces the
  // event's own name, the original comment is not passed on, and no key appears for the token or
  // room the target lacks.
  EXPECT_EQ(json::encode(dispatchMessage("fix <it>", event, target)),
            R"({"dispatcher_url":"http://10.0.0.5:18081","event":"dispatch","intent":"fix \u003cit\u003e",)"
            R"("issue":42,"repo":"o/r","slot_name":"slot-2","title":"T","user":"bob"})");
}

TEST(DispatchMessage, ForgejoWorkToSlotWithTokenAndReplyRoom) {
  // Title and user are left empty on purpose: in a dispatch message they are written as "",
  // although the event's own encoding would omit them.
  wakeupEvent event{.Event = "issue_comment", .Repo = "o/r", .Issue = 42};
  DispatchTarget target{
      .slotName = "s", .dispatcherURL = "http://d", .slotToken = "tok", .slotMatrixRoom = "!reply:x"};
  EXPECT_EQ(
      json::encode(dispatchMessage("go", event, target)),
      R"({"dispatcher_url":"http://d","event":"dispatch","forgejo_token":"tok","intent":"go","issue":42,)"
      R"("matrix_room_id":"!reply:x","repo":"o/r","slot_name":"s","title":"","user":""})");
  // Setting the bot token adds one key and must change nothing else.
  target.matrixBotToken = "bot";
  EXPECT_EQ(
      json::encode(dispatchMessage("go", event, target)),
      R"({"dispatcher_url":"http://d","event":"dispatch","forgejo_token":"tok","intent":"go","issue":42,)"
      R"("matrix_bot_token":"bot","matrix_room_id":"!reply:x","repo":"o/r","slot_name":"s","title":"",)"
      R"("user":""})");
}

TEST(DispatchMessage, MatrixWorkKeepsItsOwnRoom) {
  wakeupEvent event{.Event = "matrix_message",
                    .Title = "Matrix message from @a:x",
                    .User = "@a:x",
                    .Comment = "do it",
                    .MatrixRoomID = "!origin:x",
                    .MatrixSource = true};
  // Event and target both name a room. The event's room must win, so that the answer goes where
  // the request came from, not to the slot's reply room.
  DispatchTarget target{.slotName = "s", .dispatcherURL = "http://d", .slotMatrixRoom = "!reply:x"};
  // Matrix work has no issue or repository, yet both keys are written, as 0 and "".
  EXPECT_EQ(json::encode(dispatchMessage("do it", event, target)),
            R"({"dispatcher_url":"http://d","event":"dispatch","intent":"do it","issue":0,)"
            R"("matrix_room_id":"!origin:x","matrix_source":true,"repo":"","slot_name":"s",)"
            R"("title":"Matrix message from @a:x","user":"@a:x"})");
  target.matrixBotToken = "bot";
  EXPECT_EQ(dispatchMessage("do it", event, target)["matrix_bot_token"], "bot");
}

TEST(StopMessage, HasExactlyThreeKeysInOrder) {
  EXPECT_EQ(json::encode(stopMessage("o/r", 180)), R"({"event":"stop","issue":180,"repo":"o/r"})");
}

TEST(BroadcastMessage, AddsEventOnlyWhenMissing) {
  EXPECT_EQ(broadcastMessage(R"({"message":"hello"})").value(), R"({"event":"broadcast","message":"hello"})");
  // An event already present is kept, and so is an empty message; only the key order changes.
  EXPECT_EQ(broadcastMessage(R"({"message":"","event":"restart"})").value(),
            R"({"event":"restart","message":""})");
}

TEST(BroadcastMessage, RewritesAsAGoMapWould) {
  auto message = broadcastMessage(
      R"({"z":{"b":1.0,"a":[2.50,12345678901234567890]},"message":"<hi>","Event":"x","n":1e2})");
  ASSERT_TRUE(message.has_value()) << message.error().message();
  // "Event" does not count as "event" here, so the default is added beside it; capitals sort
  // before small letters. Numbers are rewritten in short form: 1.0 becomes 1, 2.50 becomes 2.5 and
  // 1e2 becomes 100. The 20-digit integer exceeds a double's precision, so its last digits turn
  // into zeros. Nested objects are sorted as well, but arrays keep their order.
  EXPECT_EQ(*message, R"({"Event":"x","event":"broadcast","message":"\u003chi\u003e","n":100,)"
                      R"("z":{"a":[2.5,12345678901234567000],"b":1}})");
  // A number is a double there: negative zero keeps its sign, however it was written.
  EXPECT_EQ(broadcastMessage(R"({"n":-0,"m":[-0,-0.0,0,"-0"],"k":-0e0})").value(),
            R"({"event":"broadcast","k":-0,"m":[-0,-0,0,"-0"],"n":-0})");
}

TEST(BroadcastMessage, RejectsAnythingButAnObject) {
  // Null is refused here, although it decodes as an empty record for an event. The unclosed brace
  // and the empty body fail as syntax errors.
  for (const char* body : {"null", "[]", "\"x\"", "1", "{", ""})
    EXPECT_FALSE(broadcastMessage(body).has_value()) << body;
}

TEST(BroadcastResult, FailedThenSentWithNewline) {
  // The arguments are sent, then failed, while the output has them the other way round; the
  // unequal values 1 and 2 would expose a swap.
  EXPECT_EQ(json::encodeLine(broadcastResult(1, 2)), "{\"failed\":2,\"sent\":1}\n");
}

TEST(IdentityAnswer, WritesSlotThenStatusAndReadsSlot) {
  EXPECT_EQ(json::encodeLine(toJson(identityAnswer{.Slot = "korva-slot-3", .Status = "ok"})),
            "{\"slot\":\"korva-slot-3\",\"status\":\"ok\"}\n");
  identityAnswer answer;
  // Keys are matched without regard to case here too, and the extra one is ignored.
  ASSERT_TRUE(json::decode(R"({"Slot":"kube-slot-2","status":"ok","extra":1})", answer).has_value());
  EXPECT_EQ(answer.Slot, "kube-slot-2");
}

TEST(SlotNotices, WriteKeysInAscendingOrder) {
  EXPECT_EQ(json::encode(toJson(slotFreeNotice{.Slot = "korva-slot-4"})), R"({"slot":"korva-slot-4"})");
  // Issue and repo appear only when set; the notice above, with neither, shrinks to the slot
  // alone.
  EXPECT_EQ(json::encode(toJson(slotFreeNotice{.Slot = "slot-1", .Issue = 42, .Repo = "o/r"})),
            R"({"issue":42,"repo":"o/r","slot":"slot-1"})");
  EXPECT_EQ(json::encode(toJson(slotOpenedPRNotice{.PR = 180, .Slot = "slot-1"})),
            R"({"pr":180,"slot":"slot-1"})");
}

TEST(SlotNotices, ReadFirstValueAndRejectWrongTypes) {
  slotOpenedPRNotice notice;
  // decodeFirst stops after the first complete value, so the text behind the object does no harm.
  ASSERT_TRUE(json::decodeFirst(R"({"slot":"slot-1","pr":180} and more)", notice).has_value());
  EXPECT_EQ(notice, (slotOpenedPRNotice{.PR = 180, .Slot = "slot-1"}));

  slotOpenedPRNotice fraction;
  EXPECT_FALSE(json::decodeFirst(R"({"slot":"slot-1","pr":1.5})", fraction).has_value());
  slotFreeNotice free;
  EXPECT_FALSE(json::decodeFirst(R"({"slot":1})", free).has_value());
  // Empty input has no first value and is an error, while an empty object is a valid notice with
  // nothing set.
  EXPECT_FALSE(json::decodeFirst("", free).has_value());
  ASSERT_TRUE(json::decodeFirst("{}", free).has_value());
  EXPECT_EQ(free.Slot, "");
  EXPECT_FALSE(free.Issue.has_value());
  ASSERT_TRUE(json::decodeFirst(R"({"slot":"s","issue":0,"repo":""})", free).has_value());
  // The optional keeps an issue given as 0 apart from one that was absent, as checked just before.
  EXPECT_EQ(free.Issue, 0);
  EXPECT_FALSE(json::decodeFirst(R"({"slot":"s","issue":"42"})", free).has_value());
}

}  // namespace
}  // namespace korva
