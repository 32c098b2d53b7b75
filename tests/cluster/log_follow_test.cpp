#include "cluster/log_follow.h"

#include <gtest/gtest.h>

#include <deque>

#include "support/fake_loki.h"
#include "support/io_capture.h"

namespace korva::cluster {
namespace {

using testing::FakeLoki;
using testing::FakeResponse;

constexpr std::int64_t kBase = 1'700'000'000'000'000'000;

Clock::TimePoint at(std::int64_t nanos) {
  return Clock::TimePoint(
      std::chrono::duration_cast<Clock::TimePoint::duration>(std::chrono::nanoseconds(nanos)));
}

// Ticks at the given offsets from kBase, then ends follow mode; runs a step before each tick.
class ScriptedTicker : public FollowTicker {
 public:
  struct Tick {
    std::int64_t nanos;
    std::function<void()> before;
  };
  explicit ScriptedTicker(std::vector<Tick> ticks) : ticks_(ticks.begin(), ticks.end()) {}
  std::optional<Clock::TimePoint> next() override {
    if (ticks_.empty()) return std::nullopt;
    Tick tick = std::move(ticks_.front());
    ticks_.pop_front();
    if (tick.before) tick.before();
    return at(kBase + tick.nanos);
  }

 private:
  std::deque<Tick> ticks_;
};

std::vector<entry> stamped(std::vector<std::pair<std::int64_t, std::string>> lines) {
  std::vector<entry> out;
  for (auto& [ts, line] : lines) out.push_back({ts, line, 0});
  return out;
}

TEST(FollowCursor, ConsecutiveWindowsAndFullOnes) {
  FollowCursor cursor(100, 3);
  // Not full: the next window starts at this one's end.
  EXPECT_EQ(cursor.advance(stamped({{100, "a"}, {150, "b"}}), 200), stamped({{100, "a"}, {150, "b"}}));
  EXPECT_EQ(cursor.start(), 200);
  // Full: the rest of the window may still be waiting, from the last stamp on.
  EXPECT_EQ(cursor.advance(stamped({{210, "c"}, {220, "d"}, {220, "e"}}), 300).size(), 3u);
  EXPECT_EQ(cursor.start(), 220);
  // The lines of that instant already shown are dropped; the new one at 220 is kept.
  EXPECT_EQ(cursor.advance(stamped({{220, "e"}, {220, "d"}, {220, "f"}}), 320), stamped({{220, "f"}}));
  EXPECT_EQ(cursor.start(), 220);
  // Nothing new at a full instant: go on after it.
  EXPECT_EQ(cursor.advance(stamped({{220, "d"}, {220, "e"}, {220, "f"}}), 340), stamped({}));
  EXPECT_EQ(cursor.start(), 221);
  EXPECT_EQ(cursor.advance(stamped({{221, "g"}}), 360), stamped({{221, "g"}}));
  EXPECT_EQ(cursor.start(), 360);

  // A full window that ends at a new instant: a line equal to one shown at the previous instant is new.
  FollowCursor moving(100, 2);
  EXPECT_EQ(moving.advance(stamped({{100, "z"}, {150, "b"}}), 300), stamped({{100, "z"}, {150, "b"}}));
  EXPECT_EQ(moving.advance(stamped({{150, "b"}, {200, "c"}}), 300), stamped({{200, "c"}}));
  EXPECT_EQ(moving.start(), 200);
  EXPECT_EQ(moving.advance(stamped({{200, "c"}, {200, "b"}}), 300), stamped({{200, "b"}}));
}

class Follow : public ::testing::Test {
 protected:
  Status follow(std::vector<ScriptedTicker::Tick> ticks, int limit = 100, const std::string& grep = "") {
    ScriptedTicker ticker(std::move(ticks));
    FollowCursor cursor(kBase, limit);
    auto printer = LinePrinter::make(grep);
    LogPoll poll = [&](Clock::TimePoint start, Clock::TimePoint end) {
      return lokiQueryRange(io.env, loki.url(), R"({namespace="agents"})", start, limit, end);
    };
    return followLogs(cursor, kBase, ticker, poll, *printer, io.io);
  }
  void push(std::int64_t offset, std::string line) {
    loki.push({{"namespace", "agents"}, {"pod", "p"}, {"container", "c"}}, kBase + offset, std::move(line));
  }

