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
    return followLogs(cursor, ticker, poll, *printer, io.io);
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

TEST_F(Follow, AFullWindowIsContinuedOnTheNextTick) {
  for (int i = 0; i < 5; ++i) push(100 + i, "line " + std::to_string(i));
  ASSERT_TRUE(follow({{2'000, nullptr}, {4'000, nullptr}, {6'000, nullptr}, {8'000, nullptr}}, 2));
  EXPECT_EQ(io.out.str(), "[p][c] line 0\n[p][c] line 1\n[p][c] line 2\n[p][c] line 3\n[p][c] line 4\n");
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
