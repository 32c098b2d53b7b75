#include "cluster/log_follow.h"

#include <cerrno>
#include <ctime>

namespace korva::cluster {

namespace {

Clock::TimePoint fromUnixNanos(std::int64_t nanos) {
  return Clock::TimePoint(
      std::chrono::duration_cast<Clock::TimePoint::duration>(std::chrono::nanoseconds(nanos)));
}

}  // namespace

SignalTicker::SignalTicker(std::chrono::milliseconds period, const Clock& clock)
    : period_(period), clock_(&clock), due_(std::chrono::steady_clock::now() + period) {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
}

std::optional<Clock::TimePoint> SignalTicker::next() {
  using namespace std::chrono;
  for (;;) {
    auto left = duration_cast<nanoseconds>(due_ - steady_clock::now());
    if (left < nanoseconds::zero()) left = nanoseconds::zero();
    timespec wait{.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000),
                  .tv_nsec = static_cast<long>(left.count() % 1'000'000'000)};
    int received = sigtimedwait(&signals_, nullptr, &wait);
    if (received == SIGINT || received == SIGTERM) return std::nullopt;
    if (received < 0 && errno != EAGAIN) continue;  // interrupted: wait again
    auto now = steady_clock::now();
    if (now < due_) continue;
    while (due_ <= now) due_ += period_;
    return clock_->now();
  }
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

Status followLogs(FollowCursor& cursor, FollowTicker& ticker, const LogPoll& poll, const LinePrinter& printer,
                  Io& io) {
  while (auto tick = ticker.next()) {
    std::int64_t end = unixNanos(*tick);
    if (end <= cursor.start()) continue;  // the wall clock stepped back: nothing new to ask for
    auto lines = poll(fromUnixNanos(cursor.start()), *tick);
    if (!lines) {
      io.err << "loki poll error: " << lines.error().message() << '\n';
      io.err.flush();
      continue;
    }
    printer.print(cursor.advance(std::move(*lines), end), io.out);
    io.out.flush();
    if (!io.out) return {};  // nobody reads on; the program's end reports why the write failed
  }
  return {};
}

}  // namespace korva::cluster
