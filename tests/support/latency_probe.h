// Polls a daemon's read-only endpoints from a background thread while a test provokes a fault, and
// records how long each answer took: the daemon must keep answering them whatever its other calls do.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korva::testing {

class LatencyProbe {
 public:
  // Polls base + each path in turn until stopped; each call may take up to `deadline`, after which it
  // counts as a failure.
  LatencyProbe(std::string base, std::vector<std::string> paths,
               std::chrono::milliseconds deadline = std::chrono::seconds(2));
  ~LatencyProbe() { stop(); }
  void stop();

  int calls() const { return calls_; }
  // Calls that failed, timed out or answered anything but 200.
  int failures() const { return failures_; }
  std::chrono::microseconds slowest() const { return std::chrono::microseconds(slowestMicros_.load()); }
  std::string describe() const;

 private:
  std::atomic<bool> stopping_ = false;
  std::atomic<int> calls_ = 0;
  std::atomic<int> failures_ = 0;
  std::atomic<long long> slowestMicros_ = 0;
  std::thread thread_;
};

}  // namespace korva::testing
