// `logs` through the binary against a fake Loki: the first query, follow mode ended by SIGTERM, and
// every kind of bad input or bad answer.
#include <gtest/gtest.h>

#include <csignal>

#include "support/fake_loki.h"
#include "support/run_korva.h"

namespace korva::testing {
namespace {

using namespace std::chrono_literals;

// Runs the log command against a fake Loki and compares output, errors and exit status. Tests push
// lines with time stamps relative to now, which nowNanos gives in nanoseconds since the epoch:
// -2min falls inside the window used without --since, -20min outside it. One-shot tests run the
// command to its end. Follow tests hold the process, wait for output or for requests to reach the
// fake, then send a signal and check what was printed. Special answers (errors, hangs) have to be
// set on the fake before the query they are meant for.
std::int64_t nowNanos(std::chrono::nanoseconds offset = {}) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             (std::chrono::system_clock::now() + offset).time_since_epoch())
      .count();
}

// The next search starts one character after the last match, so overlapping matches count too:
// "aa" occurs twice in "aaa".
size_t occurrences(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

// The test framework builds a new fixture for each test, so pushed lines, prepared answers and a
// hang do not carry over to the next one.
class LogsCli : public ::testing::Test {
 protected:
  // Works on its own copy of the list: {"-n", "agents"} becomes logs -n agents --loki-url followed
  // by the fake's address.
  std::vector<std::string> args(std::vector<std::string> extra) const {
    extra.insert(extra.begin(), "logs");
    extra.insert(extra.end(), {"--loki-url", loki.url()});
    return extra;
  }
  KorvaRun korva(std::vector<std::string> extra) { return runKorva(args(std::move(extra))); }

  FakeLoki loki;
};

TEST_F(LogsCli, PrintsTheWindowMergedInTimeOrder) {
  // Pushed out of order on purpose, at -2, -3 and -1 minutes in different streams, so the expected
  // output needs a merge by time. This line ends in a newline and the next does not, yet both must
  // print with exactly one.
  loki.push({{"namespace", "agents"}, {"pod", "kube-slot-1-0"}, {"container", "agent"}}, nowNanos(-2min),
            "WAKEUP issue 42\n");
  loki.push({{"namespace", "agents"}, {"pod", "kube-slot-2-0"}, {"container", "agent"}}, nowNanos(-3min),
            "ERROR relay refused");
  // Without a pod label the first pair of brackets stays empty.
  loki.push({{"namespace", "agents"}, {"container", "sidecar"}}, nowNanos(-1min), "ERROR sidecar restarted");
  loki.push({{"namespace", "agents"}, {"pod", "kube-slot-1-0"}}, nowNanos(-20min), "too old for 15m");
  loki.push({{"namespace", "forgejo"}, {"pod", "forgejo-0"}}, nowNanos(-1min), "another namespace");

  KorvaRun all = korva({"-n", "agents"});
  EXPECT_EQ(all.exitStatus, 0) << all.err;
  EXPECT_EQ(all.out,
            "[kube-slot-2-0][agent] ERROR relay refused\n"
            "[kube-slot-1-0][agent] WAKEUP issue 42\n"
            "[][sidecar] ERROR sidecar restarted\n");
  EXPECT_EQ(all.err, "");

  // An hour back includes the 20-minute-old line, but it does not match ^ERROR; the sidecar line
  // does match and is dropped by the pod pattern.
  KorvaRun grep = korva({"-n", "agents", "-p", "kube-slot-.*", "--grep", "^ERROR", "--since", "1h"});
  EXPECT_EQ(grep.exitStatus, 0) << grep.err;
  EXPECT_EQ(grep.out, "[kube-slot-2-0][agent] ERROR relay refused\n");
  auto sent = loki.queries().back();
  // Decoded, the query reads {namespace="agents", pod=~"kube-slot-.*"} |~ "^ERROR". The check is
  // on the raw text, so it also fixes the escaping, such as + for a space.
  EXPECT_NE(sent.rawQuery.find(
                "query=%7Bnamespace%3D%22agents%22%2C+pod%3D~%22kube-slot-.%2A%22%7D+%7C~+%22%5EERROR%22"),
            std::string::npos)
      << sent.rawQuery;

  // Finding nothing is a success: status 0 and a message on standard output.
  KorvaRun none = korva({"-n", "nobody", "--limit", "5"});
  EXPECT_EQ(none.exitStatus, 0) << none.err;
  EXPECT_EQ(none.out, "No logs found.\n");
}

TEST_F(LogsCli, BadInputAndBadAnswersEndWithStatusOne) {
  // Rows without answers fail on their input. The second row has both a bad duration and a bad
  // pattern and expects the duration error, which fixes the order of the checks.
  const struct {
    std::vector<std::string> args;
    std::vector<FakeResponse> answers;
    std::string message;  // the beginning of the error
  } cases[] = {
      {{"--grep", "x"}, {}, "at least one of --namespace, --pod, or --container is required"},
      {{"-n", "a", "--since", "abc", "--grep", "("},
       {},
       R"(invalid duration "abc" (use e.g. 15m, 1h, 2h30m): time: invalid duration "abc")"},
      {{"-n", "a", "--grep", "(unbalanced"},
       {},
       "invalid --grep regex: error parsing regexp: missing closing ): "},
      {{"-n", "a"},
       {{400, "parse error at line 1, col 5: syntax error\n"}},
       "loki HTTP 400: parse error at line 1, col 5: syntax error"},
      {{"-n", "a"}, {jsonResponse(200, "not json at all")}, "parsing response: "},
      {{"-n", "a"},
       {jsonResponse(200, R"({"status":"success","data":{"resultType":"streams","result":[{"stream":{)")},
       "parsing response: "},
  };
  for (const auto& c : cases) {
    loki.answerNext(c.answers);
    std::vector<std::string> all = args({});
    all.insert(all.end(), c.args.begin(), c.args.end());
    KorvaRun run = runKorva(all);
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Error: " + c.message)) << run.err;
    // The usage text follows the error for a failing server as well as for wrong flags.
    EXPECT_NE(run.err.find("\nUsage:\n  korva logs [flags]\n"), std::string::npos) << run.err;
  }
}

TEST_F(LogsCli, AHugeAnswerIsRefused) {
  FakeHttpServer endless;
  endless.setHandler([](const ServerRequest&, ServerResponse& response) {
    response.stream = [](StreamWriter& writer) {
      // Eighty pieces of 1 MiB make 83886080 bytes, above the limit of 67108864. Writing stops
      // early once the client has gone.
      const std::string piece(1 << 20, ' ');
      for (int i = 0; i < 80; ++i)
        if (!writer.write(piece)) return;
    };
  });
  KorvaRun run = runKorva({"logs", "-n", "a", "--loki-url", endless.url()});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(run.err.ends_with(": answer larger than 67108864 bytes\n")) << run.err;
}

TEST_F(LogsCli, FollowShowsEveryLineOnceUntilSigterm) {
  loki.push({{"namespace", "agents"}, {"pod", "p"}}, nowNanos(-1min), "history");
  KorvaProcess follow(KorvaInvocation{.args = args({"-n", "agents", "-f"})});
  // Waiting for the old line first makes sure that the lines below arrive while the command is
  // already following.
  ASSERT_TRUE(follow->waitForOut("[p][] history\n")) << follow->err();

  // Stamped a little ahead, so each line is stored before any window that covers it is asked for.
  std::vector<std::string> expected = {"[p][] history"};
  for (int round = 0; round < 3; ++round) {
    std::int64_t stamp = nowNanos(1500ms);
    loki.push({{"namespace", "agents"}, {"pod", "p"}}, stamp, "round " + std::to_string(round) + " a");
    loki.push({{"namespace", "agents"}, {"pod", "q"}}, stamp, "round " + std::to_string(round) + " b");
    // The query that gets this 500 must not cost any lines: both lines of round 1 are still
    // expected, so a later poll has to cover the same stretch of time.
    if (round == 1) loki.answerNext({FakeResponse{500, "too many outstanding requests\n"}});
    expected.push_back("[p][] round " + std::to_string(round) + " a");
    expected.push_back("[q][] round " + std::to_string(round) + " b");
    ASSERT_TRUE(follow->waitForOut(expected.back() + "\n", 20s)) << follow->out() << follow->err();
  }
  ASSERT_TRUE(follow->waitForErr("loki poll error: loki HTTP 500: too many outstanding requests\n"));
  follow->signal(SIGTERM);
  EXPECT_EQ(follow->wait(10s), 0);
  std::string out = follow->out();
  std::string all;
  for (const auto& line : expected) all += line + "\n";
  // Equality of the whole output catches lost, repeated and reordered lines; the loop after it
  // names the line that was repeated or lost.
  EXPECT_EQ(out, all);
  for (const auto& line : expected) EXPECT_EQ(occurrences(out, line + "\n"), 1u) << line;
  EXPECT_EQ(occurrences(follow->err(), "loki poll error"), 1u) << follow->err();
}

TEST_F(LogsCli, FollowEndsOnSigintWithNothingFound) {
  KorvaProcess follow(KorvaInvocation{.args = args({"-n", "agents", "--follow"})});
  ASSERT_TRUE(loki.server().waitForRequests(2, 15s));  // the first query and one poll
  follow->signal(SIGINT);
  EXPECT_EQ(follow->wait(10s), 0);
  // Unlike a one-shot query, follow mode prints no "No logs found." message.
  EXPECT_EQ(follow->out(), "");
  EXPECT_EQ(follow->err(), "");
}

// A signal ends follow mode at once, also while a poll hangs: the poll is abandoned, nothing is printed
// after the signal, and the status is 0.
TEST_F(LogsCli, ASignalEndsFollowModeWhileAPollHangs) {
  loki.hang();
  KorvaProcess follow(KorvaInvocation{.args = args({"-n", "agents", "-f"})});
  ASSERT_TRUE(loki.server().waitForRequests(1, 15s));  // a poll is in flight and never answered
  // Taken before the signal is sent, so the measured time cannot come out too short.
  auto signalled = std::chrono::steady_clock::now();
  follow->signal(SIGTERM);
  EXPECT_EQ(follow->wait(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s) << "the hung poll was waited for";
  EXPECT_EQ(follow->out(), "");
  EXPECT_EQ(follow->err(), "");
}

// The first window is continued when it comes back full, so follow mode shows every line of --since; a
// one-shot query cut at --limit says so on standard error.
TEST_F(LogsCli, AFullFirstWindowIsContinuedOrReportedAsCut) {
  // Five lines about a second apart, from 60 to 56 seconds ago. With a limit of 2, follow mode
  // needs at least three fetches (2, 2 and 1 lines) to show them all.
  for (int i = 0; i < 5; ++i)
    loki.push({{"namespace", "agents"}, {"pod", "p"}}, nowNanos(-1min + std::chrono::seconds(i)),
              "line " + std::to_string(i));
  const std::string all = "[p][] line 0\n[p][] line 1\n[p][] line 2\n[p][] line 3\n[p][] line 4\n";
  KorvaProcess follow(KorvaInvocation{.args = args({"-n", "agents", "-f", "--limit", "2"})});
  ASSERT_TRUE(follow->waitForOut(all, 15s)) << follow->out() << follow->err();
  follow->signal(SIGINT);
  EXPECT_EQ(follow->wait(10s), 0);
  EXPECT_EQ(follow->out(), all);
  EXPECT_EQ(follow->err(), "");

  KorvaRun once = korva({"-n", "agents", "--limit", "2"});
  EXPECT_EQ(once.exitStatus, 0) << once.err;
  // The cut keeps the oldest lines, so the notice speaks of later ones.
  EXPECT_EQ(once.out, "[p][] line 0\n[p][] line 1\n");
  EXPECT_EQ(once.err,
            "logs: stopped at --limit 2 lines; later lines of the window were not fetched (raise --limit or "
            "shorten --since)\n");
  // One more than the five stored lines, so the answer is not full and no notice is due.
  KorvaRun whole = korva({"-n", "agents", "--limit", "6"});
  EXPECT_EQ(whole.out, all);
  EXPECT_EQ(whole.err, "");
}

TEST_F(LogsCli, AHungLokiFailsAtTheRequestLimit) {
  loki.hang();
  // The 90 seconds are the allowance for the child process; the command has to give up by itself
  // before then.
  KorvaRun run = runKorva(KorvaInvocation{.args = args({"-n", "agents"})}, 90s);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(run.err.starts_with("Error: loki request: Get \"" + loki.url() + "/loki/api/v1/query_range?"))
      << run.err;
  EXPECT_NE(run.err.find("timed out"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace korva::testing
