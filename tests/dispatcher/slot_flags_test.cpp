/*
 * Checks how name=value flags build a list of slots and then fill it in. parseSlotFlags makes the
 * list from name=URL entries, and the apply functions set a token or a room on the entry with the
 * matching name, so parsing comes first. Failures come back as values, and their messages are
 * compared in full because some must leave the given text out.
 */
#include "dispatcher/slot_flags.h"

#include <gtest/gtest.h>

namespace korva::dispatcher {
namespace {

TEST(SlotFlags, ParsesNameAndUrlAtTheFirstEquals) {
  auto slots = parseSlotFlags({"slot-1=http://127.0.0.1:19999", "slot-2=http://h/?a=b,c"});
  ASSERT_TRUE(slots.has_value());
  ASSERT_EQ(slots->size(), 2u);
  EXPECT_EQ((*slots)[1], (SlotConfig{.Name = "slot-2", .URL = "http://h/?a=b,c"}));
}

TEST(SlotFlags, RefusesMalformedValues) {
  // In turn: no = at all, an empty name, an empty URL.
  for (const char* value : {"slot-1", "=http://x", "slot-1="}) {
    auto slots = parseSlotFlags({value});
    ASSERT_FALSE(slots.has_value()) << value;
    EXPECT_EQ(slots.error().message(), fmt::format("invalid --slot \"{}\": expected name=URL", value));
  }
}

TEST(SlotFlags, TokensAndRoomsGoToTheNamedSlot) {
  auto slots = parseSlotFlags({"slot-1=http://a", "slot-2=http://b"}).value();
  // Two tokens for one slot: the later replaces t1, and its own = is kept.
  ASSERT_TRUE(applySlotTokens(slots, {"slot-2=t1", "slot-2=t=2"}).has_value());
  ASSERT_TRUE(applySlotMatrixRooms(slots, {"slot-1=!r:x"}).has_value());
  EXPECT_EQ(slots[1].Token, "t=2");
  EXPECT_EQ(slots[0].Token, "");
  EXPECT_EQ(slots[0].MatrixRoomID, "!r:x");
}

TEST(SlotFlags, TokenAndRoomErrors) {
  auto slots = parseSlotFlags({"slot-1=http://a", "slot-2=http://b"}).value();
  struct Case {
    bool rooms;
    const char* value;
    const char* want;
  };
  // A token value without a usable name is not quoted, since the text may be the token itself:
  // slot-1 and =SECRET get the same message. Rooms are quoted whole.
  const Case cases[] = {
      // The token never appears in a message, only the slot's name.
      {false, "slot-3=t", R"(--slot-token: no --slot named "slot-3")"},
      {false, "slot-1", R"(invalid --slot-token value: expected name=token)"},
      {false, "slot-1=", R"(invalid --slot-token for slot "slot-1": expected name=token)"},
      {false, "=SECRET", R"(invalid --slot-token value: expected name=token)"},
      {true, "=!r", R"(invalid --slot-matrix-room "=!r": expected name=roomID)"},
      {true, "slot-3=!r", R"(--slot-matrix-room "slot-3=!r": no --slot named "slot-3")"},
  };
  for (const auto& c : cases) {
    auto status = c.rooms ? applySlotMatrixRooms(slots, {c.value}) : applySlotTokens(slots, {c.value});
    ASSERT_FALSE(status.has_value()) << c.value;
    EXPECT_EQ(status.error().message(), c.want);
  }
}

// The file and variable forms: entries on lines or separated by commas or blanks, comments skipped, and
// errors that name the source and the slot, never the token.
TEST(SlotFlags, TokenListsFromAFileOrTheEnvironment) {
  auto slots = parseSlotFlags({"slot-1=http://a", "slot-2=http://b", "slot-3=http://c"}).value();
  // Covers a comment line, a CRLF ending, a blank line, indentation, a comma and a trailing tab.
  // None of them may end up in a token.
  ASSERT_TRUE(applySlotTokenList(slots, "# tokens\nslot-1=one\r\n\n  slot-2=two, slot-3=th=ree\t\n", "F"));
  EXPECT_EQ(slots[0].Token, "one");
  EXPECT_EQ(slots[1].Token, "two");
  EXPECT_EQ(slots[2].Token, "th=ree");
  // An empty list is valid and leaves earlier tokens in place.
  ASSERT_TRUE(applySlotTokenList(slots, "", "F"));
  EXPECT_EQ(slots[0].Token, "one");

  const std::pair<const char*, const char*> errors[] = {
      {"slot-1=one\nSECRET\n", "invalid KORVA_SLOT_TOKENS value: expected name=token"},
      {"slot-9=SECRET", R"(KORVA_SLOT_TOKENS: no --slot named "slot-9")"},
  };
  for (const auto& [text, want] : errors) {
    auto status = applySlotTokenList(slots, text, "KORVA_SLOT_TOKENS");
    ASSERT_FALSE(status.has_value()) << text;
    EXPECT_EQ(status.error().message(), want);
  }
}

}  // namespace
}  // namespace korva::dispatcher
