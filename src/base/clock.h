// Wall-clock time and sleeping behind a seam, so tests can run time-driven code instantly.
#pragma once

#include <chrono>
#include <thread>

namespace korva {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual void sleepFor(std::chrono::nanoseconds d) = 0;
};

class SystemClock : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
  void sleepFor(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

// A clock that moves only when told to (or when slept on), for tests.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint{}) : now_(start) {}
  TimePoint now() const override { return now_; }
  void sleepFor(std::chrono::nanoseconds d) override { advance(d); }
  void advance(std::chrono::nanoseconds d) { now_ += std::chrono::duration_cast<TimePoint::duration>(d); }

 private:
  TimePoint now_;
};

}  // namespace korva