  testing::CapturedIo io;
  FakeLoki loki;
};

TEST_F(Follow, EveryLineOnceAcrossWindowsAndAFailedPoll) {
  push(0, "at the first window's start");
  push(1'999, "just before the first tick");
  ASSERT_TRUE(follow({
      {2'000, nullptr},
      {4'000,
       [&] {
         push(2'000, "exactly at the first tick");
         push(3'000, "during the failed window");
         loki.answerNext({FakeResponse{503, "Loki is restarting\n"}});
       }},
      {6'000, [&] { push(5'999, "after the failure"); }},
      {8'000, nullptr},
  }));
  EXPECT_EQ(io.out.str(),
            "[p][c] at the first window's start\n[p][c] just before the first tick\n"
            "[p][c] exactly at the first tick\n[p][c] during the failed window\n[p][c] after the failure\n");
  EXPECT_EQ(io.err.str(), "loki poll error: loki HTTP 503: Loki is restarting\n");
  auto sent = loki.queries();
  ASSERT_EQ(sent.size(), 4u);
  // The failed window is asked for again as part of the next one.
  EXPECT_NE(sent[2].rawQuery.find("start=1700000000000002000"), std::string::npos) << sent[2].rawQuery;
  EXPECT_NE(sent[3].rawQuery.find("start=1700000000000006000"), std::string::npos) << sent[3].rawQuery;
}

// A full window is asked for again at once until the windows reach the tick: follow mode never falls
// behind, however many lines arrive between two ticks.
TEST_F(Follow, AFullWindowIsContinuedAtOnce) {
  for (int i = 0; i < 5; ++i) push(100 + i, "line " + std::to_string(i));
  ASSERT_TRUE(follow({{2'000, nullptr}}, 2));
  EXPECT_EQ(io.out.str(), "[p][c] line 0\n[p][c] line 1\n[p][c] line 2\n[p][c] line 3\n[p][c] line 4\n");
}

TEST_F(Follow, FullWindowsCarryTheirCursorAcrossInstants) {
  push(100, "z");
  push(150, "b");
  push(200, "c");
  push(200, "b");
  ASSERT_TRUE(follow({{2'000, nullptr}}, 2));
  EXPECT_EQ(io.out.str(), "[p][c] z\n[p][c] b\n[p][c] c\n[p][c] b\n");
}

// A window Loki keeps refusing (its answer is over Loki's message limit) is tried a few times, then split,
// and the smallest part that is still refused is skipped with one line naming it; follow mode goes on.
TEST_F(Follow, AWindowLokiKeepsRefusingIsSplitThenSkipped) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  loki.limitAnswerBytes(2'000);
  push(kSecond / 5, "lost with the huge line");
  push(kSecond / 2, std::string(4'000, 'x'));
  push(3 * kSecond / 2, "after the huge line");
  push(5 * kSecond / 2, "later");
  ASSERT_TRUE(follow({{2 * kSecond, nullptr},
                      {4 * kSecond, nullptr},
                      {6 * kSecond, nullptr},
                      {8 * kSecond, [&] { push(7 * kSecond, "still following"); }}}));
  EXPECT_EQ(io.out.str(), "[p][c] after the huge line\n[p][c] later\n[p][c] still following\n");
  const std::string err = io.err.str();
  const std::string skipped =
      "logs: skipped the lines stamped from 2023-11-14T22:13:20Z to 2023-11-14T22:13:21Z: Loki keeps "
      "refusing "
      "that window\n";
  EXPECT_TRUE(err.ends_with(skipped)) << err;
  EXPECT_EQ(err.find(skipped), err.size() - skipped.size()) << "one skip line";
  EXPECT_TRUE(err.starts_with("loki poll error: loki HTTP 500: rpc error: code = ResourceExhausted")) << err;
}

TEST_F(Follow, ABackwardClockAsksForNothing) {
  ASSERT_TRUE(follow({{-5, nullptr}, {0, nullptr}}));
  EXPECT_TRUE(loki.queries().empty());
}

TEST_F(Follow, GrepAppliesToEachPoll) {
  push(10, "ERROR one");
  push(20, "info two");
  ASSERT_TRUE(follow({{2'000, nullptr}}, 100, "^ERROR"));
  EXPECT_EQ(io.out.str(), "[p][c] ERROR one\n");
}

}  // namespace
}  // namespace korva::cluster
