/*
 * Checks the parts of account provisioning that can be judged without a homeserver: how usernames
 * and display names are built from agent, operator and slot, and which options are turned down.
 * Both tests walk a table of cases. The first compares returned names, the second runs the whole
 * command with captured streams and compares its error text.
 */
#include "matrix/provision.h"

#include <gtest/gtest.h>

#include "support/io_capture.h"

namespace korva::matrix {
namespace {

// With an operator, a slot ending in a number keeps just that number: korva-slot-2 for tbq gives
// claude-tbq-2 and "Claude TBQ-2". A slot such as reviewer stays whole, and its display name
// leaves the operator out. The operator is upper-cased for display but kept as typed in the
// username, as the Tbq row shows.
TEST(MatrixAccountNames, FollowTheNamingTable) {
  const struct {
    std::string agent, operatorName, slot, username, displayName;
  } cases[] = {
      {"claude", "", "korva-slot-2", "korva-slot-2-bot", "Claude (korva-slot-2)"},
      {"claude", "tbq", "korva-slot-2", "claude-tbq-2", "Claude TBQ-2"},
      {"claude", "tbq", "korva-slot-3", "claude-tbq-3", "Claude TBQ-3"},
      {"qwen", "tbq", "kube-slot-12", "qwen-tbq-12", "Qwen TBQ-12"},
      {"claude", "tbq", "reviewer", "claude-tbq-reviewer", "Claude (reviewer)"},
      {"claude", "Tbq", "korva-slot-1", "claude-Tbq-1", "Claude TBQ-1"},
      {"Claude", "", "x", "x-bot", "Claude (x)"},
      {"9b", "", "x", "x-bot", "9b (x)"},
  };
  for (const auto& c : cases) {
    accountName name = slotAccountName(c.agent, c.operatorName, c.slot);
    EXPECT_EQ(name.username, c.username) << c.slot;
    EXPECT_EQ(name.displayName, c.displayName) << c.slot;
  }
  accountName dispatcher = dispatcherAccountName("claude", "tbq");
  EXPECT_EQ(dispatcher.username, "claude-tbq-dispatcher");
  EXPECT_EQ(dispatcher.displayName, "Claude TBQ Dispatcher");
}

// A valid slot does not excuse another bad option: --dispatcher still needs an operator, and an
// empty second slot is still refused.
TEST(MatrixProvision, RefusesBadInputBeforeRunningAnything) {
  const struct {
    std::vector<std::string> slots;
    std::string agent, operatorName;
    bool dispatcher;
    std::string message;
  } cases[] = {
      {{}, "claude", "tbq", false, "at least one --slot or --dispatcher is required"},
      {{"korva-slot-1"}, "claude", "", true, "--dispatcher requires --operator"},
      {{}, "claude", "", true, "--dispatcher requires --operator"},
      {{"korva-slot-1"}, "", "", false, "--agent must not be empty"},
      {{"korva-slot-1", ""}, "claude", "", false, "--slot must not be empty"},
      {{"--yes"},
       "claude",
       "",
       false,
       "--slot \"--yes\" is not a valid slot name: use ASCII letters, digits, \".\", \"_\" and \"-\", "
       "beginning with a letter or digit"},
  };
  for (const auto& c : cases) {
    testing::CapturedIo io;
    io.env.set("KORVA_CREDENTIALS_PATH", "/nonexistent/credentials.json");
    ProvisionOptions opts;
    opts.slots = c.slots;
    opts.agent = c.agent;
    opts.operatorName = c.operatorName;
    opts.dispatcher = c.dispatcher;
    opts.save = true;
    auto status = runMatrixProvision(opts, io.io);
    ASSERT_FALSE(status) << c.message;
    EXPECT_EQ(status.error().message(), c.message);
    // Both streams stay empty, so the refusal is carried by the returned status and the command
    // itself prints nothing.
    EXPECT_EQ(io.out.str(), "");
    EXPECT_EQ(io.err.str(), "");
  }
}

}  // namespace
}  // namespace korva::matrix
