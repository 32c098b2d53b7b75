#include "cluster/log_follow.h"

#include <algorithm>

#include "base/time.h"

namespace korva::cluster {

namespace {

Clock::TimePoint fromUnixNanos(std::int64_t nanos) {
  return Clock::TimePoint(
      std::chrono::duration_cast<Clock::TimePoint::duration>(std::chrono::nanoseconds(nanos)));
}

std::string stampText(std::int64_t nanos) { return formatRFC3339Nano(inUtc(fromUnixNanos(nanos))); }

// How wide the next window may be while one is refused: whole until a window has been refused
// kRefusedWindowAttempts times, then halved at each further refusal down to kSmallestFollowWindow, where
// the window is given up. Back to whole once follow mode has caught up.
class WindowSplitter {
 public:
  std::int64_t windowEnd(std::int64_t start, std::int64_t end) const {
    return span_ == 0 ? end : std::min(end, start + span_);
  }
  enum class Next { retryLater, retryNow, skip };
  Next refused(std::int64_t start, std::int64_t windowEnd) {
    if (++refusals_ < kRefusedWindowAttempts) return Next::retryLater;
    const std::int64_t width = windowEnd - start;
    if (width <= kSmallest) {
      refusals_ = 0;
      return Next::skip;
    }
    span_ = std::max(kSmallest, width / 2);
    return Next::retryNow;
  }
  void answered() { refusals_ = 0; }
  void caughtUp() { span_ = 0; }

 private:
  static constexpr std::int64_t kSmallest =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kSmallestFollowWindow).count();
  int refusals_ = 0;       // of the window at the cursor's start, in a row
  std::int64_t span_ = 0;  // 0: the whole way to the tick
};

}  // namespace

StopTicker::StopTicker(std::chrono::milliseconds period, const Clock& clock, std::stop_token stop)
    : period_(period),
      clock_(&clock),
      stop_(std::move(stop)),
      due_(std::chrono::steady_clock::now() + period) {}

std::optional<Clock::TimePoint> StopTicker::next() {
  std::unique_lock lock(mu_);
  if (wake_.wait_until(lock, stop_, due_, [] { return false; }) || stop_.stop_requested())
    return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  while (due_ <= now) due_ += period_;
  return clock_->now();
}

std::vector<entry> FollowCursor::advance(std::vector<entry> lines, std::int64_t endNanos) {
  bool full = limit_ > 0 && !lines.empty() && lines.size() >= static_cast<size_t>(limit_);
  std::int64_t last = lines.empty() ? 0 : lines.back().tsNano;
  auto unmatched = shownAtStart_;  // each shown line hides one line of the same text at start_
  std::vector<entry> fresh;
  for (auto& line : lines) {
    if (line.tsNano == start_) {
      auto shown = unmatched.find(line.line);
      if (shown != unmatched.end() && shown->second > 0) {
        --shown->second;
        continue;
      }
    }
    fresh.push_back(std::move(line));
  }
  if (!full) {
    start_ = endNanos;
    shownAtStart_.clear();
  } else if (last == start_ && fresh.empty()) {
    // More lines share this one instant than a window holds: go on after it.
    start_ = last + 1;
    shownAtStart_.clear();
  } else {
    if (last != start_) shownAtStart_.clear();
    start_ = last;
    for (const auto& line : fresh)
      if (line.tsNano == last) ++shownAtStart_[line.line];
  }
  return fresh;
}

void FollowCursor::skipTo(std::int64_t endNanos) {
  start_ = endNanos;
  shownAtStart_.clear();
}

Status followLogs(FollowCursor& cursor, std::int64_t caughtUpTo, FollowTicker& ticker, const LogPoll& poll,
                  const LinePrinter& printer, Io& io, std::stop_token stop) {
  WindowSplitter splitter;
  for (std::int64_t end = caughtUpTo;;) {
    while (cursor.start() < end) {
      const std::int64_t windowEnd = splitter.windowEnd(cursor.start(), end);
      auto lines = poll(fromUnixNanos(cursor.start()), fromUnixNanos(windowEnd));
      if (stop.stop_requested()) return {};
      if (!lines) {
        io.err << "loki poll error: " << lines.error().message() << '\n';
        io.err.flush();
        if (!lines.error().is<LokiWindowRefused>()) break;
        auto next = splitter.refused(cursor.start(), windowEnd);
        if (next == WindowSplitter::Next::retryLater) break;
        if (next == WindowSplitter::Next::skip) {
          io.err << "logs: skipped the lines stamped from " << stampText(cursor.start()) << " to "
                 << stampText(windowEnd) << ": Loki keeps refusing that window\n";
          io.err.flush();
          cursor.skipTo(windowEnd);
        }
        continue;
      }
      splitter.answered();
      printer.print(cursor.advance(std::move(*lines), windowEnd), io.out);
      io.out.flush();
      if (!io.out) return {};  // nobody reads on; the program's end reports why the write failed
    }
    if (cursor.start() >= end) splitter.caughtUp();
    auto tick = ticker.next();
    if (!tick) return {};
    // A wall clock that stepped back asks for nothing until it passes the cursor again.
    end = std::max(end, unixNanos(*tick));
  }
}

}  // namespace korva::cluster
