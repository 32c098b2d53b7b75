// Acknowledgement comments posted after the event that caused them has been answered: the sender (the relay)
// waits for routing and the state file, not for Forgejo. One worker posts them in the order given, so the
// comments on an issue keep the order of its events; whatever is still waiting when the queue goes away is
// posted before its destructor returns.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace korva::dispatcher {

class AckQueue {
 public:
  AckQueue() = default;
  ~AckQueue();
  AckQueue(const AckQueue&) = delete;
  AckQueue& operator=(const AckQueue&) = delete;

  // Runs post on the worker after everything given before; runs it at once, here, when no worker thread
  // can be had (a pids limit, say).
  void run(std::function<void()> post);

 private:
  void work();

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> pending_;  // guarded by mu_
  bool closing_ = false;                       // guarded by mu_
  bool started_ = false;                       // guarded by mu_
  std::thread worker_;                         // guarded by mu_
};

}  // namespace korva::dispatcher
