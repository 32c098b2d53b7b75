// SIGINT and SIGTERM for a daemon: watched from its first moment, so that start-up can be cut short,
// and a second signal ends the process at once when shutting down takes too long. The whole exit is
// bounded too: a process still running its exit limit after the first signal ends itself (status 1),
// so that no piece of work that does not end on the stop can hold the process.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace korva {

class ShutdownSignals {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it starts later) and
  // starts watching them. Construct it before any other thread exists, and keep it until the process
  // has finished exiting (the exit limit is watched for as long as it lives).
  explicit ShutdownSignals(std::chrono::milliseconds exitLimit);
  // Stops watching and waits for a running action; the signals stay blocked.
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Requested at the first signal: outside calls made during start-up pass it on to be abandoned.
  std::stop_token stopToken() const { return stop_.get_token(); }
  bool received() const { return stop_.stop_requested(); }

  // Runs `action` on a task of its own at the first signal, or at once when that has already come.
  // A second signal, while the action runs or afterwards, ends the process as the signal's default
  // action would.
  void onFirstSignal(std::function<void()> action);
  // Waits for a running action to finish and drops it; later signals run nothing. Call it before
  // anything the action uses goes away.
  void settle();

 private:
  void watch(std::stop_token stop);
  void startAction();  // with mu_ held

  const std::chrono::milliseconds exitLimit_;
  std::stop_source stop_;
  std::mutex mu_;
  std::function<void()> action_;  // guarded by mu_
  std::jthread actionTask_;       // guarded by mu_
  std::jthread watcher_;          // last: stops first
};

}  // namespace korva
