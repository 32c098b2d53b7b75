// Which tokens a dispatch message carries: the slot's Forgejo token and the Matrix bot token go only to
// listeners that demand the event token, since any other listener hands them to whoever asks.
#include <gtest/gtest.h>

#include "dispatcher_fixture.h"

namespace korva::dispatcher {
namespace {

TEST_F(DispatcherTest, DispatchMessagesCarryTokensOnlyWithTheEventToken) {
  addSlot("slot-1");
  config("slot-1").Token = "slot-1-token";
  config("slot-1").MatrixRoomID = "!reply:x";
  botToken = "bot-token";
  start();
  dispatcher->handleIssueComment(comment(42, "/claude fix it"));
  ASSERT_EQ(wakeups("slot-1").size(), 1u);
  EXPECT_EQ(wakeups("slot-1")[0].body,
            R"({"dispatcher_url":"http://10.0.0.9:18081","event":"dispatch","intent":"fix it","issue":42,)"
            R"("matrix_room_id":"!reply:x","repo":"opsowner/korva","slot_name":"slot-1","title":"Issue 42",)"
            R"("user":"alice"})");

  ASSERT_EQ(dispatcher->markSlotFree("slot-1"), Dispatcher::FreeOutcome::freed);
  dispatcher->setEventToken("event-token");
  dispatcher->handleIssueComment(comment(43, "/claude again"));
  ASSERT_EQ(wakeups("slot-1").size(), 2u);
  auto message = json::parse(wakeups("slot-1")[1].body);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->at("forgejo_token"), "slot-1-token");
  EXPECT_EQ(message->at("matrix_bot_token"), "bot-token");
}

}  // namespace
}  // namespace korva::dispatcher
