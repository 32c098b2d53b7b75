// Follow mode of `logs`: a poll of Loki on every tick of a 2-second ticker until SIGINT or SIGTERM,
// over windows that follow one another without overlap and without gaps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "cluster/log_printer.h"
#include "cluster/loki.h"

namespace korva::cluster {

// The source of follow mode's ticks.
class FollowTicker {
 public:
  virtual ~FollowTicker() = default;
  // Waits for the next tick and returns its time, or nothing once follow mode should end.
  virtual std::optional<Clock::TimePoint> next() = 0;
};

// Ticks every `period` until `stop` is requested (by SIGINT or SIGTERM), which ends the wait at once.
// Ticks missed during a slow poll are not queued up: at most one is still due when the poll ends.
class StopTicker : public FollowTicker {
 public:
  StopTicker(std::chrono::milliseconds period, const Clock& clock, std::stop_token stop);
  std::optional<Clock::TimePoint> next() override;

 private:
  std::chrono::milliseconds period_;
  const Clock* clock_;
  std::stop_token stop_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::chrono::steady_clock::time_point due_;
};

// Where the next window starts. A window is [start, end) in Loki's terms (start inclusive, end
// exclusive), so a window that starts where the last one ended neither repeats nor skips a line.
// A failed poll leaves the start in place, so the next window fetches its lines too. A window that
// came back full (`limit` lines) may hold more: the next one starts at the last line's time stamp and
// drops the lines of that instant it has already shown.
class FollowCursor {
 public:
  FollowCursor(std::int64_t startNanos, int limit) : start_(startNanos), limit_(limit) {}

  std::int64_t start() const { return start_; }
  // Takes the lines of the window [start(), endNanos) and returns those not shown before. When the window
  // was not full, start() is endNanos afterwards; else the window must be asked for again from start().
  std::vector<entry> advance(std::vector<entry> lines, std::int64_t endNanos);
  // Gives up the window [start(), endNanos): the next one starts at its end.
  void skipTo(std::int64_t endNanos);

 private:
  std::int64_t start_;
  int limit_;
  std::map<std::string, int> shownAtStart_;  // lines stamped exactly start_ that were shown already
};

// Polls Loki for the window [start, end).
using LogPoll = std::function<Result<std::vector<entry>>(Clock::TimePoint start, Clock::TimePoint end)>;

// Follows from the cursor until the ticker ends or `stop` is requested, printing new lines to io.out.
// Windows up to `caughtUpTo` (the end of the window already shown) are fetched at once, and so is the
// rest of any window that comes back full, so follow mode never falls behind. Each failed poll is a
// "loki poll error: …" line on io.err and is tried again on the next tick; a window Loki keeps refusing
// (LokiWindowRefused) is split after a few attempts, and one of kSmallestFollowWindow that is still
// refused is skipped with one line naming its time range. Once stop is requested nothing more is
// printed. Ends early, without an error of its own, once standard output can no longer be written.
Status followLogs(FollowCursor& cursor, std::int64_t caughtUpTo, FollowTicker& ticker, const LogPoll& poll,
                  const LinePrinter& printer, Io& io, std::stop_token stop = {});

// A refused window is asked for this many times before it is split (and, at the smallest size, skipped).
inline constexpr int kRefusedWindowAttempts = 3;
inline constexpr std::chrono::seconds kSmallestFollowWindow{1};

}  // namespace korva::cluster
