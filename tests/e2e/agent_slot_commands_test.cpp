// `agent slot-info`, `agent done` and `agent opened-pr` through the binary, against a fake dispatcher.
#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "support/run_korva.h"
#include "support/stalled_server.h"
#include "support/temp_dir.h"

namespace korva::testing {
namespace {

// The message a failing command ends its standard error with.
bool failsWith(const KorvaRun& run, const std::string& message) {
  // Standard output must be empty too, so a caller that evaluates it gets nothing from a failed
  // command. The message stands both before and after the usage text.
  return run.exitStatus == 1 && run.out.empty() && run.err.starts_with("Error: " + message + "\n") &&
         run.err.ends_with("\n" + message + "\n");
}

TEST(AgentSlotInfo, PrintsTheSlotOfTheWorkingDirectory) {
  TempDir root;
  // Writing the file is what creates the directories. The command runs two levels below the slot's
  // directory, so the name has to be found in a parent.
  writeFile(root.file("korva-slot-2/tools/sub/.keep"), "");
  KorvaRun run =
      runKorva(KorvaInvocation{.args = {"agent", "slot-info"}, .dir = root.file("korva-slot-2/tools/sub")});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // Slot 1 has port 19999 and each further number adds one, so slot 2 gives 20000.
  EXPECT_EQ(run.out, "slot=korva-slot-2\nport=20000\n");

  // KORVA_SLOT wins over the directory. The 7 in slot-7 does not move the port, which stays at
  // 19999, as the name lacks the korva-slot- form.
  KorvaRun named = runKorva(KorvaInvocation{
      .args = {"agent", "slot-info"}, .env = {{"KORVA_SLOT", "slot-7"}}, .dir = root.file("korva-slot-2")});
  EXPECT_EQ(named.out, "slot=slot-7\nport=19999\n");

  KorvaRun outside = runKorva(KorvaInvocation{.args = {"agent", "slot-info"}, .dir = "/"});
  EXPECT_TRUE(failsWith(outside, "not inside a korva-slot-N or kube-slot-N worktree (current path: /)"))
      << outside.err;
}

// slot-info is meant for eval: a value that a shell would read as more than one word, or as a command, is
// quoted; ordinary names stay as they were.
TEST(AgentSlotInfo, QuotesValuesForTheShell) {
  // The first value has only characters that a shell takes literally and stays bare. The others
  // hold a newline, a semicolon, or a quote with a command substitution. Single quotes stop all of
  // these, and a quote inside is written as '\'': close, escaped quote, open again.
  const struct {
    std::string slot;
    std::string line;
  } cases[] = {
      {"slot-7_a.b:c/d", "slot=slot-7_a.b:c/d\n"},
      {"a\nport=1", "slot='a\nport=1'\n"},
      {"x;touch pwned", "slot='x;touch pwned'\n"},
      {"it's $(id)", "slot='it'\\''s $(id)'\n"},
  };
  for (const auto& c : cases) {
    KorvaRun run = runKorva(KorvaInvocation{.args = {"agent", "slot-info"}, .env = {{"KORVA_SLOT", c.slot}}});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, c.line + "port=19999\n") << c.slot;
  }
  TempDir root;
  // A directory's name is quoted like a value from the environment. The number is read as 2
  // although more text follows it, hence port 20000.
  writeFile(root.file("korva-slot-2;echo hi/.keep"), "");
  KorvaRun dir =
      runKorva(KorvaInvocation{.args = {"agent", "slot-info"}, .dir = root.file("korva-slot-2;echo hi")});
  EXPECT_EQ(dir.out, "slot='korva-slot-2;echo hi'\nport=20000\n");
}

// A slot number past 32 bits once wrapped into a negative port or into another slot's port.
TEST(AgentSlotInfo, RefusesASlotWhosePortIsBeyondTheRange) {
  TempDir root;
  // The port is 19998 plus the number, so 45537 gives 65535, the last valid port, and 45538 would
  // give 65536. The next two are 2^31 and 2^32 + 1, which in 32 bits would turn negative or become
  // 1, the port of slot 1. The last does not fit in 64 bits either.
  const struct {
    std::string dir;
    std::string out;  // "" when refused
  } cases[] = {
      {"korva-slot-45537", "slot=korva-slot-45537\nport=65535\n"},
      {"korva-slot-45538", ""},
      {"korva-slot-2147483648", ""},
      {"korva-slot-4294967297", ""},
      {"korva-slot-99999999999999999999999", ""},
  };
  for (const auto& c : cases) {
    writeFile(root.file(c.dir + "/.keep"), "");
    KorvaRun run = runKorva(KorvaInvocation{.args = {"agent", "slot-info"}, .dir = root.file(c.dir)});
    if (!c.out.empty()) {
      EXPECT_EQ(run.exitStatus, 0) << run.err;
      EXPECT_EQ(run.out, c.out);
    } else {
      // The command refuses without printing the slot line, so no half of the answer reaches the
      // shell.
      EXPECT_TRUE(failsWith(
          run, "slot \"" + c.dir + "\" has no usable listener port: its number puts the port beyond 65535"))
          << run.out << run.err;
    }
  }
}

// Runs the reporting commands against one fake dispatcher and records what reaches it.
class AgentSlotNotify : public ::testing::Test {
 protected:
  // The default directory lies outside any slot, so a test that relies on detection has to pass
  // its own.
  KorvaRun run(std::vector<std::string> args, std::string dir = "/") {
    // The flag goes right after the command's name, which args must therefore contain, and "agent"
    // then goes in front: {"done", "--slot", "x"} becomes agent done --dispatcher-url URL --slot
    // x. Appended at the end, it would fall behind a "--" and be read as an argument.
    args.insert(args.begin() + 1, {"--dispatcher-url", dispatcher.url()});
    args.insert(args.begin(), "agent");
    return runKorva(KorvaInvocation{.args = std::move(args), .dir = std::move(dir)});
  }
  FakeHttpServer dispatcher;
  TempDir root;
};

TEST_F(AgentSlotNotify, DoneReportsTheNamedOrDetectedSlotFree) {
  // The body of a successful answer has no part in the output.
  dispatcher.on("POST", "/slot/free", FakeResponse{200, "ignored"});
  KorvaRun named = run({"done", "--slot", "korva-slot-4"});
  EXPECT_EQ(named.exitStatus, 0) << named.err;
  EXPECT_EQ(named.out, "slot korva-slot-4 marked free\n");

  writeFile(root.file("korva-slot-3/.keep"), "");
  KorvaRun detected = run({"done"}, root.file("korva-slot-3"));
  EXPECT_EQ(detected.out, "slot korva-slot-3 marked free\n");

  // Naming the finished work, so that a late report cannot free the slot's next assignment.
  KorvaRun finished = run({"done", "--slot", "korva-slot-4", "--issue", "42", "--repo", "opsowner/korva"});
  EXPECT_EQ(finished.out, "slot korva-slot-4 marked free\n");

  // Issue and repository are in the body only when they were given, so the first two reports name
  // just the slot.
  auto calls = dispatcher.requestsTo("POST", "/slot/free");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].body, R"({"slot":"korva-slot-4"})");
  EXPECT_EQ(calls[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(calls[1].body, R"({"slot":"korva-slot-3"})");
  EXPECT_EQ(calls[2].body, R"({"issue":42,"repo":"opsowner/korva","slot":"korva-slot-4"})");
}

TEST_F(AgentSlotNotify, OpenedPrRecordsTheNumber) {
  dispatcher.on("POST", "/slot/opened-pr", FakeResponse{204, ""});
  KorvaRun plain = run({"opened-pr", "180", "--slot", "korva-slot-1"});
  EXPECT_EQ(plain.exitStatus, 0) << plain.err;
  EXPECT_EQ(plain.out, "slot korva-slot-1 recorded opened PR #180\n");
  // Reading stops at the first character that is not a digit, so 181x counts as 181.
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
  // An HTTP refusal gets the "notifying dispatcher" prefix from done but not from opened-pr. The
  // answer's own newline stays in the message, before the one that failsWith expects.
  EXPECT_TRUE(failsWith(run({"done", "--slot", "x"}), "notifying dispatcher: HTTP 404: unknown slot\n"));
  EXPECT_TRUE(failsWith(run({"opened-pr", "5", "--slot", "x"}), "HTTP 404: unknown slot\n"));

  dispatcher.stop();
  KorvaRun down = run({"done", "--slot", "x"});
  EXPECT_EQ(down.exitStatus, 1);
  EXPECT_TRUE(
      down.err.starts_with("Error: notifying dispatcher: Post \"" + dispatcher.url() + "/slot/free\": "))
      << down.err;
  // When no connection is made, opened-pr has the prefix as well.
  KorvaRun downPr = run({"opened-pr", "5", "--slot", "x"});
  EXPECT_TRUE(downPr.err.starts_with("Error: notifying dispatcher: Post \"" + dispatcher.url() +
                                     "/slot/opened-pr\": "))
      << downPr.err;
}

// Several dispatchers, of which one acts: the others answer 503 (or are down), and the report goes on to
// the next URL until one takes it; a round of 503 answers is tried again until the time limit.
TEST(AgentSlotNotifySeveral, ReportsGoToTheDispatcherThatActs) {
  const struct {
    std::vector<std::string> args;
    std::string path;
  } reports[] = {{{"done", "--slot", "x"}, "/slot/free"},
                 {{"opened-pr", "5", "--slot", "x"}, "/slot/opened-pr"}};
  for (const auto& report : reports) {
    // New servers for each report, so the request counts below start from zero.
    FakeHttpServer standby;
    FakeHttpServer actingLater;  // stands by for its first answer, then acts
    standby.on("POST", report.path, FakeResponse{503, "not the acting dispatcher\n"});
    actingLater.on("POST", report.path,
                   std::vector<FakeResponse>{{503, "not the acting dispatcher\n"}, {200, ""}});
    std::vector<std::string> args = {"agent"};
    args.insert(args.end(), report.args.begin(), report.args.end());
    // Port 1 has no listener, so the first URL fails to connect and the report moves on. Round one
    // then gets 503 twice. Round two gets 503 from the standby and 200 from the last server, so
    // each of the two sees two requests.
    args.insert(args.end(),
                {"--dispatcher-url", "http://127.0.0.1:1," + standby.url() + "," + actingLater.url()});
    KorvaRun run = runKorva(KorvaInvocation{.args = args});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(standby.requestsTo("POST", report.path).size(), 2u) << report.path;
    EXPECT_EQ(actingLater.requestsTo("POST", report.path).size(), 2u) << report.path;
  }
}

// A dispatcher that accepts the connection and never answers: both calls end at their time limit of 30
// seconds instead of hanging. The two run side by side to keep the wait to one limit.
TEST(AgentSlotNotifyLimit, ADispatcherThatNeverAnswersEndsInATimeOut) {
  StalledServer stalled;
  // Both processes are started before either is waited for, so their limits run at the same time.
  KorvaProcess done(
      KorvaInvocation{.args = {"agent", "done", "--slot", "x", "--dispatcher-url", stalled.url()}});
  KorvaProcess opened(
      KorvaInvocation{.args = {"agent", "opened-pr", "5", "--slot", "x", "--dispatcher-url", stalled.url()}});
  for (auto* process : {&done, &opened}) {
    // 90 seconds is well past the limit of 30, so a slow machine does not fail the test, while a
    // real hang still ends it with an empty status.
    auto status = (*process)->wait(std::chrono::seconds(90));
    ASSERT_TRUE(status.has_value()) << "still waiting on the dispatcher";
    EXPECT_EQ(*status, 1);
  }
  EXPECT_TRUE(
      done->err().starts_with("Error: notifying dispatcher: Post \"" + stalled.url() + "/slot/free\": "))
      << done->err();
  EXPECT_TRUE(opened->err().starts_with("Error: notifying dispatcher: Post \"" + stalled.url() +
                                        "/slot/opened-pr\": "))
      << opened->err();
  for (auto* process : {&done, &opened}) EXPECT_NE((*process)->err().find("timed out"), std::string::npos);
}

TEST_F(AgentSlotNotify, DispatcherErrorBodiesAreCutAt4KiB) {
  // 5 MiB of x with 6 bytes before and 7 after make 5242880 + 13 = 5242893 bytes, the total that
  // the message reports. The first 4096 of them are kept.
  std::string page = "<html>" + std::string(5 * 1024 * 1024, 'x') + "</html>";
  dispatcher.on("POST", "/slot/free", FakeResponse{500, page});
  // The local variable hides the fixture's method of the same name, hence this->.
  KorvaRun run = this->run({"done", "--slot", "x"});
  EXPECT_TRUE(failsWith(run, "notifying dispatcher: HTTP 500: " + page.substr(0, 4096) +
                                 "... [5242893 bytes in all, cut at 4096]"))
      << run.err.size();
  // The cut body is printed twice, about 2 * 4096 bytes. The rest of the bound leaves room for the
  // usage text but not for a page that was not cut.
  EXPECT_LT(run.err.size(), 3u * 4096 + 1024);
}

TEST_F(AgentSlotNotify, OpenedPrRefusesWhatIsNotAPositiveNumber) {
  // Beside words, zero and negatives, these are doubled or mixed signs, a sign with no digits, and
  // 2^63, which is one more than a signed 64-bit integer holds. It must be refused and not wrap
  // round.
  for (std::string bad : {"abc", "0", "-5", "", "--5", "+-5", "-+5", "--9223372036854775808",
                          "-9223372036854775808", "9223372036854775808", "+"}) {
    // The "--" ends the flags, so that -5 arrives as the argument and is not taken for an option.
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
  // All of these are refused before a request is made.
  EXPECT_TRUE(dispatcher.requests().empty());
}

TEST_F(AgentSlotNotify, OpenedPrTakesExactlyOneArgument) {
  // No number and two numbers. The count in the message leaves out the command's name, hence
  // size() - 1, and run works on a copy, so the flags it inserts do not change that size.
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
