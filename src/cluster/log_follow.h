// Follow mode of `logs`: a poll of Loki on every tick of a 2-second ticker until SIGINT or SIGTERM,
// over windows that follow one another without overlap and without gaps.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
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

// Ticks every `period` until SIGINT or SIGTERM arrives. It blocks both signals for the rest of the run,
// so one that arrives during a poll is seen at the next wait. Ticks missed during a slow poll are not
// queued up: at most one is still due when the poll ends.
class SignalTicker : public FollowTicker {
 public:
  SignalTicker(std::chrono::milliseconds period, const Clock& clock);
  std::optional<Clock::TimePoint> next() override;

 private:
  std::chrono::milliseconds period_;
  const Clock* clock_;
  sigset_t signals_;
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
  // Takes the lines of the window [start(), endNanos) and returns those not shown before.
  std::vector<entry> advance(std::vector<entry> lines, std::int64_t endNanos);

 private:
  std::int64_t start_;
  int limit_;
  std::map<std::string, int> shownAtStart_;  // lines stamped exactly start_ that were shown already
};

using LogPoll = std::function<Result<std::vector<entry>>(Clock::TimePoint start, Clock::TimePoint end)>;

// Polls on every tick until the ticker ends, printing new lines to io.out and each failed poll as a
// "loki poll error: …" line on io.err. Ends early, without an error of its own, once standard output can
// no longer be written.
Status followLogs(FollowCursor& cursor, FollowTicker& ticker, const LogPoll& poll, const LinePrinter& printer,
                  Io& io);

}  // namespace korva::cluster
