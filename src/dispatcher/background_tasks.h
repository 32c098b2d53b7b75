// Short tasks the dispatcher starts and does not wait for (queue drains); whoever owns the tasks waits for
// the unfinished ones when it goes away, so no task outlives the state it uses.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace korva::dispatcher {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks() { waitAll(); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  void start(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    std::thread([this, task = std::move(task)] {
      task();
      std::lock_guard lock(mu_);
      --running_;
      // Notified under the lock: waitAll cannot return (and destroy us) before this finishes.
      idle_.notify_all();
    }).detach();
  }

  // Returns once no task runs.
  void waitAll() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;  // guarded by mu_
};

}  // namespace korva::dispatcher
