/*
 * Checks how a slot name yields a number, how agent, operator and slot make up an account's user
 * name, and which names are refused beforehand. The number from the first test is what ends the
 * user names in the second when an operator is given.
 */
#include "core/slot_username.h"

#include <gtest/gtest.h>

namespace korva {
namespace {

TEST(SlotNumber, IsTheFinalNumberOrTheWholeName) {
  // Digits count only after a dash and up to the very end, so "slot3" and "slot-12a" come back
  // whole. They stay text, which keeps the zeros of "007".
  const struct {
    std::string slot, number;
  } cases[] = {
      {"korva-slot-3", "3"},     {"kube-slot-12", "12"},       {"a-1-2", "2"},
      {"korva-slot-007", "007"}, {"dispatcher", "dispatcher"}, {"slot-", "slot-"},
      {"slot3", "slot3"},        {"slot-12a", "slot-12a"},     {"-5", "5"},
  };
  for (const auto& c : cases) EXPECT_EQ(slotNumber(c.slot), c.number) << c.slot;
}

TEST(SlotUsername, FollowsTheOperatorPatternOrFallsBackToBot) {
  // Without an operator the agent plays no part, so claude and qwen get the same name for one
  // slot. A slot without a number contributes its whole name.
  const struct {
    std::string agent, operatorName, slot, username;
  } cases[] = {
      {"claude", "tbq", "korva-slot-3", "claude-tbq-3"},
      {"claude", "tbq", "kube-slot-12", "claude-tbq-12"},
      {"qwen", "tbq", "korva-slot-5", "qwen-tbq-5"},
      {"claude", "tbq", "dispatcher", "claude-tbq-dispatcher"},
      {"claude", "", "korva-slot-1", "korva-slot-1-bot"},
      {"qwen", "", "korva-slot-1", "korva-slot-1-bot"},
  };
  for (const auto& c : cases) EXPECT_EQ(slotUsername(c.agent, c.operatorName, c.slot), c.username) << c.slot;
}

TEST(CheckAccountNames, RefusesNamesThatCannotBecomeAccounts) {
  const std::string charset =
      "use ASCII letters, digits, \".\", \"_\" and \"-\", beginning with a letter or digit";
  // An empty message means the names are accepted. The operator may be empty, the agent and the
  // slots may not, and a bad slot is found even behind a good one. "--admin", ".." and "-x" fail
  // on their first character, since dots and dashes are allowed only later in a name.
  const struct {
    std::vector<std::string> slots;
    std::string agent, operatorName, message;
  } cases[] = {
      {{"korva-slot-1", "reviewer", "kube_slot.2"}, "claude", "tbq", ""},
      {{"korva-slot-1"}, "claude", "", ""},
      {{"korva-slot-1", ""}, "claude", "", "--slot must not be empty"},
      {{"korva-slot-1"}, "", "", "--agent must not be empty"},
      {{"--admin"}, "claude", "", "--slot \"--admin\" is not a valid slot name: " + charset},
      {{"korva slot"}, "claude", "", "--slot \"korva slot\" is not a valid slot name: " + charset},
      {{"slot/1"}, "claude", "", "--slot \"slot/1\" is not a valid slot name: " + charset},
      {{".."}, "claude", "", "--slot \"..\" is not a valid slot name: " + charset},
      {{"korva-slot-1"}, "clé", "", "--agent \"clé\" is not a valid agent name: " + charset},
      {{"korva-slot-1"}, "claude", "-x", "--operator \"-x\" is not a valid operator name: " + charset},
      {{"korva-slot-1"}, "claude", "t\nq", "--operator \"t\\nq\" is not a valid operator name: " + charset},
  };
  for (const auto& c : cases) {
    auto status = checkAccountNames(c.slots, c.agent, c.operatorName);
    if (c.message.empty()) {
      EXPECT_TRUE(status) << status.error().message();
    } else {
      ASSERT_FALSE(status) << c.message;
      // Messages quote the refused name with control characters escaped, so a newline shows as a
      // backslash and an n.
      EXPECT_EQ(status.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace korva
