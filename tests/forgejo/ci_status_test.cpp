/*
 * Checks the command that waits for a CI run, from reading the run index to the final status line.
 * runCiStatus parses the index, looks for a token, then looks the run up repeatedly until its
 * status is final, the deadline has passed or a lookup fails. The fixture pairs a fake forge,
 * which plays back a sequence of statuses, with captured output and a manual clock, so intervals
 * of seconds or hours cost no real time.
 */
#include "forgejo/ci_status.h"

#include <gtest/gtest.h>

#include "support/fake_forgejo_actions.h"
#include "support/io_capture.h"
#include "support/test_ca.h"

namespace korva::forgejo {
namespace {

using namespace std::chrono_literals;
using testing::FakeForgejoActions;

// Reading stops at the first character that cannot continue the decimal number, so "0x1f" gives 0.
TEST(CiStatusScan, ReadsTheLeadingInteger) {
  const struct {
    const char* text;
    std::int64_t want;
  } cases[] = {{"1234", 1234}, {"  12abc", 12}, {"+7", 7}, {"-3", -3}, {"0x1f", 0}, {"\t42 ", 42}};
  for (const auto& c : cases) {
    auto value = scanRunIndex(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error().message();
    EXPECT_EQ(*value, c.want) << c.text;
  }
}

// Blanks and tabs before the number are skipped, but a newline is an error, and a value beyond 64
// bits is refused instead of clamped.
TEST(CiStatusScan, RefusesWhatHoldsNoInteger) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"abc", "expected integer"},
      {"-", "expected integer"},
      {"", "unexpected EOF"},
      {"   ", "unexpected EOF"},
      {"\n5", "unexpected newline"},
      {"99999999999999999999", "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"}};
  for (const auto& c : cases) {
    auto value = scanRunIndex(c.text);
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error().message(), c.want) << c.text;
  }
}

// The run's id (1) and index (12) differ on purpose here: a lookup by id would not find the run
// the tests ask for.
class CiStatus : public ::testing::Test {
 protected:
  CiStatus() {
    captured.env.set("SSL_CERT_FILE", testing::TestCa::get().caFile());
    captured.env.set("FORGEJO_TOKEN", "tok");
    opts.host = forge.host();
    opts.repo = "opsowner/korva";
    forge.setRuns({{.id = 1, .index = 12, .ref = "refs/heads/main", .prettyRef = "main"}});
  }
  // One poll makes one request for the run list, so this counts the polls.
  size_t lookups() {
    return forge.server().requestsTo("GET", "/api/v1/repos/opsowner/korva/actions/runs").size();
  }

  FakeForgejoActions forge;
  testing::CapturedIo captured;
  CiStatusOptions opts;
};

TEST_F(CiStatus, PollsUntilATerminalState) {
  // The first four states are not final, "unknown" included, so the wait goes on through them.
  forge.setStatusSequence(12, {"waiting", "running", "blocked", "unknown", "success"});
  opts.interval = 30s;
  auto status = runCiStatus(opts, "12", captured.io);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(captured.out.str(), "success\n");
  EXPECT_EQ(lookups(), 5u);
  EXPECT_EQ(captured.clock.now().time_since_epoch(), 120s);  // slept four intervals
}

TEST_F(CiStatus, FailingStatesPrintAndFail) {
  for (const char* state : {"failure", "cancelled", "skipped"}) {
    forge.setStatusSequence(12, {state});
    // Fresh output for each state, since captured text accumulates.
    testing::CapturedIo io;
    io.env.set("SSL_CERT_FILE", testing::TestCa::get().caFile());
    io.env.set("FORGEJO_TOKEN", "tok");
    // The trailing letters are dropped: the message names run 12.
    auto status = runCiStatus(opts, "12abc", io.io);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), std::string("run 12: ") + state);
    EXPECT_EQ(io.out.str(), std::string(state) + "\n");
  }
}

TEST_F(CiStatus, GivesUpAtTheFirstPollAfterTheDeadline) {
  // The last status of a sequence repeats, so this run never finishes.
  forge.setStatusSequence(12, {"running"});
  opts.interval = 1s;
  opts.timeout = 3s;
  auto status = runCiStatus(opts, "12", captured.io);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "timed out after 3s waiting for run 12 (last status: running)");
  EXPECT_EQ(lookups(), 5u);  // at 0, 1, 2, 3 and 4 seconds; only 4 is after the deadline
  EXPECT_EQ(captured.out.str(), "");
}

TEST_F(CiStatus, DeadlineMessageUsesGoDurationText) {
  forge.setStatusSequence(12, {"running"});
  const struct {
    std::chrono::nanoseconds timeout;
    std::string text;
  } cases[] = {{1h, "1h0m0s"}, {1s, "1s"}, {1min, "1m0s"}};
  for (const auto& c : cases) {
    // With the interval equal to the timeout, the poll at the deadline itself still counts as in
    // time and the next one gives up.
    opts.interval = c.timeout;
    opts.timeout = c.timeout;
    auto status = runCiStatus(opts, "12", captured.io);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(),
              "timed out after " + c.text + " waiting for run 12 (last status: running)");
  }
}

TEST_F(CiStatus, TheLongestTimeoutDoesNotOverflowTheDeadline) {
  // Moving the clock off zero is what makes this case bite: zero plus the largest nanosecond count
  // still fits in 64 bits, any later start does not. A wrapped deadline would lie in the past and
  // end the wait at "running".
  captured.clock.advance(std::chrono::hours(24 * 365 * 56));  // the clock reads 2026
  forge.setStatusSequence(12, {"running", "success"});
  opts.timeout = std::chrono::nanoseconds::max();
  auto status = runCiStatus(opts, "12", captured.io);
  EXPECT_TRUE(status) << status.error().message();
}

TEST_F(CiStatus, LookupFailuresEndTheWait) {
  // Neither a run that is not listed nor a server error is retried; the first failed lookup ends
  // the wait.
  auto missing = runCiStatus(opts, "13", captured.io);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "fetching run 13: run 13 not found");

  forge.server().on("GET", "/api/v1/repos/opsowner/korva/actions/runs", {{503, "down"}});
  auto down = runCiStatus(opts, "12", captured.io);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "fetching run 12: HTTP 503: down");
}

TEST_F(CiStatus, BadIndexFailsBeforeTheTokenIsLookedFor) {
  testing::CapturedIo noToken;
  auto status = runCiStatus(opts, "abc", noToken.io);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "invalid run index \"abc\": expected integer");
  // Only the index has been looked at so far, hence no request.
  EXPECT_EQ(forge.server().requests().size(), 0u);

  auto tokenless = runCiStatus(opts, "12", noToken.io);
  ASSERT_FALSE(tokenless);
  EXPECT_EQ(tokenless.error().message(), "no token found; set FORGEJO_TOKEN or configure tea");
}

}  // namespace
}  // namespace korva::forgejo
