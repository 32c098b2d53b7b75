// `agent slot-info`, `agent done` and `agent opened-pr` through the binary, against a fake dispatcher.
#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "support/run_korva.h"
#include "support/temp_dir.h"

namespace korva::testing {
namespace {

// The message a failing command ends its standard error with.
bool failsWith(const KorvaRun& run, const std::string& message) {
  return run.exitStatus == 1 && run.out.empty() && run.err.starts_with("Error: " + message + "\n") &&
         run.err.ends_with("\n" + message + "\n");
}

TEST(AgentSlotInfo, PrintsTheSlotOfTheWorkingDirectory) {
  TempDir root;
  writeFile(root.file("korva-slot-2/tools/sub/.keep"), "");
  KorvaRun run =
      runKorva(KorvaInvocation{.args = {"agent", "slot-info"}, .dir = root.file("korva-slot-2/tools/sub")});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "slot=korva-slot-2\nport=20000\n");

  KorvaRun named = runKorva(KorvaInvocation{
      .args = {"agent", "slot-info"}, .env = {{"KORVA_SLOT", "slot-7"}}, .dir = root.file("korva-slot-2")});
  EXPECT_EQ(named.out, "slot=slot-7\nport=19999\n");

  KorvaRun outside = runKorva(KorvaInvocation{.args = {"agent", "slot-info"}, .dir = "/"});
  EXPECT_TRUE(failsWith(outside, "not inside a korva-slot-N or kube-slot-N worktree (current path: /)"))
      << outside.err;
}

class AgentSlotNotify : public ::testing::Test {
 protected:
  KorvaRun run(std::vector<std::string> args, std::string dir = "/") {
    args.insert(args.begin() + 1, {"--dispatcher-url", dispatcher.url()});
    args.insert(args.begin(), "agent");
    return runKorva(KorvaInvocation{.args = std::move(args), .dir = std::move(dir)});
  }
  FakeHttpServer dispatcher;
  TempDir root;
};

TEST_F(AgentSlotNotify, DoneReportsTheNamedOrDetectedSlotFree) {
  dispatcher.on("POST", "/slot/free", FakeResponse{200, "ignored"});
  KorvaRun named = run({"done", "--slot", "korva-slot-4"});
  EXPECT_EQ(named.exitStatus, 0) << named.err;
  EXPECT_EQ(named.out, "slot korva-slot-4 marked free\n");

  writeFile(root.file("korva-slot-3/.keep"), "");
  KorvaRun detected = run({"done"}, root.file("korva-slot-3"));
  EXPECT_EQ(detected.out, "slot korva-slot-3 marked free\n");

  auto calls = dispatcher.requestsTo("POST", "/slot/free");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, R"({"slot":"korva-slot-4"})");
  EXPECT_EQ(calls[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(calls[1].body, R"({"slot":"korva-slot-3"})");
}

TEST_F(AgentSlotNotify, OpenedPrRecordsTheNumber) {
  dispatcher.on("POST", "/slot/opened-pr", FakeResponse{204, ""});
  KorvaRun plain = run({"opened-pr", "180", "--slot", "korva-slot-1"});
  EXPECT_EQ(plain.exitStatus, 0) << plain.err;
  EXPECT_EQ(plain.out, "slot korva-slot-1 recorded opened PR #180\n");
  KorvaRun trailing = run({"opened-pr", "181x", "--slot", "korva-slot-1"});
  EXPECT_EQ(trailing.out, "slot korva-slot-1 recorded opened PR #181\n");

  auto calls = dispatcher.requestsTo("POST", "/slot/opened-pr");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, R"({"pr":180,"slot":"korva-slot-1"})");
  EXPECT_EQ(calls[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(calls[1].body, R"({"pr":181,"slot":"korva-slot-1"})");
}

TEST_F(AgentSlotNotify, DispatcherRefusalsAreWrappedOnlyByDone) {
  dispatcher.on("POST", "/slot/free", FakeResponse{404, "unknown slot\n"});
  dispatcher.on("POST", "/slot/opened-pr", FakeResponse{404, "unknown slot\n"});
  EXPECT_TRUE(failsWith(run({"done", "--slot", "x"}), "notifying dispatcher: HTTP 404: unknown slot\n"));
  EXPECT_TRUE(failsWith(run({"opened-pr", "5", "--slot", "x"}), "HTTP 404: unknown slot\n"));

  dispatcher.stop();
  KorvaRun down = run({"done", "--slot", "x"});
  EXPECT_EQ(down.exitStatus, 1);
  EXPECT_TRUE(
      down.err.starts_with("Error: notifying dispatcher: Post \"" + dispatcher.url() + "/slot/free\": "))
      << down.err;
  KorvaRun downPr = run({"opened-pr", "5", "--slot", "x"});
  EXPECT_TRUE(downPr.err.starts_with("Error: notifying dispatcher: Post \"" + dispatcher.url() +
                                     "/slot/opened-pr\": "))
      << downPr.err;
}

TEST_F(AgentSlotNotify, OpenedPrRefusesWhatIsNotAPositiveNumber) {
  for (std::string bad : {"abc", "0", "-5", "", "--5", "+-5", "-+5", "--9223372036854775808",
                          "-9223372036854775808", "9223372036854775808", "+"}) {
    KorvaRun refused = run({"opened-pr", "--slot", "korva-slot-1", "--", bad});
    EXPECT_TRUE(failsWith(refused, "pr must be a positive integer, got \"" + bad + "\"")) << refused.err;
  }
  // The slot comes first: outside a slot the slot message wins.
  EXPECT_TRUE(failsWith(run({"opened-pr", "abc"}),
                        "--slot not set and could not auto-detect from path: not inside a korva-slot-N or "
                        "kube-slot-N worktree (current path: /)"));
  EXPECT_TRUE(failsWith(run({"done"}),
                        "--slot not set and could not auto-detect from path: not inside a korva-slot-N or "
                        "kube-slot-N worktree (current path: /)"));
  EXPECT_TRUE(dispatcher.requests().empty());
}

TEST_F(AgentSlotNotify, OpenedPrTakesExactlyOneArgument) {
  for (auto args : {std::vector<std::string>{"opened-pr"}, std::vector<std::string>{"opened-pr", "1", "2"}}) {
    KorvaRun refused = run(args);
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_TRUE(
        refused.err.starts_with(fmt::format("Error: accepts 1 arg(s), received {}\n", args.size() - 1)))
        << refused.err;
  }
}

}  // namespace
}  // namespace korva::testing
